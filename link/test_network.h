#pragma once
// The test's own network: a network namespace of its own for the browser (and every
// process it starts), linked to the machine by two TUN devices with the emulated link
// between them, one direction each way (link_emulator.h).
//
// Inside, the namespace's only device is its TUN device (its loopback stays down): the
// default route and 127.0.0.0/8 lead through it, so the loopback addresses and the
// machine's other addresses mean what they mean outside (nothing forwards beyond the
// machine, so hosts there are not reached). Outside, a TUN device
// of the test's own carries its address (a pair from 198.18.0.0/15, the benchmarking
// range, per process), with 127.0.0.0/8 allowed on it both ways (route_localnet). IPv6 is
// off on both devices and inside: the browser speaks IPv4 through the link.
//
// Lifetime: the namespace lives while its descriptor here or a process in it does; the
// devices are not persistent and go with their descriptors, which the emulator's thread
// in this process holds. So whatever ends the program, SIGKILL included, takes the outer
// device along, and the namespace goes with its last browser process.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "link/link_emulator.h"
#include "link/profiles.h"

namespace connectivity {

class TestNetwork {
 public:
  // Makes the namespace and its devices, and starts the emulator for a shaped profile;
  // null with `error` saying why when the link cannot be made (no TUN, no right to make a
  // namespace or configure devices, ...).
  static std::unique_ptr<TestNetwork> Create(const LinkProfile& profile, std::string& error);
  // The emulator stops and the devices and the namespace's descriptor go.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // For setns(CLONE_NEWNET) in a child before it runs the browser.
  int NamespaceFd() const { return namespaceFd_; }
  // The outer device's name ("lpl<pid>"), for logs and checks.
  const std::string& OuterDevice() const { return outerDevice_; }
  const std::string& InsideAddress() const { return insideAddress_; }
  // The counts of each direction: only once Stop has returned (the emulator's thread
  // writes them until then).
  DirectionCounts DownCounts() const;
  DirectionCounts UpCounts() const;
  // Ends the emulator thread (packets in flight are dropped); the destructor does it too.
  void Stop();

 private:
  TestNetwork(const LinkProfile& profile, uint64_t seed);
  void Emulate();

  LinkDirection down_;
  LinkDirection up_;
  int namespaceFd_ = -1;
  int innerTun_ = -1;
  int outerTun_ = -1;
  int timerFd_ = -1;
  int stopFd_ = -1;
  std::string outerDevice_;
  std::string insideAddress_;
  std::thread emulator_;
};

}  // namespace connectivity

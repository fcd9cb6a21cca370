/*
 * Builds hook wire bytes for tests. Each helper copies a protocol struct's in-memory bytes,
 * padding included, into a string and appends any variable tail, so a test joins Packet's header
 * with one of the payload builders. Nothing is validated.
 */
#pragma once
// Packets of the hook wire built by hand, as a browser process would send them.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook_protocol.h"

namespace hook_test {

using namespace hook_protocol;

template <typename Part>
std::string Bytes(const Part& part) {
  return std::string(reinterpret_cast<const char*>(&part), sizeof(Part));
}

inline std::string Packet(uint16_t type, int32_t fd, int64_t ticks, const std::string& payload) {
  return Bytes(MakeHeader(type, static_cast<uint32_t>(payload.size()), fd, ticks)) + payload;
}

inline std::string Data(const std::string& bytes, uint32_t total = 0) {
  // A total of 0 means the shown bytes' size. A larger total, as in Data("abc", 10), describes a
  // call that moved 10 bytes of which 3 are shown.
  return Bytes(DataPayload{total != 0 ? total : static_cast<uint32_t>(bytes.size())}) + bytes;
}

inline std::string Connect4(const char* dotted, uint16_t port) {
  ConnectPayload connect{};
  connect.family = AF_INET;
  connect.port = port;
  // inet_pton's result is not checked, so an unparsable string leaves the address zeroed by {}.
  // The port is stored as passed, with no byte swap.
  inet_pton(AF_INET, dotted, connect.address);
  return Bytes(connect);
}

inline std::string Question(uint64_t eventsBefore, const std::string& rest) {
  return Bytes(QuestionPayload{eventsBefore}) + rest;
}

inline std::string LookupDone(uint64_t token, int32_t result, const std::vector<uint32_t>& addresses,
                              const std::string& canonical) {
  LookupDonePayload done{};
  done.token = token;
  done.result = result;
  done.addressCount = static_cast<uint16_t>(addresses.size());
  done.canonicalLength = static_cast<uint16_t>(canonical.size());
  std::string payload = Bytes(done);
  // Addresses follow the fixed part, 4 bytes each in the order given, and the canonical name comes
  // last with no terminator.
  for (uint32_t address : addresses) payload += Bytes(address);
  return payload + canonical;
}

}  // namespace hook_test

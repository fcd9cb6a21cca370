#pragma once
// Named events of the controller (heartbeat, script steps): POSIX named semaphores.
#include <memory>
#include <string>

namespace platform {

class NamedEvent {
 public:
  // Names may hold "\\" and "/" ("Global\\heartbeat"); they map to one semaphore name.
  // Opens an event the controller created; nullptr when it does not exist.
  static std::unique_ptr<NamedEvent> OpenExisting(const std::string& name);
  // Creates the event (used by controllers and tests).
  static std::unique_ptr<NamedEvent> Create(const std::string& name);
  static void Remove(const std::string& name);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Sets the event; a set event stays set (one waiter takes it) until it is waited for.
  void Signal();
  // Waits up to timeoutMs (negative: without limit) for a signal; true when one arrived.
  bool Wait(int timeoutMs);

 private:
  explicit NamedEvent(void* semaphore) : semaphore_(semaphore) {}
  void* semaphore_;
};

}  // namespace platform

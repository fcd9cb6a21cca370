#pragma once
// Named events of the controller (heartbeat, script steps): POSIX named semaphores.
#include <memory>
#include <string>

namespace platform {

class NamedEvent {
 public:
  // Opens an event the controller created; nullptr when it does not exist.
  static std::unique_ptr<NamedEvent> OpenExisting(const std::string& name);
  // Creates the event (used by controllers and tests).
  static std::unique_ptr<NamedEvent> Create(const std::string& name);
  static void Remove(const std::string& name);
  ~NamedEvent();

  void Signal();
  // Waits up to timeoutMs for a signal; true when one arrived.
  bool Wait(int timeoutMs);

 private:
  explicit NamedEvent(void* semaphore) : semaphore_(semaphore) {}
  void* semaphore_;
};

}  // namespace platform

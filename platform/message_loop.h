#pragma once
// The message side of the user-interface thread as the engine's dialog uses it; the event
// loop implements it, tests drive a manual one.
#include <cstdint>
#include <functional>

namespace platform {

class IMessageLoop {
 public:
  using Task = std::function<void()>;
  virtual ~IMessageLoop() = default;
  virtual void Post(Task task) = 0;
  virtual void Send(Task task) = 0;
  virtual void StartTimer(uint32_t id, uint32_t intervalMs, Task handler) = 0;
  virtual void StopTimer(uint32_t id) = 0;
};

}  // namespace platform

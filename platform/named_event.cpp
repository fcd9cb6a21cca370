#include "platform/named_event.h"

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace platform {
namespace {

constexpr mode_t kEventMode = 0664;

// Semaphore names are one path component after a leading slash: slashes and backslashes
// inside (as in "Global\\name") become underscores.
std::string SemaphoreName(const std::string& name) {
  std::string result = "/";
  for (char c : name) result.push_back(c == '/' || c == '\\' ? '_' : c);
  return result;
}

// The C library keeps semaphores as files "sem.<name>" in /dev/shm.
bool IsUsableName(const std::string& name) { return !name.empty() && name.size() + 4 < NAME_MAX; }

sem_t* AsSemaphore(void* semaphore) { return static_cast<sem_t*>(semaphore); }

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::OpenExisting(const std::string& name) {
  if (!IsUsableName(name)) return nullptr;
  sem_t* semaphore = sem_open(SemaphoreName(name).c_str(), 0);
  if (semaphore == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(semaphore));
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name) {
  if (!IsUsableName(name)) return nullptr;
  sem_t* semaphore = sem_open(SemaphoreName(name).c_str(), O_CREAT, kEventMode, 0);
  if (semaphore == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(semaphore));
}

void NamedEvent::Remove(const std::string& name) {
  if (IsUsableName(name)) sem_unlink(SemaphoreName(name).c_str());
}

NamedEvent::~NamedEvent() { sem_close(AsSemaphore(semaphore_)); }

// An event is set or not: signals that nobody waited for do not pile up.
void NamedEvent::Signal() {
  int count = 0;
  if (sem_getvalue(AsSemaphore(semaphore_), &count) == 0 && count > 0) return;
  sem_post(AsSemaphore(semaphore_));
}

bool NamedEvent::Wait(int timeoutMs) {
  if (timeoutMs < 0) {
    while (sem_wait(AsSemaphore(semaphore_)) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  while (sem_clockwait(AsSemaphore(semaphore_), CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace platform

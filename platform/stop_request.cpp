/*
 * Keeps one process-wide stop flag in a lock-free atomic; relaxed order publishes no other data
 * along with the flag.
 */
#include "platform/stop_request.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

}  // namespace

void RequestStop() { stopRequested.store(true, std::memory_order_relaxed); }

bool StopRequested() { return stopRequested.load(std::memory_order_relaxed); }

}  // namespace platform

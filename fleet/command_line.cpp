/*
 * Installs the stop-signal handlers and implements the CommandLine methods. Each method reads an
 * option's value, a bounded number or the Redis URL; on failure it writes the shared error text
 * and returns false.
 */
#include "fleet/command_line.h"

#include <signal.h>

#include <cstdlib>

#include "platform/stop_request.h"

namespace fleet {

namespace {
constexpr char kRedisUrlVariable[] = "LOADPROBE_REDIS_URL";

// The handler only sets the stop flag; the command loops poll it.
void OnStopSignal(int) { platform::RequestStop(); }
}  // namespace

void HandleStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The index moves onto the value, so the next call to Next skips it.
bool CommandLine::Value(std::string& out) {
  if (index_ + 1 >= args_.size()) {
    error_ = Current() + " needs a value";
    return false;
  }
  out = args_[++index_];
  return true;
}

// The option name is copied before Value moves the index. For `--runs 5x`, parsing stops at 'x'
// and fails, and the message names "--runs".
bool CommandLine::Number(long low, long high, long& out) {
  const std::string option = Current();
  std::string text;
  if (!Value(text)) return false;
  char* end = nullptr;
  const long number = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < low || number > high) {
    error_ = option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  out = number;
  return true;
}

bool CommandLine::RedisUrl(std::string& url) {
  // A URL from `--redis` wins over the variable, and the variable is removed in both cases.
  if (const char* given = getenv(kRedisUrlVariable); url.empty() && given != nullptr) url = given;
  unsetenv(kRedisUrlVariable);
  if (url.empty()) error_ = std::string("--redis URL is needed (or ") + kRedisUrlVariable + ")";
  return !url.empty();
}

bool CommandLine::Unknown() {
  error_ = (IsOption() ? "unknown option " : "unexpected argument ") + Current();
  return false;
}

}  // namespace fleet

#pragma once
// Walks the arguments of a fleet command: options with values, numbers in a range, and
// the rest, with one message per kind of mistake.
#include <string>
#include <vector>

namespace fleet {

// SIGTERM, SIGINT and SIGHUP ask the command to end (platform::StopRequested). SIGPIPE is
// ignored: hiredis writes to a socket a restarted server has closed, and learns of it from
// the error instead.
void HandleStopSignals();

class CommandLine {
 public:
  CommandLine(const std::vector<std::string>& args, std::string& error) : args_(args), error_(error) {}

  // Steps to the next argument; false after the last.
  bool Next() { return ++index_ < args_.size(); }
  const std::string& Current() const { return args_[index_]; }
  bool Is(const char* option) const { return Current() == option; }
  bool IsOption() const { return !Current().empty() && Current()[0] == '-'; }
  // Whether `take(args, index)` took the current argument (and the values after it, which it
  // steps past): options parsed elsewhere.
  template <typename Take>
  bool TakenBy(Take&& take) {
    return take(args_, index_);
  }

  // The option's value, the next argument.
  bool Value(std::string& out);
  bool Number(long low, long high, long& out);
  // Fails with "unknown option ..." or "unexpected argument ...".
  bool Unknown();
  // `url` as --redis gave it, else from LOADPROBE_REDIS_URL (which keeps a password out of
  // the command line others can read); the variable is removed, so no test inherits it.
  bool RedisUrl(std::string& url);

 private:
  const std::vector<std::string>& args_;
  std::string& error_;
  size_t index_ = static_cast<size_t>(-1);
};

}  // namespace fleet

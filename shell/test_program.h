#pragma once
// A handed-over test's program (`loadprobe` with no command) in a process of its own. It
// may be started before its test is known: it then starts its display and browser, lets
// the browser settle on its empty page and waits there until "url" is in its value store,
// and goes on as any handed-over test.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

#include "browser/child_process.h"

// "1" in the program's environment: it waits for its test instead of staying idle when
// "about:blank" has loaded without a "url".
inline constexpr char kWaitForTestVariable[] = "LOADPROBE_WAIT_FOR_TEST";

class TestProgram {
 public:
  // The program of the value store in `storeFolder`; its runtime folder is `runtimeFolder`,
  // or when empty the one the environment names.
  TestProgram(std::string storeFolder, std::string runtimeFolder);
  // Ends it as End does, when it still runs.
  ~TestProgram();
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  bool Start(std::string& error);
  bool Running() const;
  pid_t Pid() const;
  // How long ago it was started.
  std::chrono::steady_clock::duration Age() const;
  // True when it ended within the bound.
  bool WaitExit(std::chrono::milliseconds bound);
  // Its wait status once it ended by itself (or by a signal sent with Signal).
  int ExitStatus() const { return status_; }
  // Signals the program alone (not its group): a stop signal ends its test as a
  // controller's signal does, with its results saved.
  void Signal(int signal);
  // SIGTERM, and SIGKILL to its group when it has not ended within `grace`.
  void End(std::chrono::seconds grace);

  const std::string& storeFolder() const { return storeFolder_; }

 private:
  const std::string storeFolder_;
  const std::string runtimeFolder_;
  browser::ChildProcess child_;
  std::atomic<int> status_{0};
  std::chrono::steady_clock::time_point started_;
};

// Whether the test handed over in this process's value store is still there for a program
// to take: its "url" is in the store and no "Result" is.
bool TestNotTaken();

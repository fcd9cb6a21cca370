/*
 * Runs this same executable, found through /proc/self/exe, as a child process pointed at a given
 * value store and told to wait for its test. The child's exit callback stores its wait status, and
 * End stops it with SIGTERM and then SIGKILL to its group. TestNotTaken reads the hand-off key of
 * the current process's own store.
 */
#include "shell/test_program.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/store_names.h"
#include "platform/registry.h"

namespace {

// Empty when the link cannot be read, since this overload reports through `error` instead of
// throwing.
std::string OwnProgram() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace

TestProgram::TestProgram(std::string storeFolder, std::string runtimeFolder)
    : storeFolder_(std::move(storeFolder)), runtimeFolder_(std::move(runtimeFolder)) {}

TestProgram::~TestProgram() {
  // Allows up to 15 seconds after SIGTERM and another 15 after SIGKILL.
  if (Running()) End(std::chrono::seconds(15));
}

bool TestProgram::Start(std::string& error) {
  browser::ChildSpec spec;
  spec.argv = {OwnProgram()};
  std::vector<std::pair<std::string, std::string>> environment = {{"LOADPROBE_REGISTRY_DIR", storeFolder_},
                                                                  {kWaitForTestVariable, "1"}};
  // Without a runtime folder, the child keeps whatever folder the inherited environment names.
  if (!runtimeFolder_.empty()) environment.emplace_back("LOADPROBE_RUNTIME_DIR", runtimeFolder_);
  spec.environment = browser::ChildProcess::EnvironmentWith(environment);
  // Killed outright, the command's test notices and ends as a signalled one does.
  spec.deathSignal = SIGTERM;
  started_ = std::chrono::steady_clock::now();
  return child_.Start(
      spec, [this](int status) { status_ = status; }, error);
}

bool TestProgram::Running() const { return child_.Running(); }

pid_t TestProgram::Pid() const { return child_.Pid(); }

std::chrono::steady_clock::duration TestProgram::Age() const { return std::chrono::steady_clock::now() - started_; }

bool TestProgram::WaitExit(std::chrono::milliseconds bound) { return child_.WaitExit(bound); }

void TestProgram::Signal(int signal) {
  if (Running()) kill(child_.Pid(), signal);
}

void TestProgram::End(std::chrono::seconds grace) {
  child_.SignalGroup(SIGTERM);
  // The wait after SIGKILL is bounded too, so End takes at most twice `grace`.
  if (!child_.WaitExit(grace)) {
    child_.SignalGroup(SIGKILL);
    child_.WaitExit(grace);
  }
}

bool TestNotTaken() {
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, store::kHandOffKey);
  // False when the hand-off key is missing.
  return key && key->ReadValue(store::kUrlValue).has_value() && !key->ReadValue(store::kResultValue).has_value();
}

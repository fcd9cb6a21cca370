/*
 * Starts a program with fork and execve on a dedicated thread, which then blocks in waitpid and
 * reports the exit through a callback unless SignalGroup or ExpectExit marked it expected. The
 * child gets its own process group, a parent-death signal, an optional network namespace and a
 * chosen set of descriptors. An exec failure comes back through a close-on-exec pipe. Callers and
 * the thread share pid_, exited_ and expected_ under one mutex, and a condition variable wakes
 * waiters on exit.
 */
#include "browser/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/system_figures.h"

extern char** environ;

namespace browser {
namespace {

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void ExecChild(const ChildSpec& spec, char* const* argv, char* const* envp, pid_t parent, int errorPipe) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, spec.deathSignal);
  // Checked after prctl: had the parent ended before the death signal was armed, the child would
  // otherwise outlive it.
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask and ignored dispositions survive execve, so they are reset for the new
  // program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (spec.networkNamespaceFd >= 0 && setns(spec.networkNamespaceFd, CLONE_NEWNET) != 0) {
    int error = errno;
    (void)!write(errorPipe, &error, sizeof(error));
    _exit(127);
  }

  // Move the sources out of the way first, so that targets and sources may overlap.
  int moved[16];
  size_t count = spec.fds.size() < 16 ? spec.fds.size() : 16;
  // F_DUPFD takes the lowest free number from 64 up, so a later dup2 cannot overwrite a source not
  // yet copied; leftover copies are closed below.
  for (size_t i = 0; i < count; ++i) moved[i] = fcntl(spec.fds[i].first, F_DUPFD, 64);
  int highest = 2;
  for (size_t i = 0; i < count; ++i) {
    if (moved[i] < 0 || dup2(moved[i], spec.fds[i].second) < 0) {
      int error = errno;
      (void)!write(errorPipe, &error, sizeof(error));
      _exit(127);
    }
    if (spec.fds[i].second > highest) highest = spec.fds[i].second;
  }
  // Only 0 to 2, the targets and the error pipe stay open, and the pipe's close-on-exec flag shuts
  // it on a successful exec.
  for (int fd = 3; fd <= highest; ++fd) {
    bool wanted = false;
    for (size_t i = 0; i < count; ++i) wanted = wanted || spec.fds[i].second == fd;
    if (!wanted && fd != errorPipe) close(fd);
  }
  for (int fd = highest + 1; fd < 1024; ++fd) {
    if (fd != errorPipe) close(fd);
  }
  // Control reaches the next line only when exec fails; the errno written there gives the parent's
  // read a full int.
  execve(argv[0], argv, envp);
  int error = errno;
  (void)!write(errorPipe, &error, sizeof(error));
  _exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (Running()) {
    // Killing the group lets waitpid on the thread return, so the join cannot hang, and marks the
    // exit expected so onExit is not called.
    SignalGroup(SIGKILL);
  }
  if (thread_.joinable()) thread_.join();
}

std::string MakeProcessFolder(const std::string& parent, const std::string& prefix, std::string& error) {
  RemoveFoldersOfEndedProcesses(parent, prefix);
  std::string folder = parent + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    error = "cannot make " + folder + ": " + strerror(errno);
    return {};
  }
  return folder;
}

void RemoveFoldersOfEndedProcesses(const std::string& parent, const std::string& prefix) {
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(parent, failure)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // Accepts only a nonempty run of digits before the first dash: 'p1234-aB3xYz' passes, 'p-1'
    // and 'p12a-x' do not.
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    struct stat info {};
    // lstat does not follow links, so only real directories owned by our effective user are
    // removed.
    if (lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // Signal 0 only probes; success or EPERM means the process still exists, and only ESRCH counts
    // as ended.
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::vector<std::string> ChildProcess::EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extraName, value] : extra) replaced = replaced || extraName == name;
    if (!replaced) environment.push_back(std::move(text));
  }
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  return environment;
}

bool ChildProcess::Start(const ChildSpec& spec, std::function<void(int)> onExit, std::string& error) {
  // A joinable thread means Start already ran, so a second start is refused.
  if (spec.argv.empty() || spec.fds.size() > 16 || thread_.joinable()) {
    error = "bad child specification";
    return false;
  }
  onExit_ = std::move(onExit);
  std::promise<std::string> started;
  auto startedResult = started.get_future();
  // spec and started are captured by reference; Start blocks on the future, and the thread uses
  // neither after set_value.
  thread_ = std::thread([this, &spec, &started] {
    std::vector<std::string> argvText = spec.argv;
    std::vector<std::string> envText = spec.environment;
    std::vector<char*> argv, envp;
    for (auto& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
      started.set_value(std::string("pipe: ") + strerror(errno));
      return;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) ExecChild(spec, argv.data(), envp.data(), parent, errorPipe[1]);
    close(errorPipe[1]);
    if (pid < 0) {
      close(errorPipe[0]);
      started.set_value(std::string("fork: ") + strerror(errno));
      return;
    }
    // Both parent and child call setpgid, so the group exists whichever runs first.
    setpgid(pid, pid);
    int childError = 0;
    ssize_t got;
    do {
      got = read(errorPipe[0], &childError, sizeof(childError));
    } while (got < 0 && errno == EINTR);
    close(errorPipe[0]);
    {
      std::lock_guard lock(mutex_);
      pid_ = pid;
    }
    // A full int means exec failed, and end of file means it succeeded; a failed child is still
    // reaped below, but as an expected exit, so onExit never hears of it.
    if (got == sizeof(childError)) {
      std::lock_guard lock(mutex_);
      expected_ = true;
    }
    started.set_value(got == sizeof(childError) ? spec.argv[0] + ": " + strerror(childError) : std::string());
    Reap();
  });
  error = startedResult.get();
  if (!error.empty()) {
    thread_.join();
    return false;
  }
  return true;
}

void ChildProcess::Reap() {
  int status = 0;
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    pid = pid_;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::function<void(int)> onExit;
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    // The callback is moved out under the lock and called after the lock is released, so it may
    // call Running or Pid; it runs at most once.
    if (!expected_) onExit = std::move(onExit_);
  }
  changed_.notify_all();
  if (onExit) onExit(status);
}

pid_t ChildProcess::Pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool ChildProcess::Running() const {
  std::lock_guard lock(mutex_);
  return pid_ != 0 && !exited_;
}

bool ChildProcess::WaitExit(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return pid_ == 0 || exited_; });
}

void ChildProcess::ExpectExit() {
  std::lock_guard lock(mutex_);
  expected_ = true;
}

bool ChildProcess::WaitGroupGone(std::chrono::milliseconds bound) const {
  pid_t group = 0;
  {
    std::lock_guard lock(mutex_);
    group = pid_;
  }
  if (group == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!platform::ProcessGroupMembers(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ChildProcess::SignalGroup(int signal) {
  std::lock_guard lock(mutex_);
  // Marked before signalling, so Reap, which may run as soon as the signal lands, sees the exit as
  // expected.
  expected_ = true;
  if (pid_ == 0) return;
  // The group outlives its leader while the leader's children run.
  kill(-pid_, signal);
  // The leader is signalled by pid only until it is reaped, after which its number may belong to
  // another process.
  if (!exited_) kill(pid_, signal);
}

}  // namespace browser

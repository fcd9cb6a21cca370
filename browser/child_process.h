#pragma once
// A child program in a process group of its own, spawned and reaped by a thread that
// lives as long as the child: PR_SET_PDEATHSIG follows the spawning thread, so the
// child dies with that thread and therefore with us.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace browser {

struct ChildSpec {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::vector<std::string> environment;  // whole environment, "NAME=value"
  std::vector<std::pair<int, int>> fds;  // our descriptor -> the child's number (>= 3)
  int deathSignal = 9;                   // sent to the child when we die
  // A network namespace the child (and all it starts) runs in; -1: ours.
  int networkNamespaceFd = -1;
};

// Folders a process names after itself, "<prefix><pid>-XXXXXX" in `parent`: a process
// killed outright leaves its own behind, and whoever makes one next removes those.
// Returns the new folder (mode 0700), or an empty text with `error` set.
std::string MakeProcessFolder(const std::string& parent, const std::string& prefix, std::string& error);
// Removes the folders of `prefix` in `parent` that are ours and whose process has ended.
void RemoveFoldersOfEndedProcesses(const std::string& parent, const std::string& prefix);

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills the process group and reaps the child when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `onExit` runs on the reaping thread with the wait status, unless the exit was
  // expected (after SignalGroup or Kill).
  bool Start(const ChildSpec& spec, std::function<void(int status)> onExit, std::string& error);
  pid_t Pid() const;
  bool Running() const;
  // True when the child has exited within the bound.
  bool WaitExit(std::chrono::milliseconds bound);
  // Signals the whole group; marks the coming exit as expected.
  void SignalGroup(int signal);
  // Marks the coming exit as expected without signalling (an orderly close asked for).
  void ExpectExit();
  // True when no process of the group is left alive (zombies aside) within the bound: a
  // signalled process may still be running for a moment, above all on a busy machine.
  bool WaitGroupGone(std::chrono::milliseconds bound) const;

  // The current environment with `extra` set over it.
  static std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& extra);

 private:
  void Reap();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  pid_t pid_ = 0;
  bool exited_ = false;
  bool expected_ = false;
  std::function<void(int)> onExit_;
  std::thread thread_;
};

}  // namespace browser

#pragma once
// The hosted Chromium: started as our child on an X display with its debugging pipe,
// watched, and shut down in order (Browser.close, SIGTERM, SIGKILL) with its whole
// process group. Children die with us (PR_SET_PDEATHSIG on the thread that spawns and
// waits for them, which lives as long as this object).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/devtools_pipe_session.h"
#include "browser/x_display.h"

namespace browser {

class ChildProcess;

struct ChromiumOptions {
  std::string executable = "/usr/lib/chromium/chromium";
  // Persistent profile folder (first and repeat views share it).
  std::string profileFolder;
  // Folder for the private display's authority file and the browser's own home and
  // temporary folders; the profile's parent when empty.
  std::string runtimeFolder;
  // The content window's place and size on the screen.
  int left = 0, top = 0, width = 1024, height = 768;
  // A PEM file of certificate authorities the browser trusts for this run besides its own
  // roots; empty for none.
  std::string trustedAuthorities;
  // HTTP/3 (QUIC) allowed: its connections are not sockets the hook can see, so their
  // requests keep the browser's own timings and no socket.
  bool allowHttp3 = false;
  // Extra environment of the browser only (LD_PRELOAD, ...).
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> extraArguments;
  // The network namespace the browser runs in (the test's shaped link); -1: ours.
  int networkNamespaceFd = -1;
  // The user's DISPLAY when set, else a private Xvfb; force the private one with true.
  bool privateDisplay = false;
  std::chrono::milliseconds commandTimeout = DevToolsPipeSession::kDefaultCommandTimeout;
};

// Makes a new NSS certificate database in `nssFolder` with every certificate of the PEM
// file trusted as an authority for servers, with Debian's certutil. False with `error`
// saying why when the file cannot be read, holds no certificate, or one is refused: the
// browser must then not measure with part of the authorities.
bool ImportTrustedAuthorities(const std::string& pemFile, const std::string& nssFolder, std::string& error);

class ChromiumProcess {
 public:
  explicit ChromiumProcess(ChromiumOptions options);
  // Stop() with the default bound.
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // Called once, on a thread of ours, when the browser exits without Stop().
  void SetExitHandler(std::function<void(int waitStatus)> handler);

  // Starts the display when needed, then the browser; the session is started (its
  // reader running) once the browser runs. Register event handlers on Session() in
  // `beforeSessionStart` to miss none.
  bool Start(std::string& error, const std::function<void(DevToolsPipeSession&)>& beforeSessionStart = nullptr);
  // Browser.close, then SIGTERM to the process group, then SIGKILL, each waited for up
  // to a share of `bound`; then the browser's home and the private display go.
  void Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  bool Running() const;
  pid_t Pid() const;
  DevToolsPipeSession& Session() { return *session_; }
  const XDisplayEndpoint& Display() const { return display_; }

  // The command line for the options (without the executable), for logs and tests.
  static std::vector<std::string> Arguments(const ChromiumOptions& options, bool runningAsRoot);

 private:
  bool MakeScratchFolder(const std::string& path, std::string& error);
  void RemoveScratchFolder();

  ChromiumOptions options_;
  XDisplayEndpoint display_;
  std::unique_ptr<PrivateXServer> privateServer_;
  std::unique_ptr<DevToolsPipeSession> session_;
  std::unique_ptr<ChildProcess> browser_;
  std::function<void(int)> exitHandler_;
  // The browser's home and temporary folders: what it and its libraries keep outside the
  // profile (crash reports, settings, certificate store, sockets) goes with it.
  std::string scratchFolder_;
  std::string temporaryFolder_;
};

}  // namespace browser

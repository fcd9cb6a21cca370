#include "browser/chromium_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "browser/child_process.h"
#include "platform/files.h"
#include "platform/log.h"

extern char** environ;

namespace browser {
namespace {

constexpr std::chrono::milliseconds kHelpersGoneBound{3000};
constexpr char kTemporaryFolderPrefix[] = "loadprobe-browser-";
constexpr char kCertutil[] = "/usr/bin/certutil";
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemEnd[] = "-----END CERTIFICATE-----";
// Where NSS looks for the user's database: the browser's home is ours.
constexpr char kNssFolderInHome[] = "/.pki/nssdb";

// Runs certutil with `arguments`, its output discarded; true when it succeeded.
bool RunCertutil(const std::vector<std::string>& arguments, std::string& error) {
  std::vector<char*> argv;
  std::vector<std::string> owned = {kCertutil};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  for (std::string& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, kCertutil, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    error = std::string("cannot run certutil (package libnss3-tools): ") + strerror(spawned);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = "certutil " + arguments.front() + " failed";
  return false;
}

// Open files the browser, its helpers and the display need together: below the usual
// default limit the browser starts, but fails in its helpers.
constexpr rlim_t kFilesNeeded = 1024;

// Raises the open-file limit as far as it may go; false when that is still too low.
bool EnoughFileDescriptors(std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= kFilesNeeded) return true;
  error = "too few file descriptors: the limit is " + std::to_string(limit.rlim_cur) + ", the browser needs " +
          std::to_string(kFilesNeeded);
  return false;
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Our processes whose command line names `folder`.
std::vector<pid_t> ProcessesNaming(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (name.find_first_not_of("0123456789") != std::string::npos || stat(entry.path().c_str(), &info) != 0 ||
        info.st_uid != geteuid()) {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(folder) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The crash reporter's handler starts in a session of its own, outside the browser's
// process group, and names the browser's home on its command line: it ends here.
void EndProcessesNaming(const std::string& folder) {
  if (folder.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kHelpersGoneBound;
  for (std::vector<pid_t> left = ProcessesNaming(folder); !left.empty(); left = ProcessesNaming(folder)) {
    if (std::chrono::steady_clock::now() > deadline) {
      platform::Log("[Veltrane] - Browser helpers still running\n");
      return;
    }
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool ImportTrustedAuthorities(const std::string& pemFile, const std::string& nssFolder, std::string& error) {
  bool missing = false;
  const std::optional<std::string> pem = platform::ReadWholeFile(pemFile, &missing);
  if (!pem) {
    error = "the authorities file " + pemFile + (missing ? " does not exist" : " cannot be read");
    return false;
  }
  std::vector<std::string> certificates;
  for (size_t begin = pem->find(kPemBegin); begin != std::string::npos; begin = pem->find(kPemBegin, begin + 1)) {
    const size_t end = pem->find(kPemEnd, begin);
    if (end == std::string::npos) break;
    certificates.push_back(pem->substr(begin, end + sizeof(kPemEnd) - 1 - begin) + "\n");
  }
  if (certificates.empty()) {
    error = "the authorities file " + pemFile + " holds no certificate";
    return false;
  }
  std::error_code failure;
  std::filesystem::remove_all(nssFolder, failure);
  std::filesystem::create_directories(nssFolder, failure);
  if (failure) {
    error = "cannot make " + nssFolder + ": " + failure.message();
    return false;
  }
  const std::string database = "sql:" + nssFolder;
  if (!RunCertutil({"-N", "-d", database, "--empty-password"}, error)) return false;
  for (size_t i = 0; i < certificates.size(); ++i) {
    const std::string file = nssFolder + "/authority-" + std::to_string(i + 1) + ".pem";
    if (!platform::ReplaceFileAtomically(file, certificates[i], 0600)) {
      error = "cannot write " + file;
      return false;
    }
    const std::string nickname = "loadprobe authority " + std::to_string(i + 1);
    if (!RunCertutil({"-A", "-d", database, "-n", nickname, "-t", "C,,", "-a", "-i", file}, error)) {
      error = "certificate " + std::to_string(i + 1) + " of " + pemFile + " was refused (" + error + ")";
      return false;
    }
  }
  return true;
}

ChromiumProcess::ChromiumProcess(ChromiumOptions options) : options_(std::move(options)) {}

ChromiumProcess::~ChromiumProcess() { Stop(); }

void ChromiumProcess::SetExitHandler(std::function<void(int)> handler) { exitHandler_ = std::move(handler); }

std::vector<std::string> ChromiumProcess::Arguments(const ChromiumOptions& options, bool runningAsRoot) {
  std::vector<std::string> arguments = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.profileFolder,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-session-crashed-bubble",
      "--password-store=basic",
      // Silent on a shared machine, while pages still play and read back their volumes:
      // no user is there to give the gesture that autoplay would wait for.
      "--mute-audio",
      "--autoplay-policy=no-user-gesture-required",
      // Name lookups through getaddrinfo, and every frame in the page's renderer.
      "--disable-features=AsyncDns,DnsOverHttps,Translate,IsolateOrigins,site-per-process,MediaRouter",
      "--disable-site-isolation-trials",
      // A page is measured as a visible foreground page even when covered.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      // One frameless window whose X window is the page viewport.
      "--kiosk",
      "--app=about:blank",
      "--window-position=" + std::to_string(options.left) + "," + std::to_string(options.top),
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
  };
  // Held to TCP unless asked: the socket figures are those of TCP connections.
  if (!options.allowHttp3) arguments.push_back("--disable-quic");
  // The browser's sandbox cannot start as root.
  if (runningAsRoot) arguments.push_back("--no-sandbox");
  arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
  return arguments;
}

bool ChromiumProcess::Start(std::string& error, const std::function<void(DevToolsPipeSession&)>& beforeSessionStart) {
  if (browser_) {
    error = "already started";
    return false;
  }
  if (!EnoughFileDescriptors(error)) return false;
  const std::string folder =
      options_.runtimeFolder.empty() ? ParentFolder(options_.profileFolder) : options_.runtimeFolder;
  if (!MakeScratchFolder(folder + "/browser-home", error)) return false;
  if (!options_.trustedAuthorities.empty()) {
    if (!ImportTrustedAuthorities(options_.trustedAuthorities, scratchFolder_ + kNssFolderInHome, error)) return false;
    platform::Log("[Veltrane] - The browser trusts the authorities of %s\n", options_.trustedAuthorities.c_str());
  }
  const char* userDisplay = getenv("DISPLAY");
  if (!options_.privateDisplay && userDisplay != nullptr && *userDisplay != '\0') {
    // The browser would only die on it, with nothing said about why.
    if (!DisplayAnswers(userDisplay, error)) return false;
    display_ = XDisplayEndpoint{userDisplay, "", ""};
  } else {
    privateServer_ = std::make_unique<PrivateXServer>(folder);
    if (!privateServer_->Start(error)) {
      privateServer_.reset();
      return false;
    }
    display_ = privateServer_->Endpoint();
  }

  int toBrowser[2], fromBrowser[2];
  if (pipe2(toBrowser, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    close(toBrowser[0]);
    close(toBrowser[1]);
    return false;
  }
  session_ = std::make_unique<DevToolsPipeSession>(toBrowser[1], fromBrowser[0], options_.commandTimeout);

  auto environment = options_.environment;
  environment.emplace_back("HOME", scratchFolder_);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    environment.emplace_back(name, scratchFolder_ + "/" + name);
  }
  environment.emplace_back("XDG_RUNTIME_DIR", scratchFolder_ + "/run");
  environment.emplace_back("TMPDIR", temporaryFolder_);
  environment.emplace_back("DISPLAY", display_.name);
  if (!display_.authorityFile.empty()) environment.emplace_back("XAUTHORITY", display_.authorityFile);
  ChildSpec spec;
  spec.argv.push_back(options_.executable);
  for (auto& argument : Arguments(options_, geteuid() == 0)) spec.argv.push_back(std::move(argument));
  spec.environment = ChildProcess::EnvironmentWith(environment);
  spec.fds = {{toBrowser[0], 3}, {fromBrowser[1], 4}};
  // The browser's own chatter goes to a log of its own unless we are debugging.
  int browserLog = -1;
  if (getenv("LOADPROBE_DEBUG") == nullptr && !options_.runtimeFolder.empty()) {
    std::string logPath = options_.runtimeFolder + "/chromium.log";
    browserLog = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (browserLog >= 0) {
      spec.fds.emplace_back(browserLog, 1);
      spec.fds.emplace_back(browserLog, 2);
    }
  }
  spec.deathSignal = SIGKILL;
  spec.networkNamespaceFd = options_.networkNamespaceFd;
  browser_ = std::make_unique<ChildProcess>();
  bool started = browser_->Start(
      spec,
      [this](int status) {
        platform::Log("[Veltrane] - Browser exited unexpectedly (status %d)\n", status);
        if (exitHandler_) exitHandler_(status);
      },
      error);
  close(toBrowser[0]);
  close(fromBrowser[1]);
  if (browserLog >= 0) close(browserLog);
  if (!started) {
    browser_.reset();
    return false;
  }
  platform::Log("[Veltrane] - Browser started (pid %d) on display %s\n", browser_->Pid(), display_.name.c_str());
  if (beforeSessionStart) beforeSessionStart(*session_);
  session_->Start();
  return true;
}

void ChromiumProcess::Stop(std::chrono::milliseconds bound) {
  if (browser_) {
    if (browser_->Running() && session_ && session_->Connected()) {
      browser_->ExpectExit();
      session_->SendCommand("Browser.close", {}, nullptr);
      browser_->WaitExit(bound / 2);
    }
    if (browser_->Running()) {
      platform::Log("[Veltrane] - Browser did not close; terminating it\n");
      browser_->SignalGroup(SIGTERM);
      if (!browser_->WaitExit(bound / 4)) browser_->SignalGroup(SIGKILL);
      browser_->WaitExit(bound / 4);
    }
    // Helpers still in the group once the browser is gone end with it, before the display
    // they draw on and before the program reports its end.
    browser_->SignalGroup(SIGKILL);
    if (!browser_->WaitGroupGone(kHelpersGoneBound)) platform::Log("[Veltrane] - Browser helpers still running\n");
    browser_.reset();
  }
  // No event of the browser reaches its handlers once it is stopped: what they use may go.
  if (session_) session_->Stop();
  // The browser's session-restore records hold every URL it was sent to, credentials and
  // all; no test restores a session, and the profile outlives the test for repeat views.
  if (!options_.profileFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(options_.profileFolder + "/Default/Sessions", ignored);
  }
  EndProcessesNaming(scratchFolder_);
  RemoveScratchFolder();
  if (privateServer_) {
    privateServer_->Stop();
    privateServer_.reset();
  }
}

bool ChromiumProcess::Running() const { return browser_ && browser_->Running(); }

pid_t ChromiumProcess::Pid() const { return browser_ ? browser_->Pid() : 0; }

bool ChromiumProcess::MakeScratchFolder(const std::string& path, std::string& error) {
  // A run that was killed left its folder behind: it is cleared, never reused.
  std::error_code failure;
  std::filesystem::remove_all(path, failure);
  for (const std::string& folder : {path, path + "/run"}) {
    if (mkdir(folder.c_str(), 0700) != 0) {
      error = "cannot make " + folder + ": " + strerror(errno);
      std::filesystem::remove_all(path, failure);
      return false;
    }
  }
  scratchFolder_ = path;
  // The browser makes its single-instance socket in a folder of TMPDIR, and a socket's path
  // is short: the temporary folder is one of its own in /tmp, whatever the runtime folder.
  temporaryFolder_ = MakeProcessFolder("/tmp", kTemporaryFolderPrefix, error);
  return !temporaryFolder_.empty();
}

void ChromiumProcess::RemoveScratchFolder() {
  for (std::string* folder : {&scratchFolder_, &temporaryFolder_}) {
    if (folder->empty()) continue;
    std::error_code failure;
    std::filesystem::remove_all(*folder, failure);
    if (failure) platform::Log("[Veltrane] - Cannot remove %s: %s\n", folder->c_str(), failure.message().c_str());
    folder->clear();
  }
}

}  // namespace browser

#include "browser/x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "browser/child_process.h"
#include "platform/log.h"

namespace browser {
namespace {

constexpr char kCookieProtocol[] = "MIT-MAGIC-COOKIE-1";
constexpr int kCookieBytes = 16;
constexpr std::chrono::milliseconds kServerStartBound{15000};
constexpr std::chrono::milliseconds kServerStopBound{3000};

void AppendCounted(std::string& out, const std::string& text) {
  out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out += text;
}

// One entry for any address and display number (FamilyWild, empty number): the server
// takes every cookie of its file, and Xlib matches the entry for whatever number the
// server picked.
std::string AuthorityFileContents(const std::string& cookie) {
  std::string out("\xFF\xFF", 2);
  AppendCounted(out, "");
  AppendCounted(out, "");
  AppendCounted(out, kCookieProtocol);
  AppendCounted(out, cookie);
  return out;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok =
      fchmod(fd, 0600) == 0 && write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  return close(fd) == 0 && ok;
}

// Whether a server answers on the socket: one that was killed leaves its socket file, on
// which connections are refused.
bool SocketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool answers =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno != ECONNREFUSED;
  close(fd);
  return answers;
}

// A server killed outright (by us after it ignored SIGTERM, or by anyone while it ran)
// leaves its socket, and its lock file where it makes one, in /tmp. The socket goes
// unless a server started since on the same number answers on it; the lock file only
// while it names our server.
void RemoveFilesOfKilledServer(const std::string& displayName, pid_t pid) {
  if (displayName.size() < 2 || displayName[0] != ':' || pid <= 0) return;
  const std::string number = displayName.substr(1);
  const std::string socketPath = "/tmp/.X11-unix/X" + number;
  if (access(socketPath.c_str(), F_OK) == 0 && !SocketAnswers(socketPath) && unlink(socketPath.c_str()) == 0) {
    platform::Log("[Veltrane] - Removed the socket display %s left behind\n", displayName.c_str());
  }
  const std::string lockPath = "/tmp/.X" + number + "-lock";
  const int lock = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return;
  char text[32] = {};
  const ssize_t count = read(lock, text, sizeof(text) - 1);
  close(lock);
  if (count > 0 && atoi(text) == pid) unlink(lockPath.c_str());
}

}  // namespace

PrivateXServer::PrivateXServer(std::string folder, std::string screen)
    : folder_(std::move(folder)), screen_(std::move(screen)) {}

PrivateXServer::~PrivateXServer() { Stop(); }

pid_t PrivateXServer::Pid() const { return server_ ? server_->Pid() : 0; }

bool PrivateXServer::Start(std::string& error) {
  if (server_) return true;
  std::string cookie(kCookieBytes, '\0');
  if (getrandom(cookie.data(), cookie.size(), 0) != kCookieBytes) {
    error = "no random bytes for the display cookie";
    return false;
  }
  std::string authorityFile = folder_ + "/display.xauth";
  if (!WriteFile(authorityFile, AuthorityFileContents(cookie))) {
    error = "cannot write " + authorityFile + ": " + strerror(errno);
    return false;
  }
  int numberPipe[2];
  if (pipe2(numberPipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  ChildSpec spec;
  spec.argv = {"/usr/bin/Xvfb", "-displayfd", "3",   "-auth",   authorityFile, "-screen", "0",
               screen_,         "-nolisten",  "tcp", "-noreset"};
  spec.environment = ChildProcess::EnvironmentWith({});
  spec.fds = {{numberPipe[1], 3}};
  // The server's own messages go to a log beside the display's files, never to the
  // terminal of whoever started the test.
  const std::string logPath = folder_ + "/xvfb.log";
  const int serverLog = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (serverLog >= 0) {
    spec.fds.emplace_back(serverLog, 1);
    spec.fds.emplace_back(serverLog, 2);
  }
  spec.deathSignal = SIGTERM;  // lets it remove its socket and lock file
  auto server = std::make_unique<ChildProcess>();
  bool started = server->Start(spec, nullptr, error);
  close(numberPipe[1]);
  if (serverLog >= 0) close(serverLog);
  if (!started) {
    close(numberPipe[0]);
    return false;
  }
  // The server writes its display number and a newline once it accepts clients.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + kServerStartBound;
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{numberPipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[32];
    ssize_t count = read(numberPipe[0], chunk, sizeof(chunk));
    if (count <= 0) break;
    number.append(chunk, static_cast<size_t>(count));
  }
  close(numberPipe[0]);
  if (number.find('\n') == std::string::npos || number.find_first_not_of("0123456789\n") != std::string::npos) {
    error = "Xvfb did not report a display";
    server->SignalGroup(SIGKILL);
    return false;
  }
  number.erase(number.find('\n'));
  endpoint_ = XDisplayEndpoint{":" + number, cookie, authorityFile};
  server_ = std::move(server);
  platform::Log("[Veltrane] - Private display %s (Xvfb %d)\n", endpoint_.name.c_str(), server_->Pid());
  return true;
}

void PrivateXServer::Stop() {
  if (!server_) return;
  const pid_t pid = server_->Pid();
  server_->SignalGroup(SIGTERM);
  if (!server_->WaitExit(kServerStopBound)) server_->SignalGroup(SIGKILL);
  server_.reset();
  RemoveFilesOfKilledServer(endpoint_.name, pid);
  if (!endpoint_.authorityFile.empty()) unlink(endpoint_.authorityFile.c_str());
  endpoint_ = {};
}

bool DisplayAnswers(const std::string& name, std::string& error) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    error = "the display " + name + " does not answer";
    return false;
  }
  XCloseDisplay(display);
  return true;
}

void UseDisplayAuthorization(const XDisplayEndpoint& endpoint) {
  if (endpoint.cookie.empty()) return;
  static std::string protocol = kCookieProtocol;
  static std::string cookie;
  cookie = endpoint.cookie;
  XSetAuthorization(protocol.data(), static_cast<int>(protocol.size()), cookie.data(), static_cast<int>(cookie.size()));
}

}  // namespace browser

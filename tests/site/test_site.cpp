/*
 * Starts the test web server as a child process and gives tests its ports, URLs, stdout and
 * JSON-lines log. The constructor picks the program, makes a private temporary folder, forks and
 * execs the server with the ports, log path, port file and address, then polls the port file until
 * the server writes "http=<port> https=<port>". Every log accessor rereads the log file from disk,
 * so entries can be read while the server still runs. running() and Stop() both reap the child and
 * cache its exit status, which later calls return unchanged; the destructor stops the server and
 * deletes the folder.
 */
#include "test_site.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace loadprobe::test_site {
namespace {

// Two levels so the macro argument is expanded before it is turned into a string literal.
#define LOADPROBE_TEST_SITE_STR2(x) #x
#define LOADPROBE_TEST_SITE_STR(x) LOADPROBE_TEST_SITE_STR2(x)

// The compiled-in server path, whether the definition was given quoted or not.
std::string CompiledProgram() {
#ifdef LOADPROBE_TEST_SITE_PATH
  // Defined unquoted as /x/site, the literal holds /x/site; defined as "/x/site", the stringized
  // text keeps the quotes, which the next line strips.
  std::string path = LOADPROBE_TEST_SITE_STR(LOADPROBE_TEST_SITE_PATH);
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  return path;
#else
  return "";
#endif
}

// A missing or unreadable file gives an empty string, which callers read as "nothing written yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Missing keys fall back to empty strings and zeros; malformed JSON or a header value that is not
// a string throws, and ReadLog then skips the line.
LogEntry ParseEntry(const std::string& line) {
  LogEntry e;
  e.line = line;
  const auto j = nlohmann::json::parse(line);
  e.type = j.value("type", "");
  e.seq = j.value("seq", 0L);
  e.t_us = j.value("t_us", std::int64_t{0});
  e.epoch_us = j.value("epoch_us", std::int64_t{0});
  e.scheme = j.value("scheme", "");
  e.server_port = j.value("server_port", 0);
  e.client_port = j.value("client_port", 0);
  e.connection = j.value("connection", 0L);
  e.method = j.value("method", "");
  e.target = j.value("target", "");
  e.path = j.value("path", "");
  e.host = j.value("host", "");
  // Kept apart from x_host so an absent x-Host header can be told from an empty one.
  e.has_x_host = j.contains("x_host");
  e.x_host = j.value("x_host", "");
  if (j.contains("headers") && j["headers"].is_object()) {
    for (const auto& [k, v] : j["headers"].items()) e.headers[k] = v.get<std::string>();
  }
  return e;
}

std::string Join(int port, std::string_view scheme, std::string_view host, std::string_view path) {
  std::string url = std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

}  // namespace

TestSite::TestSite() : TestSite(Options{}) {}

// The program comes from Options::program, then a non-empty LOADPROBE_TEST_SITE variable, then the
// compiled-in path.
TestSite::TestSite(Options options) : options_(std::move(options)) {
  std::string program = options_.program;
  if (program.empty()) {
    const char* env = std::getenv("LOADPROBE_TEST_SITE");
    program = env && *env ? env : CompiledProgram();
  }
  if (program.empty()) {
    throw std::runtime_error(
        "TestSite: no server program (LOADPROBE_TEST_SITE_PATH, LOADPROBE_TEST_SITE or Options::program)");
  }
  if (access(program.c_str(), X_OK) != 0) throw std::runtime_error("TestSite: cannot run " + program);

  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/loadprobe-test-site-client-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why the writable data() buffer is passed.
  if (!mkdtemp(folder.data())) throw std::runtime_error("TestSite: mkdtemp failed");
  folder_ = folder;
  // A log file given in the options lies outside the folder and so outlives the destructor's
  // removal.
  log_file_ = options_.log_file.empty() ? folder_ + "/log.jsonl" : options_.log_file;
  port_file_ = folder_ + "/ports.txt";
  stdout_file_ = folder_ + "/stdout.txt";

  std::vector<std::string> args = {program,
                                   "--http-port",
                                   std::to_string(options_.http_port),
                                   "--https-port",
                                   std::to_string(options_.https_port),
                                   "--log",
                                   log_file_,
                                   "--port-file",
                                   port_file_,
                                   "--address",
                                   options_.address};
  // These pointers point into args, which stays alive in this scope until execv has used them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("TestSite: fork failed");
  }
  if (pid == 0) {
    // The child: dies with the test program, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Closes the gap between fork and prctl: if the test program died before the death signal was
    // armed, the child would be orphaned already and must not start the server.
    if (getppid() != parent) _exit(127);
    const int out = open(stdout_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      // The server's stdout goes to stdout_file_, which Stdout() reads back.
      dup2(out, STDOUT_FILENO);
      close(out);
    }
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec; clearing it keeps SIGTERM and SIGINT from being
    // blocked in the server.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  for (;;) {
    const std::string ports = ReadFile(port_file_);
    // A partly written file matches fewer than two fields and is simply polled again 5 ms later.
    if (std::sscanf(ports.c_str(), "http=%d https=%d", &http_port_, &https_port_) == 2) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      stopped_ = true;
      // Exit codes are kept as they are and deaths by signal as the negated signal number, so
      // SIGKILL gives -9.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // A constructor that throws runs no destructor, so the folder is removed here by hand.
      std::filesystem::remove_all(folder_);
      throw std::runtime_error("TestSite: the server exited during start-up (status " + std::to_string(exit_status_) +
                               ")");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A zero grace sends SIGTERM and, on the first poll that finds the child still alive,
      // SIGKILL.
      Stop(std::chrono::milliseconds(0));
      std::filesystem::remove_all(folder_);
      throw std::runtime_error("TestSite: the server did not report its ports in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestSite::~TestSite() {
  // remove_all with an error code cannot throw out of the destructor.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

// Any connection or request failure yields an empty string, the same as an empty body.
std::string TestSite::Fetch(const std::string& path) const {
  httplib::Client client(options_.address, http_port_);
  const auto response = client.Get(path);
  return response ? response->body : std::string();
}

std::string TestSite::HttpUrl(std::string_view path, std::string_view host) const {
  return Join(http_port_, "http", host, path);
}

std::string TestSite::HttpsUrl(std::string_view path, std::string_view host) const {
  return Join(https_port_, "https", host, path);
}

std::string TestSite::Stdout() const { return ReadFile(stdout_file_); }

std::vector<LogEntry> TestSite::ReadLog() const {
  std::vector<LogEntry> entries;
  // Only lines ending in a newline are parsed, so a line the server is still writing is left for
  // the next read.
  const std::string text = ReadFile(log_file_);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    try {
      entries.push_back(ParseEntry(line));
    } catch (const std::exception&) {
    }
  }
  return entries;
}

std::vector<LogEntry> TestSite::Requests() const {
  std::vector<LogEntry> out;
  for (auto& e : ReadLog()) {
    if (e.type == "request") out.push_back(std::move(e));
  }
  return out;
}

std::vector<LogEntry> TestSite::Connections() const {
  std::vector<LogEntry> out;
  for (auto& e : ReadLog()) {
    if (e.type == "connection") out.push_back(std::move(e));
  }
  return out;
}

// Returns the first "start" entry, or a default entry with an empty line when none is logged yet,
// which cert_file and spki_sha256 turn into "".
LogEntry TestSite::StartEntry() const {
  for (auto& e : ReadLog()) {
    if (e.type == "start") return e;
  }
  return {};
}

std::string TestSite::cert_file() const {
  const auto e = StartEntry();
  return e.line.empty() ? "" : nlohmann::json::parse(e.line).value("cert_file", "");
}

std::string TestSite::spki_sha256() const {
  const auto e = StartEntry();
  return e.line.empty() ? "" : nlohmann::json::parse(e.line).value("spki_sha256", "");
}

// Reaping here records the exit status, so a later Stop returns it without sending any signal.
bool TestSite::running() {
  if (stopped_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    stopped_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  return true;
}

int TestSite::Stop(std::chrono::milliseconds grace) {
  // Repeated calls after a stop return the cached status.
  if (stopped_ || pid_ <= 0) return exit_status_;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    // Polls every 2 ms until the child exits or the grace runs out, then kills it and waits
    // without limit.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      // waitpid failing, for example because the child was reaped elsewhere, counts as a clean
      // exit: status 0 decodes as exit code 0.
      status = 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stopped_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return exit_status_;
}

}  // namespace loadprobe::test_site

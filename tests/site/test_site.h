// TestSite: runs the project's test web server (loadprobe_test_site) as a child process for
// the duration of a test.
//
//   loadprobe::test_site::TestSite site;                 // starts it, waits for its ports
//   std::string url = site.HttpUrl("/delay/100/a.js");  // http://127.0.0.1:<port>/delay/100/a.js
//   ... measure ...
//   for (const auto& r : site.Requests()) ...            // what the server saw
//   // the destructor stops it (SIGTERM, then SIGKILL); it also dies with the test program.
//
// In CMake: target_link_libraries(my_test PRIVATE loadprobe_test_site_client). The library
// carries LOADPROBE_TEST_SITE_PATH=$<TARGET_FILE:loadprobe_test_site> and builds the server
// first; a test may also add that definition itself, or set Options::program, or set the
// environment variable LOADPROBE_TEST_SITE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace loadprobe::test_site {

// The one account of `/basic-auth`, and the cookies its page sets once signed in
// (the session one HttpOnly).
inline constexpr char kBasicAuthUser[] = "prober";
inline constexpr char kBasicAuthPassword[] = "pw-secret-7316";
inline constexpr char kBasicAuthSession[] = "session-value-7316";
inline constexpr char kBasicAuthTheme[] = "theme-value-7316";

// One line of the server's log.
struct LogEntry {
  std::string type;           // "start", "connection", "request", "connection_closed", "stop"
  long seq = 0;               // 1, 2, 3, ... in the order the server logged
  std::int64_t t_us = 0;      // monotonic microseconds since the server started
  std::int64_t epoch_us = 0;  // wall clock, microseconds since 1970
  std::string scheme;         // "http" or "https"
  int server_port = 0;
  int client_port = 0;
  long connection = 0;  // connection number, from 1 in accept order
  // Requests only:
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path without the query
  std::string host;    // Host header
  bool has_x_host = false;
  std::string x_host;  // x-Host header when present
  std::map<std::string, std::string> headers;
  std::string line;  // the JSON line itself
};

class TestSite {
 public:
  struct Options {
    std::string program;  // empty: LOADPROBE_TEST_SITE, else LOADPROBE_TEST_SITE_PATH
    // The loopback address it listens on; another one (127.0.0.2) is another origin.
    std::string address = "127.0.0.1";
    int http_port = 0;  // 0: ephemeral
    int https_port = 0;
    std::string log_file;  // empty: a file in the site's own temporary folder
    std::chrono::milliseconds start_timeout{15000};
  };

  TestSite();
  explicit TestSite(Options options);  // throws std::runtime_error when it cannot start
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  pid_t pid() const { return pid_; }

  // "http://<host>:<http port><path>"; a path without a leading '/' gets one.
  std::string HttpUrl(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  std::string HttpsUrl(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // The body the site serves at `path` over plain HTTP, fetched without a browser; empty
  // when the request fails.
  std::string Fetch(const std::string& path) const;

  const std::string& log_file() const { return log_file_; }
  const std::string& port_file() const { return port_file_; }
  // The server's certificate (PEM) and its SPKI hash, from the log's start line.
  std::string cert_file() const;
  std::string spki_sha256() const;
  // What the server printed to its standard output ("http=<port> https=<port>\n").
  std::string Stdout() const;

  // Every complete line of the log, in order.
  std::vector<LogEntry> ReadLog() const;
  std::vector<LogEntry> Requests() const;     // type "request" only
  std::vector<LogEntry> Connections() const;  // type "connection" only

  bool running();
  // SIGTERM, then SIGKILL after `grace`. Returns the exit code, or -<signal> when it was
  // killed by one; later calls return the same value.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  LogEntry StartEntry() const;

  Options options_;
  std::string folder_;
  std::string log_file_;
  std::string port_file_;
  std::string stdout_file_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  bool stopped_ = false;
  int exit_status_ = 0;
};

}  // namespace loadprobe::test_site

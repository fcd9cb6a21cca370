// Pages served over TLS by Debian's nginx, over HTTP/2 and over HTTP/1.1, in front of the
// test site: every request record names the socket and client port that the server saw
// it come on, with the controller's own authority trusted and no certificate error
// ignored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_harness.h"
#include "platform/files.h"
#include "test_site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e_test::Number;
using e2e_test::Record;
using e2e_test::UnusedPort;
using loadprobe::test_site::TestSite;

constexpr uint32_t kTimeoutSeconds = 60;
constexpr auto kBound = std::chrono::seconds(kTimeoutSeconds + 30);
// 20 images, 4 scripts, 4 style sheets and the page: 29 requests, the sub-resources
// cacheable for an hour.
constexpr char kPage[] = "/page?images=20&scripts=4&css=4&cache=3600";
constexpr size_t kPageRequests = 29;
constexpr char kFavicon[] = "/favicon.ico";

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// Runs a program to its end; its exit code, -1 when it could not run.
int Run(const std::vector<std::string>& arguments, const fs::path& output) {
  const pid_t child = e2e_test::SpawnWithOutput(arguments, output);
  if (child == 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One request as nginx logged it.
struct FrontRequest {
  int serverPort = 0;
  long connection = 0;
  int clientPort = 0;
  long connectionRequests = 0;
  std::string uri;
};

// An authority and a server certificate it signed for 127.0.0.1, made with openssl in the
// test's folder, and nginx serving TLS with them in front of the test site: HTTP/2 on one
// port, HTTP/1.1 on another. nginx runs as the test's user with every path in the folder,
// in a process group of its own that goes with the fixture whatever happens.
class TlsFront {
 public:
  TlsFront(const fs::path& folder, int sitePort) : folder_(folder) {
    fs::create_directories(folder_ / "temp");
    const fs::path output = folder_ / "openssl.txt";
    const std::string ecKey = "ec:" + (folder_ / "curve.pem").string();
    ok_ = Run({"openssl", "ecparam", "-name", "prime256v1", "-out", (folder_ / "curve.pem").string()}, output) == 0 &&
          Run({"openssl", "req", "-x509", "-newkey", ecKey, "-nodes", "-days", "2", "-subj",
               "/CN=loadprobe test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign", "-keyout", (folder_ / "ca.key").string(), "-out",
               AuthorityFile().string()},
              output) == 0 &&
          Run({"openssl", "req", "-newkey", ecKey, "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
               (folder_ / "server.key").string(), "-out", (folder_ / "server.csr").string()},
              output) == 0;
    if (!ok_) return;
    platform::ReplaceFileAtomically(
        (folder_ / "server.ext").string(),
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n", 0600);
    ok_ = Run({"openssl", "x509", "-req", "-days", "2", "-in", (folder_ / "server.csr").string(), "-CA",
               AuthorityFile().string(), "-CAkey", (folder_ / "ca.key").string(), "-CAcreateserial", "-extfile",
               (folder_ / "server.ext").string(), "-out", (folder_ / "server.pem").string()},
              output) == 0;
    if (!ok_) return;
    http2Port_ = UnusedPort();
    http11Port_ = UnusedPort();
    const std::string f = folder_.string();
    std::string user;
    // Run by root, nginx would hand its workers to "nobody", who cannot write here.
    if (geteuid() == 0) user = "user root;\n";
    std::string config = user + R"(worker_processes 1;
pid {F}/nginx.pid;
error_log {F}/error.log;
events { worker_connections 512; }
http {
  log_format front '$server_port $connection $remote_port $connection_requests $request_uri';
  access_log {F}/access.log front;
  client_body_temp_path {F}/temp/body;
  proxy_temp_path {F}/temp/proxy;
  fastcgi_temp_path {F}/temp/fastcgi;
  uwsgi_temp_path {F}/temp/uwsgi;
  scgi_temp_path {F}/temp/scgi;
  ssl_certificate {F}/server.pem;
  ssl_certificate_key {F}/server.key;
  keepalive_timeout 60s;
  upstream site { server 127.0.0.1:{SITE}; keepalive 16; }
  server { listen 127.0.0.1:{H2} ssl http2; {PROXY} }
  server { listen 127.0.0.1:{H1} ssl; {PROXY} }
}
)";
    const std::pair<std::string, std::string> fills[] = {
        {"{F}", f},
        {"{SITE}", std::to_string(sitePort)},
        {"{H2}", std::to_string(http2Port_)},
        {"{H1}", std::to_string(http11Port_)},
        {"{PROXY}",
         "location / { proxy_pass http://site; proxy_http_version 1.1; proxy_set_header Connection \"\"; "
         "proxy_set_header Host $http_host; }"},
    };
    for (const auto& [mark, text] : fills) {
      for (size_t at = config.find(mark); at != std::string::npos; at = config.find(mark, at + text.size())) {
        config.replace(at, mark.size(), text);
      }
    }
    platform::ReplaceFileAtomically(f + "/nginx.conf", config, 0600);

    const std::vector<std::string> arguments = {
        "/usr/sbin/nginx", "-p", f, "-c", f + "/nginx.conf", "-e", f + "/error.log", "-g", "daemon off;"};
    std::vector<char*> argv;
    std::vector<std::string> owned = arguments;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = posix_spawn(&pid_, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid_ = -1;
      ok_ = false;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(Accepts(http2Port_) && Accepts(http11Port_))) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0) {
        ok_ = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TlsFront() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The master's workers too, whatever became of the master.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool ok() const { return ok_; }
  fs::path AuthorityFile() const { return folder_ / "ca.pem"; }
  std::string Url(int port, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  int http2Port() const { return http2Port_; }
  int http11Port() const { return http11Port_; }
  std::string ErrorLog() const { return platform::ReadWholeFile((folder_ / "error.log").string()).value_or(""); }

  // Every request logged so far.
  std::vector<FrontRequest> Requests() const {
    std::vector<FrontRequest> requests;
    std::istringstream log(platform::ReadWholeFile((folder_ / "access.log").string()).value_or(""));
    for (std::string line; std::getline(log, line);) {
      FrontRequest request;
      std::istringstream fields(line);
      if (fields >> request.serverPort >> request.connection >> request.clientPort >> request.connectionRequests >>
          request.uri) {
        requests.push_back(request);
      }
    }
    return requests;
  }

 private:
  fs::path folder_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int http2Port_ = 0;
  int http11Port_ = 0;
};

class TlsTest : public e2e_test::LoadprobeTest {
 protected:
  TlsTest() : LoadprobeTest("loadprobe-tls") {}

  fs::path ResultBase() const override { return root / "results" / (std::to_string(run_) + "_"); }

  // One view of `url`, with result files of its own.
  int RunView(const std::string& url, uint32_t cached) {
    ++run_;
    WriteHandOff(url, cached, kTimeoutSeconds);
    return WaitExit(Start(), kBound);
  }

  // The first view over `port`: what the records say of sockets is what the server saw.
  void ExpectFirstViewJoinedAsTheServerSaw(TlsFront& front, int port) {
    const size_t before = front.Requests().size();
    ASSERT_EQ(RunView(front.Url(port, kPage), 0), 0) << front.ErrorLog();
    EXPECT_EQ(Result(), 0u);
    const std::map<std::string, Record> records = RequestsByUrl();
    // The favicon counts when the page's records hold it: whether and when the browser asks
    // for it is its own affair.
    std::vector<FrontRequest> served;
    size_t pageRequests = 0;
    const std::vector<FrontRequest> all = front.Requests();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].serverPort != port || (all[i].uri == kFavicon && !records.contains(kFavicon))) continue;
      served.push_back(all[i]);
      pageRequests += all[i].uri != kFavicon;
    }
    ASSERT_EQ(pageRequests, kPageRequests);
    std::set<int> serverPorts, recordPorts;
    std::map<long, size_t> perConnection;
    std::map<int, size_t> perSocket;
    for (const FrontRequest& request : served) {
      SCOPED_TRACE(request.uri);
      serverPorts.insert(request.clientPort);
      ++perConnection[request.connection];
      const auto record = records.find(request.uri);
      ASSERT_NE(record, records.end());
      EXPECT_NE(Number(record->second, "Socket ID"), 0);
      EXPECT_EQ(Number(record->second, "Client Port"), request.clientPort);
      recordPorts.insert(Number(record->second, "Client Port"));
      ++perSocket[Number(record->second, "Socket ID")];
    }
    EXPECT_EQ(recordPorts, serverPorts);
    std::vector<size_t> serverCounts, recordCounts;
    for (const auto& [connection, count] : perConnection) serverCounts.push_back(count);
    for (const auto& [socket, count] : perSocket) recordCounts.push_back(count);
    std::sort(serverCounts.begin(), serverCounts.end());
    std::sort(recordCounts.begin(), recordCounts.end());
    EXPECT_EQ(recordCounts, serverCounts) << "requests per socket as per connection";
    ASSERT_EQ(Pages().size(), 1u);
    EXPECT_EQ(Number(Pages().at(0), "Connections"), static_cast<int>(perConnection.size()));
    EXPECT_EQ(LogCount("not joined to a socket"), 0u);
  }

  // The repeat view: the cacheable sub-resources come from the browser's cache.
  void ExpectRepeatViewFromTheCache(TlsFront& front, int port) {
    const size_t before = front.Requests().size();
    ASSERT_EQ(RunView(front.Url(port, kPage), 1), 0);
    size_t fetched = 0;
    const std::vector<FrontRequest> all = front.Requests();
    for (size_t i = before; i < all.size(); ++i) fetched += all[i].uri.find("/cache/") != std::string::npos;
    EXPECT_EQ(fetched, 0u) << "no sub-resource went to the server";
    size_t cached = 0;
    for (const auto& [url, record] : RequestsByUrl()) {
      if (url.find("/cache/") == std::string::npos) continue;
      ++cached;
      // Served without the network: no status from it, nothing in or out, no socket.
      EXPECT_EQ(Number(record, "Transaction Type"), 8) << url;
      EXPECT_EQ(Number(record, "Bytes In"), 0) << url;
      EXPECT_EQ(Number(record, "Socket ID"), 0) << url;
    }
    EXPECT_EQ(cached, kPageRequests - 1);
  }

  void TrustTheFront(const TlsFront& front) {
    Configuration().WriteString("Trusted Authorities", front.AuthorityFile().string());
  }

 private:
  int run_ = 0;
};

TEST_F(TlsTest, EveryRequestCarriesTheSocketTheServerSawItOnOverHttp2AndHttp11) {
  TestSite site;
  TlsFront front(root / "front", site.http_port());
  ASSERT_TRUE(front.ok()) << front.ErrorLog();
  TrustTheFront(front);
  for (const bool busy : {false, true}) {
    for (const int port : {front.http2Port(), front.http11Port()}) {
      SCOPED_TRACE(std::string(port == front.http2Port() ? "HTTP/2" : "HTTP/1.1") + (busy ? ", one core busy" : ""));
      // Each protocol's first view starts with an empty cache.
      fs::remove_all(root / "profile");
      std::optional<e2e_test::BusyCore> load;
      if (busy) load.emplace();
      ExpectFirstViewJoinedAsTheServerSaw(front, port);
      ExpectRepeatViewFromTheCache(front, port);
    }
  }
}

// The browser keeps nothing in its cache that came with a certificate error: ignoring the
// errors instead of trusting the authority, the repeat view is fetched whole again.
TEST_F(TlsTest, WithCertificateErrorsIgnoredTheRepeatViewIsFetchedAgain) {
  TestSite site;
  TlsFront front(root / "front", site.http_port());
  ASSERT_TRUE(front.ok()) << front.ErrorLog();
  Configuration().WriteDword("ignoreSSL", 1);
  ASSERT_EQ(RunView(front.Url(front.http2Port(), kPage), 0), 0);
  const size_t before = front.Requests().size();
  Configuration().WriteDword("ignoreSSL", 1);
  ASSERT_EQ(RunView(front.Url(front.http2Port(), kPage), 1), 0);
  size_t fetched = 0;
  const std::vector<FrontRequest> all = front.Requests();
  for (size_t i = before; i < all.size(); ++i) fetched += all[i].uri.find("/cache/") != std::string::npos;
  EXPECT_EQ(fetched, kPageRequests - 1);
}

TEST_F(TlsTest, AnAuthorityFileThatCannotBeUsedMeasuresNothing) {
  const fs::path noCertificate = root / "empty.pem";
  platform::ReplaceFileAtomically(noCertificate.string(), "not a certificate\n", 0600);
  const fs::path brokenCertificate = root / "broken.pem";
  platform::ReplaceFileAtomically(brokenCertificate.string(),
                                  "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0600);
  struct Case {
    const char* name;
    fs::path file;
    const char* logged;
  };
  const Case cases[] = {
      {"missing", root / "missing.pem", "does not exist"},
      {"without a certificate", noCertificate, "holds no certificate"},
      {"with a certificate that is none", brokenCertificate, "was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration().WriteString("Trusted Authorities", c.file.string());
    RunView("https://127.0.0.1:9/", 0);
    EXPECT_EQ(Result(), 99994u);
    EXPECT_EQ(LogCount("The browser could not be started"), static_cast<size_t>(&c - cases + 1));
    EXPECT_GE(LogCount(c.logged), 1u);
  }
}

}  // namespace

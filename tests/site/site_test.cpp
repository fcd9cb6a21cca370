// Tests of the test web server itself, through a plain HTTP client (cpp-httplib) and raw
// sockets, with the server run by the TestSite helper. Timing tests: site_timing_test.cpp.

#include "site_test_util.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "site_content.h"

namespace loadprobe::test_site {
namespace {

using namespace testing_util;

// The server prints one stdout line, "http=<port> https=<port>", and writes the same line to the
// port file; HttpUrl and HttpsUrl build URLs on those ports, adding the slash "b" lacks.
TEST_F(SiteTest, PrintsItsPortsAndServesTheHomePageOverHttpAndHttps) {
  EXPECT_GT(site_.http_port(), 0);
  EXPECT_GT(site_.https_port(), 0);
  EXPECT_NE(site_.http_port(), site_.https_port());
  EXPECT_EQ(site_.Stdout(),
            "http=" + std::to_string(site_.http_port()) + " https=" + std::to_string(site_.https_port()) + "\n");
  std::ifstream ports(site_.port_file());
  std::string line;
  std::getline(ports, line);
  EXPECT_EQ(line + "\n", site_.Stdout());
  EXPECT_EQ(site_.HttpUrl("/a"), "http://127.0.0.1:" + std::to_string(site_.http_port()) + "/a");
  EXPECT_EQ(site_.HttpsUrl("b", "localhost"), "https://localhost:" + std::to_string(site_.https_port()) + "/b");

  // The home page references an image and a script, and the two follow-up requests show both are
  // served with their media types.
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<title>loadprobe test site</title>"), std::string::npos);
  EXPECT_NE(res->body.find("<img src=\"/png/64x64/home.png\""), std::string::npos);
  EXPECT_NE(res->body.find("<script src=\"/file/home.js\"></script>"), std::string::npos);
  EXPECT_EQ(Client().Get("/png/64x64/home.png")->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(Client().Get("/file/home.js")->get_header_value("Content-Type"), "text/javascript");

  // HTTPS, verified against the server's own certificate, by name and by address.
  ASSERT_FALSE(site_.cert_file().empty());
  // 44 characters is the base64 length of a 32-byte SHA-256 digest.
  EXPECT_EQ(site_.spki_sha256().size(), 44u);
  // Verification must succeed for both the name and the loopback address, so the certificate has
  // to cover both.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    httplib::SSLClient tls(host, site_.https_port());
    tls.set_ca_cert_path(site_.cert_file().c_str());
    tls.enable_server_certificate_verification(true);
    auto r = tls.Get("/");
    ASSERT_TRUE(r) << host << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("loadprobe test site"), std::string::npos);
  }
}

TEST(SiteOptions, ListensOnGivenPorts) {
  // Binding port 0 lets the kernel pick a free loopback port, read back with getsockname; once the
  // socket closes, something else may take the port before the server binds it.
  auto free_port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return static_cast<int>(ntohs(addr.sin_port));
  };
  TestSite::Options options;
  options.http_port = free_port();
  options.https_port = free_port();
  // Two calls can return the same port, and then two distinct ports cannot be asked for.
  if (options.http_port == options.https_port) GTEST_SKIP() << "the same free port twice";
  TestSite site(options);
  EXPECT_EQ(site.http_port(), options.http_port);
  EXPECT_EQ(site.https_port(), options.https_port);
  httplib::Client c("127.0.0.1", site.http_port());
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A port in use is an error at start-up, not a silently shared port.
  TestSite::Options again = options;
  // Keeps the http port the running site already holds, so that port is the only conflict and
  // start-up must throw.
  again.https_port = 0;
  EXPECT_THROW(TestSite{again}, std::runtime_error);
}

TEST_F(SiteTest, AnswersTheAskedStatus) {
  auto c = Client();
  // /status/N answers with N; 204 carries no body, and an unknown path gets 404 with a "Not found"
  // body.
  EXPECT_EQ(c.Get("/status/404")->status, 404);
  EXPECT_EQ(c.Get("/status/500")->status, 500);
  EXPECT_EQ(c.Get("/status/503")->status, 503);
  auto no_content = c.Get("/status/204");
  ASSERT_TRUE(no_content);
  EXPECT_EQ(no_content->status, 204);
  EXPECT_TRUE(no_content->body.empty());
  auto unknown = c.Get("/no/such/path");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_NE(unknown->body.find("Not found"), std::string::npos);
}

// The size is the first segment after /bytes; the type comes from the last segment's extension or
// from type=, which takes a short name like json or a full media type.
TEST_F(SiteTest, ServesBodiesOfTheAskedSizeAndType) {
  auto c = Client();
  struct Case {
    std::string path;
    size_t size;
    std::string type;
  } cases[] = {
      {"/bytes/1000", 1000, "application/octet-stream"},
      {"/bytes/1000.js", 1000, "text/javascript"},
      {"/bytes/1234/a/b/name.css", 1234, "text/css"},
      {"/bytes/77?type=json", 77, "application/json"},
      {"/bytes/300?type=text/plain", 300, "text/plain"},
      {"/bytes/5000.html", 5000, "text/html; charset=utf-8"},
      {"/bytes/2000.png", 2000, "image/png"},
      {"/bytes/0.js", 0, "text/javascript"},
      {"/bytes/1000000.js", 1000000, "text/javascript"},
  };
  for (const auto& k : cases) {
    // No compression on the way even when the client offers it.
    auto res = c.Get(k.path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, 200) << k.path;
    EXPECT_EQ(res->body.size(), k.size) << k.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type) << k.path;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << k.path;
  }
  // Bytes 1 to 3 of a PNG file's signature spell PNG, so the generated body starts like a real
  // PNG.
  EXPECT_EQ(c.Get("/bytes/2000.png")->body.substr(1, 3), "PNG");
}

TEST_F(SiteTest, GeneratesAPageOfTheAskedRequests) {
  auto c = Client();
  auto res = c.Get("/page?images=60&scripts=25&css=14&delay=20&title=Hundred");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& html = res->body;
  EXPECT_NE(html.find("<title>Hundred</title>"), std::string::npos);
  // Collects every quoted src or href value; group 1 is the URL itself.
  std::regex ref(R"re((?:src|href)="([^"]+)")re");
  std::vector<std::string> urls;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    urls.push_back((*it)[1].str());
  }
  // 60 images, 25 scripts and 14 stylesheets make 99 references, and the set shows none repeats,
  // so a browser would fetch all 99.
  ASSERT_EQ(urls.size(), 99u);
  std::set<std::string> unique(urls.begin(), urls.end());
  EXPECT_EQ(unique.size(), 99u);
  int images = 0, scripts = 0, css = 0;
  for (const auto& u : urls) {
    // rfind from position 0 is a starts-with test: delay=20 reaches each reference as a /delay/20/
    // prefix.
    EXPECT_EQ(u.rfind("/delay/20/", 0), 0u) << u;
    // The three counts are independent, so a URL matching two extensions would be counted twice
    // and break the totals.
    images += u.find(".png") != std::string::npos;
    scripts += u.find(".js") != std::string::npos;
    css += u.find(".css") != std::string::npos;
  }
  EXPECT_EQ(images, 60);
  EXPECT_EQ(scripts, 25);
  EXPECT_EQ(css, 14);
  // Every reference is served by the same server.
  for (const std::string& u : {urls.front(), urls[70], urls.back()}) {
    auto r = c.Get(u);
    ASSERT_TRUE(r) << u;
    EXPECT_EQ(r->status, 200) << u;
  }
}

TEST_F(SiteTest, GzipBodiesDecode) {
  auto c = Client();
  // With decompression off the raw gzip bytes arrive, so the header, the smaller size and the
  // decoded content can each be checked.
  c.set_decompress(false);
  auto res = c.Get("/gzip/big.js?bytes=20000");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
  EXPECT_LT(res->body.size(), 20000u);
  const std::string plain = Gunzip(res->body);
  EXPECT_EQ(plain.size(), 20000u);
  EXPECT_EQ(plain, BodyOfSize("js", 20000));
  // X-Uncompressed-Length reports the size before compression.
  EXPECT_EQ(res->get_header_value("X-Uncompressed-Length"), "20000");

  // Wrapped around another route, and decoded by a client that decompresses.
  auto d = Client();
  // /gzip/ before another route compresses that route's answer; the decompressing client gets back
  // the plain 3000-byte body.
  auto wrapped = d.Get("/gzip/bytes/3000.css", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->status, 200);
  EXPECT_EQ(wrapped->body, BodyOfSize("css", 3000));
}

TEST_F(SiteTest, CachingHeadersAndNotModifiedOnETag) {
  auto c = Client();
  auto first = c.Get("/cache/3600/style.css");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Cache-Control"), "max-age=3600");
  const std::string etag = first->get_header_value("ETag");
  const std::string last_modified = first->get_header_value("Last-Modified");
  // The ETag is a quoted string and Last-Modified an HTTP date ending in GMT.
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_NE(last_modified.find("GMT"), std::string::npos);
  EXPECT_FALSE(first->body.empty());

  // A matching If-None-Match gives 304 with no body and the same ETag; another tag gives 200, and
  // If-Modified-Since with the served date gives 304.
  auto again = c.Get("/cache/3600/style.css", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_EQ(again->get_header_value("ETag"), etag);

  EXPECT_EQ(c.Get("/cache/3600/style.css", {{"If-None-Match", "\"other\""}})->status, 200);
  EXPECT_EQ(c.Get("/cache/3600/style.css", {{"If-Modified-Since", last_modified}})->status, 304);
  EXPECT_EQ(c.Get("/cache/0/style.css")->get_header_value("Cache-Control"), "max-age=0");
  // Another resource, another tag.
  EXPECT_NE(c.Get("/cache/3600/bytes/100.js")->get_header_value("ETag"), etag);
}

TEST_F(SiteTest, FollowsARedirectChain) {
  auto c = Client();
  // /redirect/N answers 302 to /redirect/N-1 and keeps to=; at 1 it points at the to= target,
  // status= picks the code, and a /delay/5 prefix is carried into each Location.
  auto step = c.Get("/redirect/3?to=/bytes/10.txt");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->status, 302);
  EXPECT_EQ(step->get_header_value("Location"), "/redirect/2?to=/bytes/10.txt");
  EXPECT_EQ(c.Get("/redirect/1?to=/bytes/10.txt")->get_header_value("Location"), "/bytes/10.txt");
  EXPECT_EQ(c.Get("/redirect/2?status=301")->status, 301);
  EXPECT_EQ(c.Get("/delay/5/redirect/2")->get_header_value("Location"), "/delay/5/redirect/1");
  // /redirect-to sends the URL-decoded url parameter as Location, with the status given.
  auto to = c.Get("/redirect-to?url=http%3A%2F%2Flocalhost%2Fx&status=307");
  EXPECT_EQ(to->status, 307);
  EXPECT_EQ(to->get_header_value("Location"), "http://localhost/x");

  // Counted from the log size before, the followed chain adds exactly four request entries in
  // order: three redirects and the final 10-byte body.
  const size_t before = site_.Requests().size();
  auto follow = Client();
  follow.set_follow_location(true);
  auto res = follow.Get("/redirect/3?to=/bytes/10.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 10u);
  auto requests = site_.Requests();
  ASSERT_EQ(requests.size(), before + 4);
  EXPECT_EQ(requests[before].target, "/redirect/3?to=/bytes/10.txt");
  EXPECT_EQ(requests[before + 1].target, "/redirect/2?to=/bytes/10.txt");
  EXPECT_EQ(requests[before + 2].target, "/redirect/1?to=/bytes/10.txt");
  EXPECT_EQ(requests[before + 3].target, "/bytes/10.txt");
}

TEST_F(SiteTest, CookiesDownloadsAndPages) {
  auto c = Client();
  auto set = c.Get("/cookie/set?a=1&b=two");
  ASSERT_TRUE(set);
  // One Set-Cookie header per query pair, each with Path=/.
  EXPECT_EQ(set->get_header_value_count("Set-Cookie"), 2u);
  EXPECT_EQ(set->get_header_value("Set-Cookie", 0), "a=1; Path=/");
  auto get = c.Get("/cookie/get", {{"Cookie", "a=1; b=two"}});
  // /cookie/get echoes the Cookie request header as the JSON field "cookie".
  EXPECT_EQ(nlohmann::json::parse(get->body)["cookie"], "a=1; b=two");

  // /download/N sends N bytes as an attachment named download-N.bin unless a file name follows as
  // another segment.
  auto download = c.Get("/download/4096");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body.size(), 4096u);
  EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"download-4096.bin\"");
  EXPECT_EQ(c.Get("/download/10/report.pdf")->get_header_value("Content-Disposition"),
            "attachment; filename=\"report.pdf\"");

  auto late = c.Get("/late-paint/1500");
  ASSERT_TRUE(late);
  // The page hides #content with CSS and its script shows it after the given milliseconds, here
  // 1500.
  EXPECT_NE(late->body.find("#content{display:none}"), std::string::npos);
  EXPECT_NE(late->body.find("1500);"), std::string::npos);

  auto steps = c.Get("/paint-steps/0,500,1500");
  ASSERT_TRUE(steps);
  // The first "step0" occurrence must be the styled block; blocks at 500 and 1500 ms each get a
  // show() call.
  EXPECT_EQ(steps->body.find("step0\" style=\"background:#c03030\""), steps->body.find("step0\""));
  EXPECT_NE(steps->body.find("show('step1',500);show('step2',1500);"), std::string::npos);
  EXPECT_EQ(steps->body.find("show('step0'"), std::string::npos) << "a block at 0 ms needs no script";

  auto never = c.Get("/never-done");
  ASSERT_TRUE(never);
  // The page references a /hang URL.
  EXPECT_NE(never->body.find("src=\"/hang"), std::string::npos);

  auto headers = c.Get("/headers", {{"x-Host", "example.test"}});
  // /headers echoes the request headers as JSON, keyed by the name as sent, here "x-Host".
  EXPECT_EQ(nlohmann::json::parse(headers->body)["x-Host"], "example.test");
}

TEST_F(SiteTest, LogsConnectionsAndRequests) {
  RawConnection conn(site_.http_port());
  ASSERT_TRUE(conn.connected());
  const int client_port = conn.local_port();
  // HTTP/1.1 keeps this first connection open after the answer; the second request asks to close
  // it, so ReceiveAll ends when the server closes.
  conn.Send("GET /bytes/10.js?q=1 HTTP/1.1\r\nHost: www.example.test\r\nx-Host: origin.example.test\r\n\r\n");
  EXPECT_FALSE(conn.ReceiveSome().empty());
  conn.Send("GET /status/404 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  conn.ReceiveAll();

  // A connection that sends nothing is logged too.
  RawConnection idle(site_.http_port());
  const int idle_port = idle.local_port();
  std::this_thread::sleep_for(milliseconds(100));

  // Flushed per line: readable while the server runs.
  const auto connections = site_.Connections();
  const auto requests = site_.Requests();
  ASSERT_GE(connections.size(), 2u);
  ASSERT_GE(requests.size(), 2u);
  const LogEntry* accepted = nullptr;
  const LogEntry* idle_entry = nullptr;
  // Entries are matched by each client's local port, known from its socket.
  for (const auto& e : connections) {
    if (e.client_port == client_port) accepted = &e;
    if (e.client_port == idle_port) idle_entry = &e;
  }
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(idle_entry);
  EXPECT_EQ(accepted->scheme, "http");
  EXPECT_EQ(accepted->server_port, site_.http_port());
  EXPECT_GT(accepted->connection, 0);
  // Connection numbers are above 0 and grow in accept order, so the later idle connection has the
  // larger number.
  EXPECT_GT(idle_entry->connection, accepted->connection);

  std::vector<LogEntry> mine;
  for (const auto& r : requests) {
    if (r.client_port == client_port) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].method, "GET");
  EXPECT_EQ(mine[0].path, "/bytes/10.js");
  EXPECT_EQ(mine[0].target, "/bytes/10.js?q=1");
  EXPECT_EQ(mine[0].host, "www.example.test");
  EXPECT_TRUE(mine[0].has_x_host);
  EXPECT_EQ(mine[0].x_host, "origin.example.test");
  EXPECT_EQ(mine[0].connection, accepted->connection);
  EXPECT_EQ(mine[1].connection, accepted->connection);  // the same kept-alive connection
  EXPECT_EQ(mine[1].host, "127.0.0.1");
  EXPECT_FALSE(mine[1].has_x_host);
  // The connection is logged before its first request, requests in order, and seq grows strictly.
  EXPECT_LE(accepted->t_us, mine[0].t_us);
  EXPECT_LE(mine[0].t_us, mine[1].t_us);
  // 1.6e9 seconds times 1e6 only rules out a zero or small count: epoch_us is a wall-clock time in
  // microseconds.
  EXPECT_GT(mine[0].epoch_us, 1600000000LL * 1000000);
  EXPECT_LT(mine[0].seq, mine[1].seq);

  // The same log over HTTP, itself not logged.
  const auto file = site_.ReadLog();
  auto res = Client().Get("/__log");
  ASSERT_TRUE(res);
  const auto log = nlohmann::json::parse(res->body);
  ASSERT_TRUE(log.is_array());
  ASSERT_GE(log.size(), file.size());
  for (size_t i = 0; i < file.size(); ++i) EXPECT_EQ(log[i].dump(), nlohmann::json::parse(file[i].line).dump());
  for (const auto& e : log) EXPECT_NE(e.value("path", ""), "/__log");
  // since=3 leaves out entries up to seq 3, so the first one returned has seq 4.
  const auto since = nlohmann::json::parse(Client().Get("/__log?since=3")->body);
  ASSERT_FALSE(since.empty());
  EXPECT_EQ(since[0]["seq"], 4);

  // HTTPS connections carry their scheme.
  httplib::SSLClient tls("127.0.0.1", site_.https_port());
  tls.enable_server_certificate_verification(false);
  ASSERT_TRUE(tls.Get("/bytes/5.txt"));
  const auto last = site_.Requests().back();
  EXPECT_EQ(last.scheme, "https");
  EXPECT_EQ(last.server_port, site_.https_port());
  EXPECT_GT(last.connection, idle_entry->connection);
}

TEST_F(SiteTest, ListensOnLoopbackOnly) {
  // The kernel's table of listening sockets: the two ports, on 127.0.0.1 only, no IPv6.
  auto listeners = [](const char* table, int port) {
    // The first line of the table is a header; each later line gives slot, local address:port in
    // hex, remote address and state, where 0A marks a listening socket.
    std::ifstream in(table);
    std::string line;
    std::vector<std::string> addresses;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // The port is hex, so 8080 appears as 1F90.
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        addresses.push_back(local.substr(0, colon));
      }
    }
    return addresses;
  };
  for (int port : {site_.http_port(), site_.https_port()}) {
    // Exactly one listener per port, at the table's hex form of 127.0.0.1.
    EXPECT_EQ(listeners("/proc/net/tcp", port), std::vector<std::string>{"0100007F"}) << port;
    EXPECT_TRUE(listeners("/proc/net/tcp6", port).empty()) << port;
    // Another loopback address reaches the machine but not the server.
    RawConnection other(port, "127.0.0.2");
    EXPECT_FALSE(other.connected());
    EXPECT_EQ(other.connect_errno(), ECONNREFUSED);
  }
}

TEST_F(SiteTest, HangingRequestBlocksNothingAndShutdownIsClean) {
  RawConnection hanging(site_.http_port());
  hanging.Send(Get("/hang", site_.http_port()));
  // Connects without sending a TLS ClientHello, leaving the handshake pending.
  RawConnection hanging_tls(site_.https_port());  // a TLS connection mid-handshake
  std::this_thread::sleep_for(milliseconds(100));

  // The server goes on serving.
  auto res = Client().Get("/delay/10/x.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  bool seen = false;
  // The /hang request is logged when it arrives, before it hangs.
  for (const auto& r : site_.Requests()) seen |= r.path == "/hang";
  EXPECT_TRUE(seen);

  // Kept so the process can still be probed after Stop.
  const pid_t pid = site_.pid();
  // 0: it ended by itself within the grace; waiting for the hanging request would have
  // got it killed.
  EXPECT_EQ(site_.Stop(), 0);
  EXPECT_FALSE(site_.running());
  // Signal 0 only tests whether the process exists; -1 means it has been reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  // The hanging request ends without a single byte of answer.
  EXPECT_EQ(hanging.ReceiveAll(), "");
  const auto log = site_.ReadLog();
  ASSERT_FALSE(log.empty());
  // The server logs "stop" as its last entry.
  EXPECT_EQ(log.back().type, "stop");
}

// With ms the hang ends and answers 200 after that time.
TEST_F(SiteTest, HangAnswersAfterItsOptionalTime) {
  auto res = Client().Get("/hang?ms=200");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The destructor must stop the server even with a hanging request open; kill then fails with
// ESRCH.
TEST(SiteHelper, LeavesNoProcessBehind) {
  pid_t pid;
  {
    TestSite site;
    pid = site.pid();
    EXPECT_EQ(kill(pid, 0), 0);
    RawConnection hanging(site.http_port());
    hanging.Send(Get("/hang", site.http_port()));
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SiteHelper, ServerDiesWithTheTestProgram) {
  // A child stands in for a test program that crashes while its site runs.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The test program adopts the orphaned server, to reap it and see it exit.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    try {
      auto* site = new TestSite();  // never destroyed
      const pid_t server = site->pid();
      (void)!write(pipe_fds[1], &server, sizeof(server));
    } catch (...) {
    }
    _exit(0);  // no destructors: the kernel's parent-death signal must do it
  }
  close(pipe_fds[1]);
  pid_t server = 0;
  // A short read means the child wrote nothing, as when TestSite threw and the catch swallowed it.
  ASSERT_EQ(read(pipe_fds[0], &server, sizeof(server)), (ssize_t)sizeof(server));
  close(pipe_fds[0]);
  int status = 0;
  // Reaping the child fires the server's parent-death SIGTERM, and the subreaper setting makes the
  // orphaned server a child of this process.
  waitpid(child, &status, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int server_status = 0;
  pid_t reaped = 0;
  // Polls up to 5 s with WNOHANG for the server to exit.
  while ((reaped = waitpid(server, &server_status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Turned off so later orphans are not adopted.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, server) << "the server outlived the program that started it";
  EXPECT_TRUE(WIFEXITED(server_status));
  EXPECT_EQ(WEXITSTATUS(server_status), 0);  // a clean exit on the parent-death SIGTERM
  // Alive also rules out a zombie left behind.
  EXPECT_FALSE(Alive(server));
}

TEST(SiteHelper, SigintStopsTheServerToo) {
  TestSite site;
  // SIGINT ends the server as SIGTERM does; running() reaps it, so Stop returns the cached status
  // 0 without signalling.
  kill(site.pid(), SIGINT);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (site.running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(site.running());
  EXPECT_EQ(site.Stop(), 0);
}

}  // namespace
}  // namespace loadprobe::test_site

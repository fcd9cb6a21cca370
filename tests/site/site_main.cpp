// loadprobe_test_site: the project's own web server for end-to-end tests of the agent.
//
//   loadprobe_test_site [--http-port N] [--https-port N] [--log FILE] [--port-file FILE]
//
// Listens on 127.0.0.1 only (HTTP and HTTPS, ports 0 = ephemeral), prints
// "http=<port> https=<port>" once both listen, logs every connection and request as JSON
// lines, and exits cleanly on SIGTERM/SIGINT. The URL scheme is in README.md next to this file.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "site_cert.h"
#include "site_content.h"
#include "site_interaction.h"
#include "test_site.h"

namespace loadprobe::test_site {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// One accepted TCP connection.
struct ConnInfo {
  long id = 0;
  int fd = -1;
  int server_port = 0;
  int client_port = 0;
};

// The connection the accept loop of this thread accepted last (set by accept() below and
// taken by ConnectionThreads::enqueue right after, on the same thread).
thread_local ConnInfo t_accepted;
// The connection this worker thread serves.
thread_local ConnInfo t_conn;
// When the request this thread handles arrived (set in the pre-routing handler).
thread_local Clock::time_point t_arrival;
// The target of the request being answered on this connection's thread.
thread_local std::string t_target;

std::int64_t EpochMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Site {
 public:
  Site() : start_(Clock::now()), last_modified_(std::time(nullptr) - 3600) {}

  ~Site() {
    if (log_file_) std::fclose(log_file_);
  }

  bool OpenLog(const std::string& path) {
    log_file_ = std::fopen(path.c_str(), "w");
    return log_file_ != nullptr;
  }

  void SetPorts(int http_port, int https_port) {
    http_port_ = http_port;
    https_port_ = https_port;
  }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  void SetCertificate(Certificate cert) { cert_ = std::move(cert); }
  const Certificate& certificate() const { return cert_; }
  std::time_t last_modified() const { return last_modified_; }

  std::string SchemeOf(int server_port) const { return server_port == https_port_ ? "https" : "http"; }

  // Adds seq, type and times to the entry, keeps it and writes it as one flushed line.
  void Log(const std::string& type, json entry, Clock::time_point when = Clock::now()) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    json line = json::object();
    line["seq"] = ++seq_;
    line["type"] = type;
    line["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(when - start_).count();
    line["epoch_us"] =
        EpochMicros() - std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - when).count();
    for (auto& [k, v] : entry.items()) line[k] = v;
    if (log_file_) {
      const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      std::fwrite(text.data(), 1, text.size(), log_file_);
      std::fflush(log_file_);
    }
    entries_.push_back(std::move(line));
  }

  json LogSince(long seq) const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    json out = json::array();
    for (const auto& e : entries_) {
      if (e["seq"].get<long>() > seq) out.push_back(e);
    }
    return out;
  }

  // Called from accept() on the accepting thread, for every accepted socket.
  void OnAccept(int fd) {
    ConnInfo info;
    info.fd = fd;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) info.server_port = ntohs(addr.sin_port);
    len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) info.client_port = ntohs(addr.sin_port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    info.id = ++next_connection_;
    {
      std::lock_guard<std::mutex> lock(live_mutex_);
      live_[info.id] = fd;
    }
    Log("connection", {{"connection", info.id},
                       {"scheme", SchemeOf(info.server_port)},
                       {"server_port", info.server_port},
                       {"client_port", info.client_port}});
    t_accepted = info;
  }

  void OnConnectionEnd(const ConnInfo& info) {
    if (info.id == 0) return;
    {
      std::lock_guard<std::mutex> lock(live_mutex_);
      live_.erase(info.id);
    }
    Log("connection_closed", {{"connection", info.id},
                              {"scheme", SchemeOf(info.server_port)},
                              {"server_port", info.server_port},
                              {"client_port", info.client_port}});
  }

  // Ends every open connection: keep-alive waits and reads return at once.
  void ShutdownLiveConnections() {
    std::lock_guard<std::mutex> lock(live_mutex_);
    for (const auto& [id, fd] : live_) ::shutdown(fd, SHUT_RDWR);
  }

  bool stopping() const { return stopping_.load(); }

  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
  }

  // Sleeps until `until`; returns false early when the server stops.
  bool SleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return !stop_cv_.wait_until(lock, until, [&] { return stopping_.load(); });
  }

 private:
  const Clock::time_point start_;
  const std::time_t last_modified_;
  int http_port_ = 0;
  int https_port_ = 0;
  Certificate cert_;

  mutable std::mutex log_mutex_;
  FILE* log_file_ = nullptr;
  long seq_ = 0;
  std::vector<json> entries_;

  std::atomic<long> next_connection_{0};
  std::mutex live_mutex_;
  std::map<long, int> live_;

  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};

Site* g_site = nullptr;

}  // namespace
}  // namespace loadprobe::test_site

// cpp-httplib accepts connections inside its library with accept(2) and offers no hook for
// them; this definition interposes on it (the executable's symbol wins over libc's) so that
// every accepted connection is numbered and logged, even one that never sends a request.
extern "C" int accept(int fd, struct sockaddr* __restrict addr, socklen_t* __restrict addr_len) {
  const int s = ::accept4(fd, addr, addr_len, SOCK_CLOEXEC);
  if (s >= 0 && loadprobe::test_site::g_site) {
    loadprobe::test_site::g_site->OnAccept(s);
  } else {
    loadprobe::test_site::t_accepted = {};
  }
  return s;
}

namespace loadprobe::test_site {
namespace {

// One thread per connection: a hanging or slow request never starves the others.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    Reap();
    ConnInfo info = t_accepted;
    t_accepted = {};
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fn = std::move(fn), info, done] {
      t_conn = info;
      fn();
      if (g_site) g_site->OnConnectionEnd(info);
      done->store(true);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back({std::move(thread), done});
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(threads_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::list<Worker> threads_;
};

// What a route produces; wrappers (/delay, /gzip, /cache) adjust it before it is sent.
struct Reply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;
  std::string prefix;  // the wrapper path consumed so far, e.g. "/delay/100"
  // A trickled body: `trickle_bytes` in chunks of `trickle_chunk`, each after `trickle_ms`.
  bool trickle = false;
  std::size_t trickle_bytes = 0;
  std::size_t trickle_chunk = 0;
  int trickle_ms = 0;
  // A trickled body that stops after this many bytes, its connection cut (no more when < 0).
  long trickle_break_at = -1;
  // A request that is never answered (or after hang_ms when >= 0).
  bool hang = false;
  long hang_ms = -1;
};

long ParamLong(const httplib::Request& req, const char* name, long fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stol(req.get_param_value(name));
  } catch (...) {
    return fallback;
  }
}

std::string Param(const httplib::Request& req, const char* name, const std::string& fallback = "") {
  return req.has_param(name) ? req.get_param_value(name) : fallback;
}

std::string QueryOf(const httplib::Request& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q);
}

// The extension or content type a request asks for: ?type=, else the path's extension.
std::string TypeFor(const httplib::Request& req, const std::string& path, const std::string& fallback) {
  if (req.has_param("type")) return req.get_param_value("type");
  const std::string ext = ExtensionOf(path);
  return ext.empty() ? fallback : ext;
}

// An extension for BodyOfSize when `type` is a full content type.
std::string ExtensionForType(const std::string& type) {
  if (type.find('/') == std::string::npos) return type;
  if (type.find("html") != std::string::npos) return "html";
  if (type.find("javascript") != std::string::npos) return "js";
  if (type.find("css") != std::string::npos) return "css";
  if (type.find("json") != std::string::npos) return "json";
  if (type.find("png") != std::string::npos) return "png";
  if (type.find("gif") != std::string::npos) return "gif";
  return "txt";
}

std::string Fnv1aHex(std::string_view data) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

bool EtagMatches(const std::string& if_none_match, const std::string& etag) {
  if (if_none_match.find('*') != std::string::npos) return true;
  std::size_t pos = 0;
  while (pos <= if_none_match.size()) {
    auto comma = if_none_match.find(',', pos);
    if (comma == std::string::npos) comma = if_none_match.size();
    std::string tag = if_none_match.substr(pos, comma - pos);
    tag.erase(0, tag.find_first_not_of(" \t"));
    tag.erase(tag.find_last_not_of(" \t") + 1);
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    if (tag == etag) return true;
    pos = comma + 1;
  }
  return false;
}

void Generic(const httplib::Request& req, const std::string& path, Reply& r) {
  const std::string type = TypeFor(req, path, "html");
  r.content_type = ContentTypeFor(type);
  const std::string ext = ExtensionForType(type);
  if (req.has_param("bytes")) {
    r.body = BodyOfSize(ext, static_cast<std::size_t>(std::max(0L, ParamLong(req, "bytes", 0))));
  } else {
    r.body = DefaultBody(ext, path.empty() ? "loadprobe test site" : path);
  }
}

std::string HomePage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>loadprobe test site</title>\n"
         "<link rel=\"icon\" href=\"/favicon.ico\"></head>\n"
         "<body><h1>loadprobe test site</h1>\n"
         "<p>A plain page with an image and a script.</p>\n"
         "<img src=\"/png/64x64/home.png\" width=\"64\" height=\"64\" alt=\"square\">\n"
         "<script src=\"/file/home.js\"></script>\n"
         "</body></html>\n";
}

// Behind Basic authentication: the page's image is behind it too. Its URL names the host
// without the page's credentials, which the browser keeps off sub-resources.
std::string BasicAuthPage(const std::string& host) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signed in</title></head>\n"
         "<body><h1>Signed in</h1>\n"
         "<img src=\"//" +
         host +
         "/basic-auth/inside.png\" width=\"8\" height=\"8\" alt=\"inside\">\n"
         "</body></html>\n";
}

std::string GeneratedPage(const httplib::Request& req) {
  const long images = std::clamp(ParamLong(req, "images", 0), 0L, 10000L);
  const long scripts = std::clamp(ParamLong(req, "scripts", 0), 0L, 10000L);
  const long css = std::clamp(ParamLong(req, "css", 0), 0L, 10000L);
  const long delay = std::max(0L, ParamLong(req, "delay", 0));
  const long script_bytes = std::max(0L, ParamLong(req, "script_bytes", 1000));
  const long css_bytes = std::max(0L, ParamLong(req, "css_bytes", 1000));
  const std::string img = Param(req, "img", "32x32");
  const long img_bytes = std::max(0L, ParamLong(req, "img_bytes", 0));
  const std::string title = Param(req, "title", "Generated page");
  const std::string origin = Param(req, "origin", "");
  const bool async = Param(req, "async") == "1";

  std::string prefix = origin;
  if (delay > 0) prefix += "/delay/" + std::to_string(delay);
  if (req.has_param("cache")) prefix += "/cache/" + std::to_string(std::max(0L, ParamLong(req, "cache", 0)));
  if (Param(req, "gzip") == "1") prefix += "/gzip";
  const std::string query = req.has_param("v") ? "?v=" + httplib::detail::encode_query_param(Param(req, "v")) : "";

  int w = 32, h = 32;
  std::sscanf(img.c_str(), "%dx%d", &w, &h);
  w = std::clamp(w, 1, 4096);
  h = std::clamp(h, 1, 4096);

  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) + "</title>\n";
  for (long i = 0; i < css; ++i) {
    html += "<link rel=\"stylesheet\" href=\"" + prefix + "/bytes/" + std::to_string(css_bytes) + "/c" +
            std::to_string(i) + ".css" + query + "\">\n";
  }
  html += "</head><body><h1>" + HtmlEscape(title) + "</h1>\n";
  for (long i = 0; i < images; ++i) {
    const unsigned color = static_cast<unsigned>((i * 2654435761UL) & 0xffffff);
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%06x", color);
    // A PNG of exactly img_bytes bytes when asked for, else a solid one of the size.
    const std::string src =
        img_bytes > 0 ? prefix + "/bytes/" + std::to_string(img_bytes) + "/i" + std::to_string(i) + ".png" + query
                      : prefix + "/png/" + std::to_string(w) + "x" + std::to_string(h) + "/i" + std::to_string(i) +
                            ".png" + (query.empty() ? "?" : query + "&") + "color=" + hex;
    html +=
        "<img src=\"" + src + "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" alt=\"\">\n";
  }
  for (long i = 0; i < scripts; ++i) {
    html += std::string("<script") + (async ? " async" : "") + " src=\"" + prefix + "/bytes/" +
            std::to_string(script_bytes) + "/s" + std::to_string(i) + ".js" + query + "\"></script>\n";
  }
  // The browser's own load time, sent back after the load event for the log to keep.
  if (Param(req, "self_report") == "1") {
    html +=
        "<script>addEventListener('load',function(){setTimeout(function(){"
        "var n=performance.getEntriesByType('navigation')[0];"
        "new Image().src='/status/204?self_load_ms='+Math.round(n.loadEventStart);},0);});</script>\n";
  }
  // An image requested a while after the load event: seen only when the page's end waits
  // for the network to be quiet.
  if (req.has_param("after_load")) {
    const std::string ms = std::to_string(std::max(0L, ParamLong(req, "after_load", 0)));
    html +=
        "<script>addEventListener('load',function(){setTimeout(function(){"
        "var i=new Image();i.src='/png/8x8/after-load.png?ms=" +
        ms + "';document.body.appendChild(i);}," + ms + ");});</script>\n";
  }
  html += "</body></html>\n";
  const long page_bytes = ParamLong(req, "page_bytes", 0);
  if (page_bytes > static_cast<long>(html.size()) + 7) {
    html += "<!--" + Filler(static_cast<std::size_t>(page_bytes) - html.size() - 7) + "-->\n";
  }
  return html;
}

std::string LatePaintPage(long ms) {
  const std::string t = std::to_string(ms);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Late paint " + t +
         " ms</title>\n"
         "<style>html,body{margin:0;background:#fff}#content{display:none}"
         "#block{width:100%;height:400px;background:#c03030}</style></head>\n"
         "<body><div id=\"content\"><h1>Painted after " +
         t +
         " ms</h1><div id=\"block\"></div></div>\n"
         "<script>setTimeout(function(){document.getElementById('content').style.display='block';}," +
         t + ");</script>\n</body></html>\n";
}

// A white page on which large blocks appear one by one, each `ms` after the page's
// navigation started (0: in the page from the start, with no script). Each block is 30 % of
// the viewport high and the whole width, so each adds the same share of the final picture;
// as one appears, the page asks for /png/1x1/shown-<n>.png, so its request tells when.
std::string PaintStepsPage(const std::vector<long>& steps) {
  static const char* const kColors[] = {"#c03030", "#3050c0", "#30a040", "#c0a030"};
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Paint steps</title>\n"
      "<style>html,body{margin:0;background:#fff;overflow:hidden}"
      "div{width:100%;height:30vh}</style></head>\n<body>\n";
  std::string script;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string id = "step" + std::to_string(i);
    const std::string color = kColors[i % (sizeof(kColors) / sizeof(kColors[0]))];
    // The text makes each block contentful, as the browser's paint timing counts it.
    html += "<div id=\"" + id + "\" style=\"background:" + color + (steps[i] > 0 ? ";visibility:hidden" : "") +
            "\"><h2 style=\"margin:0;color:#fff\">Block " + std::to_string(i + 1) + "</h2></div>\n";
    if (steps[i] > 0) script += "show('" + id + "'," + std::to_string(steps[i]) + ");";
  }
  if (!script.empty()) {
    html +=
        "<script>function show(id,ms){setTimeout(function(){"
        "document.getElementById(id).style.visibility='visible';"
        "new Image().src='/png/1x1/shown-'+id+'.png';},Math.max(0,ms-performance.now()));}" +
        script + "</script>\n";
  }
  return html + "</body></html>\n";
}

// A page whose own script is done `ms` after load: it fetches /file/late.txt, then tells
// loadprobe through the function loadprobe gives every page.
std::string ScriptDonePage(long ms) {
  const std::string t = std::to_string(ms);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Script done after " + t +
         " ms</title></head>\n"
         "<body><h1>Script done after " +
         t +
         " ms</h1>\n"
         "<script>addEventListener('load',function(){setTimeout(function(){fetch('/file/late.txt').then(function(){"
         "if(window.loadprobeScriptDone)loadprobeScriptDone();});}," +
         t + ");});</script>\n</body></html>\n";
}

// A page that opens a JavaScript dialog of `type` while it loads, then asks for
// /png/8x8/answer.png?<type>=<the dialog's answer>.
std::string DialogPage(const std::string& type) {
  const std::string open = type == "alert"     ? "alert('dialog text 7316')"
                           : type == "confirm" ? "confirm('dialog text 7316')"
                                               : "prompt('dialog text 7316', 'default 7316')";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Dialog " + type +
         "</title></head>\n"
         "<body><h1>Dialog " +
         type +
         "</h1>\n"
         "<script>var answer=" +
         open +
         ";"
         "var i=new Image();i.src='/png/8x8/answer.png?" +
         type +
         "='+encodeURIComponent(String(answer));"
         "document.body.appendChild(i);</script>\n</body></html>\n";
}

// A page that plays a tone through Web Audio and through an audio element, each at volume
// 0.3, and reports what it reads back: /status/204?audio=<context state>&gain=..&volume=..
// Its load ends `ms` later (an image of /delay/<ms>/), so that it plays that long.
std::string AudioPage(long ms) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Audio</title></head>\n"
         "<body><h1>Audio</h1>\n"
         "<audio id=\"tone\" src=\"/tone.wav\" loop></audio>\n"
         "<script>var context=new AudioContext();var oscillator=context.createOscillator();"
         "var gain=context.createGain();gain.gain.value=0.3;oscillator.connect(gain).connect(context.destination);"
         "oscillator.start();var tone=document.getElementById('tone');tone.volume=0.3;"
         "Promise.all([context.resume(),tone.play()]).then(function(){"
         "var i=new Image();i.src='/status/204?audio='+context.state+'&gain='+gain.gain.value.toFixed(2)+"
         "'&volume='+tone.volume.toFixed(2);document.body.appendChild(i);});</script>\n"
         "<img src=\"/delay/" +
         std::to_string(ms) + "/png/8x8/end.png\" alt=\"\">\n</body></html>\n";
}

// Two downloads: a small one at once, and a larger one trickled over two seconds, which
// therefore ends last.
std::string TwoDownloadsPage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Two downloads</title></head>\n"
         "<body><h1>Two downloads</h1>\n"
         "<iframe src=\"/download/1000/first.bin\"></iframe>\n"
         "<iframe src=\"/download/3000/second.bin?ms=2000\"></iframe>\n</body></html>\n";
}

// A page with content of every kind: two scripts, three images, a frame, two links to
// one address (one with a fragment), a "javascript:" link, a missing image, two user
// timing marks and an element that its own script adds. The images come from a script
// after the two scripts, so that the page and its scripts are its first three requests.
std::string ContentPage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Content</title>\n"
         "<script src=\"/file/one.js\"></script>\n<script src=\"/file/two.js\"></script></head>\n"
         "<body><h1>Content</h1>\n"
         "<a href=\"/file/linked.html#part\">linked</a> <a href=\"/file/linked.html\">linked again</a>\n"
         "<a href=\"javascript:void(0)\">script link</a>\n"
         "<script>performance.mark('content-first');"
         "['/png/8x8/one.png','/png/8x8/two.png','/png/8x8/three.png','/missing.png'].forEach(function(src){"
         "var i=new Image();i.src=src;document.body.appendChild(i);});"
         "var p=document.createElement('p');p.id='added';p.textContent='added by the page script';"
         "document.body.appendChild(p);performance.mark('content-second');</script>\n"
         "<iframe src=\"/content/frame\"></iframe>\n</body></html>\n";
}

std::string ContentFramePage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Frame</title></head>\n"
         "<body><a href=\"/file/framed.html\">framed</a></body></html>\n";
}

// A page that has the browser pre-connect to `origin` and asks for an image there `ms`
// later, on the connection made for it; its load waits for one more image of its own.
std::string PreconnectPage(const std::string& origin, long ms) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Preconnect</title>\n"
         "<link rel=\"preconnect\" href=\"" +
         origin +
         "\"></head>\n"
         "<body><h1>Preconnect</h1>\n<img src=\"/png/8x8/local.png\" alt=\"\">\n"
         "<img src=\"/delay/" +
         std::to_string(ms + 1000) +
         "/png/8x8/hold.png\" alt=\"\">\n"
         "<script>setTimeout(function () {\n"
         "  var image = document.createElement('img');\n"
         "  image.src = '" +
         origin +
         "/png/8x8/preconnected.png';\n"
         "  document.body.appendChild(image);\n"
         "}, " +
         std::to_string(ms) + ");</script>\n</body></html>\n";
}

// A page whose worker fills `mb` MB, holds them `hold_ms` once filled, then is ended (its
// memory goes with it). Until a second after that the page asks for a small image every
// 400 ms, so that a measurement that ends on a quiet network lasts as long as filling takes.
std::string MemoryPage(long mb, long hold_ms) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Memory</title></head>\n"
         "<body><h1>Memory</h1>\n<script>\n"
         "var ticks = 0;\n"
         "var ticking = setInterval(function () { new Image().src = '/png/1x1/tick.png?n=' + (++ticks); }, 400);\n"
         "var code = 'var kept = []; for (var i = 0; i < " +
         std::to_string(mb) +
         "; ++i) {"
         " kept.push(new Uint8Array(1048576).fill(1 + i % 250)); } postMessage(kept.length);';\n"
         "var worker = new Worker(URL.createObjectURL(new Blob([code])));\n"
         "worker.onmessage = function () {\n"
         "  setTimeout(function () {\n"
         "    worker.terminate();\n"
         "    worker = null;\n"
         "    setTimeout(function () { clearInterval(ticking); new Image().src = '/png/1x1/freed.png'; }, 1000);\n"
         "  }, " +
         std::to_string(hold_ms) +
         ");\n"
         "};\n</script>\n</body></html>\n";
}

std::string NeverDonePage() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Never done</title></head>\n"
         "<body><h1>This page never finishes loading</h1>\n"
         "<img src=\"/hang?from=never-done\" alt=\"\">\n</body></html>\n";
}

// Small pages whose whole content sits in the top left corner of the window.
std::string TinyPage() { return "<!DOCTYPE html>\n<html><head><title>Tiny</title></head><body>Hi</body></html>\n"; }

std::string SmallFormPage() {
  return "<!DOCTYPE html>\n<html><head><title>Small form</title></head><body>"
         "<form action=\"/status/204\"><input name=\"q\"><button>Go</button></form></body></html>\n";
}

// A white page that never finishes loading and never paints anything of its own.
std::string BlankNeverDonePage() {
  return "<!DOCTYPE html>\n<html><head><title>Blank</title></head>\n"
         "<body><img src=\"/hang?from=blank-never-done\" alt=\"\" style=\"visibility:hidden\"></body></html>\n";
}

json HeadersJson(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    if (headers.contains(k)) {
      headers[k] = headers[k].get<std::string>() + ", " + v;
    } else {
      headers[k] = v;
    }
  }
  return headers;
}

bool Dispatch(const httplib::Request& req, const std::string& path, Reply& r);

// Serves `rest` as a route when it is one, else as a generic body of its extension.
void DispatchInner(const httplib::Request& req, const std::string& rest, Reply& r) {
  if (rest.empty() || !Dispatch(req, rest, r)) Generic(req, rest, r);
}

bool Dispatch(const httplib::Request& req, const std::string& path, Reply& r) {
  static const std::regex kDelay(R"(/delay/(\d+)(/.*)?)");
  static const std::regex kGzip(R"(/gzip(/.*)?)");
  static const std::regex kCache(R"(/cache/(\d+)(/.*)?)");
  static const std::regex kBytes(R"(/bytes/(\d+)(\.[A-Za-z0-9]+)?(/.*)?)");
  static const std::regex kFile(R"(/file(/.*)?)");
  static const std::regex kPng(R"(/png/(\d+)x(\d+)(/.*)?)");
  static const std::regex kRedirect(R"(/redirect/(\d+)(/.*)?)");
  static const std::regex kStatus(R"(/status/(\d{3})(/.*)?)");
  static const std::regex kTrickle(R"(/trickle/(\d+)/(\d+)(/.*)?)");
  static const std::regex kDownload(R"(/download/(\d+)(/([^/]+))?)");
  static const std::regex kLatePaint(R"(/late-paint/(\d+)(/.*)?)");
  static const std::regex kScriptDone(R"(/script-done/(\d+))");
  static const std::regex kPaintSteps(R"(/paint-steps/(\d{1,6}(,\d{1,6}){0,7}))");
  static const std::regex kDialog(R"(/dialog/(alert|confirm|prompt))");
  std::smatch m;

  if (path == "/" || path == "/index.html") {
    r.body = HomePage();
    return true;
  }
  if (path == "/favicon.ico") {
    r.content_type = "image/png";
    r.body = MakePng(16, 16, 0x3366cc);
    return true;
  }
  if (std::regex_match(path, m, kDelay)) {
    const long ms = std::stol(m[1].str().substr(0, 9));
    r.delay_ms += static_cast<int>(ms);
    r.prefix += "/delay/" + m[1].str();
    DispatchInner(req, m[2].str(), r);
    return true;
  }
  if (std::regex_match(path, m, kGzip)) {
    r.prefix += "/gzip";
    const std::string rest = m[1].str();
    if (rest.empty() || !Dispatch(req, rest, r)) {
      Generic(req, rest, r);
      if (!req.has_param("bytes")) r.body = BodyOfSize(ExtensionForType(TypeFor(req, rest, "html")), 10000);
    }
    if (!r.trickle && !r.hang) {
      r.headers.emplace_back("X-Uncompressed-Length", std::to_string(r.body.size()));
      r.body = Gzip(r.body);
      r.headers.emplace_back("Content-Encoding", "gzip");
      r.headers.emplace_back("Vary", "Accept-Encoding");
    }
    return true;
  }
  if (std::regex_match(path, m, kCache)) {
    const std::string seconds = std::to_string(std::stol(m[1].str().substr(0, 9)));
    r.prefix += "/cache/" + seconds;
    DispatchInner(req, m[2].str(), r);
    const std::string etag = "\"" + Fnv1aHex(r.content_type + "\n" + r.body) + "\"";
    const std::string last_modified = HttpDate(g_site->last_modified());
    r.headers.emplace_back("Cache-Control", "max-age=" + seconds);
    r.headers.emplace_back("ETag", etag);
    r.headers.emplace_back("Last-Modified", last_modified);
    bool not_modified = false;
    if (req.has_header("If-None-Match")) {
      not_modified = EtagMatches(req.get_header_value("If-None-Match"), etag);
    } else if (req.has_header("If-Modified-Since")) {
      not_modified = req.get_header_value("If-Modified-Since") == last_modified;
    }
    if (not_modified && r.status == 200) {
      r.status = 304;
      r.body.clear();
      r.trickle = false;
    }
    return true;
  }
  if (std::regex_match(path, m, kBytes)) {
    const std::size_t n = std::stoul(m[1].str().substr(0, 10));
    std::string type = req.has_param("type") ? req.get_param_value("type") : "";
    if (type.empty() && m[2].matched) type = m[2].str().substr(1);
    if (type.empty()) type = ExtensionOf(m[3].str());
    if (type.empty()) type = "application/octet-stream";
    r.content_type = ContentTypeFor(type);
    r.body = BodyOfSize(ExtensionForType(type), n);
    return true;
  }
  if (std::regex_match(path, m, kFile)) {
    Generic(req, m[1].str(), r);
    return true;
  }
  if (std::regex_match(path, m, kPng)) {
    const int w = static_cast<int>(std::clamp(std::stol(m[1].str().substr(0, 6)), 1L, 4096L));
    const int h = static_cast<int>(std::clamp(std::stol(m[2].str().substr(0, 6)), 1L, 4096L));
    r.content_type = "image/png";
    r.body = MakePng(w, h, ParseColor(Param(req, "color"), 0x3366cc));
    return true;
  }
  if (std::regex_match(path, m, kRedirect)) {
    const long n = std::stol(m[1].str().substr(0, 6));
    if (n == 0) {
      r.body = DefaultBody("html", "Redirect chain done");
      return true;
    }
    long status = ParamLong(req, "status", 302);
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) status = 302;
    r.status = static_cast<int>(status);
    const std::string location =
        n == 1 ? Param(req, "to", "/") : r.prefix + "/redirect/" + std::to_string(n - 1) + m[2].str() + QueryOf(req);
    r.headers.emplace_back("Location", location);
    r.body = DefaultBody("html", "Redirecting to " + location);
    return true;
  }
  if (path == "/redirect-to") {
    if (!req.has_param("url")) {
      r.status = 400;
      r.body = DefaultBody("html", "redirect-to needs ?url=");
      return true;
    }
    long status = ParamLong(req, "status", 302);
    if (status < 300 || status > 399) status = 302;
    r.status = static_cast<int>(status);
    r.headers.emplace_back("Location", req.get_param_value("url"));
    r.body = DefaultBody("html", "Redirecting");
    return true;
  }
  if (std::regex_match(path, m, kStatus)) {
    const int code = std::stoi(m[1].str());
    if (code < 200 || code > 599) {
      r.status = 400;
      r.body = DefaultBody("html", "Unsupported status");
      return true;
    }
    r.status = code;
    if (req.has_param("location")) r.headers.emplace_back("Location", req.get_param_value("location"));
    if (code != 204 && code != 304) r.body = DefaultBody("html", "Status " + m[1].str());
    return true;
  }
  if (path == "/cookie/set") {
    std::string listing;
    for (const auto& [k, v] : req.params) {
      r.headers.emplace_back("Set-Cookie", k + "=" + v + "; Path=/");
      listing += k + "=" + v + " ";
    }
    r.body = DefaultBody("html", "Cookies set: " + listing);
    return true;
  }
  if (path == "/cookie/delete") {
    for (const auto& [k, v] : req.params) {
      r.headers.emplace_back("Set-Cookie", k + "=; Max-Age=0; Path=/");
    }
    r.body = DefaultBody("html", "Cookies deleted");
    return true;
  }
  if (path == "/cookie/get") {
    r.content_type = "application/json";
    r.body = json{{"cookie", req.get_header_value("Cookie")}}.dump() + "\n";
    return true;
  }
  if (path == "/headers") {
    r.content_type = "application/json";
    r.body = HeadersJson(req).dump(2) + "\n";
    return true;
  }
  if (std::regex_match(path, m, kTrickle)) {
    r.trickle = true;
    r.trickle_bytes = std::stoul(m[1].str().substr(0, 10));
    r.trickle_ms = static_cast<int>(std::stol(m[2].str().substr(0, 7)));
    const long chunk = ParamLong(req, "chunk", 0);
    r.trickle_chunk =
        chunk > 0 ? static_cast<std::size_t>(chunk) : std::max<std::size_t>(1, (r.trickle_bytes + 9) / 10);
    r.content_type = ContentTypeFor(TypeFor(req, m[3].str(), "txt"));
    return true;
  }
  if (path == "/hang") {
    r.hang = true;
    r.hang_ms = ParamLong(req, "ms", -1);
    r.body = DefaultBody("html", "Hung request answered");
    return true;
  }
  if (std::regex_match(path, m, kDownload)) {
    const std::size_t n = std::stoul(m[1].str().substr(0, 10));
    const std::string name = m[3].matched ? m[3].str() : "download-" + m[1].str() + ".bin";
    r.content_type = "application/octet-stream";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    const long ms = ParamLong(req, "ms", 0);
    const long breakAt = ParamLong(req, "break_at", -1);
    if (ms > 0 || breakAt >= 0) {
      r.trickle = true;
      r.trickle_bytes = n;
      r.trickle_chunk = std::max<std::size_t>(1, (n + 9) / 10);
      r.trickle_ms = static_cast<int>(std::clamp(ms, 0L, 600000L) / 10);
      r.trickle_break_at = breakAt;
    } else {
      r.body = Filler(n);
    }
    return true;
  }
  if (std::regex_match(path, m, kLatePaint)) {
    r.body = LatePaintPage(std::stol(m[1].str().substr(0, 9)));
    return true;
  }
  if (std::regex_match(path, m, kPaintSteps)) {
    std::vector<long> steps;
    std::stringstream list(m[1].str());
    for (std::string step; std::getline(list, step, ',');) steps.push_back(std::stol(step));
    r.body = PaintStepsPage(steps);
    return true;
  }
  if (std::regex_match(path, m, kScriptDone)) {
    r.body = ScriptDonePage(std::stol(m[1].str().substr(0, 9)));
    return true;
  }
  if (std::regex_match(path, m, kDialog)) {
    r.body = DialogPage(m[1].str());
    return true;
  }
  if (path == "/audio") {
    r.body = AudioPage(std::clamp(ParamLong(req, "ms", 4000), 0L, 600000L));
    return true;
  }
  if (path == "/tone.wav") {
    r.content_type = "audio/wav";
    r.body = ToneWav();
    return true;
  }
  if (path == "/two-downloads") {
    r.body = TwoDownloadsPage();
    return true;
  }
  if (path == "/basic-auth" || path == "/basic-auth/inside.png") {
    // One user and password; any other request gets the challenge. Signed in, the page
    // sets a session cookie its scripts cannot read, and one they can.
    const auto expected = httplib::make_basic_authentication_header(kBasicAuthUser, kBasicAuthPassword);
    if (req.get_header_value("Authorization") != expected.second) {
      r.status = 401;
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"loadprobe test site\"");
      r.body = DefaultBody("html", "Sign in first");
      return true;
    }
    if (path != "/basic-auth") {
      r.content_type = "image/png";
      r.body = MakePng(8, 8, 0x336699);
      return true;
    }
    r.headers.emplace_back("Set-Cookie", std::string("auth_session=") + kBasicAuthSession + "; Path=/; HttpOnly");
    r.headers.emplace_back("Set-Cookie", std::string("auth_theme=") + kBasicAuthTheme + "; Path=/");
    r.body = BasicAuthPage(req.get_header_value("Host"));
    return true;
  }
  if (path == "/content") {
    r.headers.emplace_back("Set-Cookie", "content_cookie=7316; Path=/");
    r.body = ContentPage();
    return true;
  }
  if (path == "/content/frame") {
    r.body = ContentFramePage();
    return true;
  }
  if (path == "/never-done") {
    r.body = NeverDonePage();
    return true;
  }
  if (path == "/blank-never-done") {
    r.body = BlankNeverDonePage();
    return true;
  }
  if (path == "/tiny") {
    r.body = TinyPage();
    return true;
  }
  if (path == "/small-form") {
    r.body = SmallFormPage();
    return true;
  }
  if (path == "/preconnect") {
    // Only a scheme and an authority go into the page's markup and script.
    static const std::regex kOrigin(R"(https?://[A-Za-z0-9.:\[\]-]+)");
    const std::string origin = Param(req, "origin");
    if (!std::regex_match(origin, kOrigin)) {
      r.status = 400;
      r.body = "origin must be http://host:port\n";
      return true;
    }
    r.body = PreconnectPage(origin, std::clamp(ParamLong(req, "ms", 500), 0L, 60000L));
    return true;
  }
  if (path == "/memory") {
    r.body = MemoryPage(std::clamp(ParamLong(req, "mb", 200), 0L, 2048L),
                        std::clamp(ParamLong(req, "hold_ms", 2000), 0L, 60000L));
    return true;
  }
  if (path == "/page") {
    r.delay_ms += static_cast<int>(std::max(0L, ParamLong(req, "page_delay", 0)));
    r.body = GeneratedPage(req);
    return true;
  }
  if (InteractionPage(
          path, [&req](const char* name) { return Param(req, name); }, r.body))
    return true;
  return false;
}

// Keeps the request open until the server stops, the client goes away or hang_ms passes.
// Returns true when it timed out (then the request is answered).
bool Hang(long hang_ms) {
  const auto deadline = hang_ms >= 0 ? t_arrival + std::chrono::milliseconds(hang_ms) : Clock::time_point::max();
  while (!g_site->stopping()) {
    if (Clock::now() >= deadline) return true;
    if (t_conn.fd >= 0) {
      pollfd p{t_conn.fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    }
    g_site->SleepUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  return false;
}

void Send(httplib::Response& res, Reply r) {
  if (r.delay_ms > 0) g_site->SleepUntil(t_arrival + std::chrono::milliseconds(r.delay_ms));
  if (r.hang && !Hang(r.hang_ms)) {
    // Never answer: end the connection under the library, whose response write then fails.
    if (t_conn.fd >= 0) ::shutdown(t_conn.fd, SHUT_RDWR);
    res.status = 503;
    return;
  }
  res.status = r.status;
  res.set_header("Server", "loadprobe-test-site");
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (r.trickle) {
    auto bytes = r.trickle_bytes;
    auto chunk = r.trickle_chunk;
    auto pause = std::chrono::milliseconds(r.trickle_ms);
    auto body = std::make_shared<std::string>(Filler(bytes));
    const long breakAt = r.trickle_break_at;
    const std::string target = t_target;
    res.set_content_provider(
        bytes, r.content_type,
        [body, chunk, pause, breakAt, target](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (!g_site->SleepUntil(Clock::now() + pause)) return false;
          if (breakAt >= 0 && offset >= static_cast<std::size_t>(breakAt)) {
            // Broken off: the client sees the connection end before the announced length.
            if (t_conn.fd >= 0) ::shutdown(t_conn.fd, SHUT_RDWR);
            g_site->Log("body_broken", {{"target", target}, {"bytes", offset}});
            return false;
          }
          std::size_t n = std::min(chunk, length);
          if (breakAt >= 0) n = std::min(n, static_cast<std::size_t>(breakAt) - offset);
          if (!sink.write(body->data() + offset, n)) return false;
          if (offset + n == body->size()) g_site->Log("body_sent", {{"target", target}});
          return true;
        });
    return;
  }
  if (r.status == 204 || r.status == 304 || r.body.empty()) {
    if (r.status != 204 && r.status != 304) res.set_header("Content-Type", r.content_type);
    return;
  }
  // A known-length provider: sent byte for byte, never re-compressed by the library.
  auto body = std::make_shared<std::string>(std::move(r.body));
  res.set_content_provider(body->size(), r.content_type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

void LogRequest(const httplib::Request& req) {
  const int server_port = req.local_port > 0 ? req.local_port : t_conn.server_port;
  json e = {{"connection", t_conn.id},
            {"scheme", g_site->SchemeOf(server_port)},
            {"server_port", server_port},
            {"client_port", req.remote_port > 0 ? req.remote_port : t_conn.client_port},
            {"method", req.method},
            {"target", req.target},
            {"path", req.path},
            {"version", req.version},
            {"host", req.get_header_value("Host")}};
  if (req.has_header("x-Host")) e["x_host"] = req.get_header_value("x-Host");
  e["headers"] = HeadersJson(req);
  g_site->Log("request", std::move(e), t_arrival);
}

// What a form sent: its fields as sent, and each file with its name and exact bytes.
void LogPosted(const httplib::Request& req) {
  json files = json::object();
  for (const auto& [field, file] : req.files) {
    files[field] = {{"filename", file.filename}, {"content_type", file.content_type}, {"hex", HexOf(file.content)}};
  }
  json e = {{"target", req.target}, {"content_type", req.get_header_value("Content-Type")}, {"files", files}};
  if (req.files.empty()) e["body"] = req.body;
  g_site->Log("posted", std::move(e));
}

void Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/__log") {
    res.set_content(g_site->LogSince(ParamLong(req, "since", 0)).dump() + "\n", "application/json");
    return;
  }
  if (req.path == "/__info") {
    const auto& cert = g_site->certificate();
    json info = {{"http_port", g_site->http_port()},   {"https_port", g_site->https_port()},
                 {"pid", static_cast<long>(getpid())}, {"cert_file", cert.cert_file},
                 {"key_file", cert.key_file},          {"spki_sha256", cert.spki_sha256}};
    res.set_content(info.dump() + "\n", "application/json");
    return;
  }
  if (req.method == "POST") LogPosted(req);
  Reply r;
  if (!Dispatch(req, req.path, r)) {
    r = Reply{};
    r.status = 404;
    r.body = DefaultBody("html", "Not found: " + req.path);
  }
  Send(res, std::move(r));
}

// The listening socket of each server, as the socket-options callback saw it.
int g_listen_fd[2] = {-1, -1};

void Configure(httplib::Server& server, int& listen_fd) {
  server.new_task_queue = [] { return new ConnectionThreads(); };
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(30);
  server.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a
  // second server share a port given with --http-port/--https-port.
  server.set_socket_options([&listen_fd](int sock) {
    listen_fd = sock;
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    t_arrival = Clock::now();
    t_target = req.target;
    if (req.path != "/__log" && req.path != "/__info") LogRequest(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content("test site error: " + what + "\n", "text/plain");
  });
  for (auto method : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put, &httplib::Server::Patch,
                      &httplib::Server::Delete}) {
    (server.*method)(".*", Handle);
  }
  server.Options(".*", Handle);
}

int Bind(httplib::Server& server, const std::string& address, int port, const int& listen_fd) {
  const int bound = port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
  // The library listens with a backlog of 5: a browser opening its connections at once, or a
  // page of 100 requests, would see dropped SYNs and retransmits. Listening again on the same
  // socket only raises the backlog.
  if (bound > 0 && listen_fd >= 0) ::listen(listen_fd, 1024);
  return bound;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void Usage(std::ostream& out) {
  out << "usage: loadprobe_test_site [--http-port N] [--https-port N] [--log FILE] [--port-file FILE]"
         " [--address 127.x.y.z]\n"
         "Serves the loadprobe test site on 127.0.0.1 (or the loopback address given); prints\n"
         "\"http=<port> https=<port>\" once listening.\n";
}

// A dotted address of the loopback network 127.0.0.0/8: the site never listens elsewhere.
bool IsLoopbackAddress(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

struct Args {
  std::string address = "127.0.0.1";
  int http_port = 0;
  int https_port = 0;
  std::string log_file;
  std::string port_file;
};

bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    const auto eq = a.find('=');
    const bool has_inline = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (has_inline) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto next = [&](std::string& out) {
      if (has_inline) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto port = [&](int& out) {
      std::string v;
      if (!next(v)) return false;
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 0 || p > 65535) return false;
      out = static_cast<int>(p);
      return true;
    };
    if (a == "--help" || a == "-h") {
      Usage(std::cout);
      std::exit(0);
    } else if (a == "--http-port") {
      if (!port(args.http_port)) return false;
    } else if (a == "--https-port") {
      if (!port(args.https_port)) return false;
    } else if (a == "--log") {
      if (!next(args.log_file)) return false;
    } else if (a == "--port-file") {
      if (!next(args.port_file)) return false;
    } else if (a == "--address") {
      if (!next(args.address) || !IsLoopbackAddress(args.address)) return false;
    } else {
      return false;
    }
  }
  return true;
}

int Run(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    Usage(std::cerr);
    return 2;
  }

  // Signals: SIGPIPE ignored; SIGTERM/SIGINT/SIGHUP blocked in every thread and taken here.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGTERM, SIG_DFL);  // an ignored disposition inherited from the parent would drop them
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);

  const char* tmp_root = std::getenv("TMPDIR");
  std::string folder_template = std::string(tmp_root && *tmp_root ? tmp_root : "/tmp") + "/loadprobe-test-site-XXXXXX";
  if (!mkdtemp(folder_template.data())) {
    std::perror("loadprobe_test_site: mkdtemp");
    return 1;
  }
  const std::string folder = folder_template;
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_folder{folder};

  Site site;
  if (!args.log_file.empty() && !site.OpenLog(args.log_file)) {
    std::cerr << "loadprobe_test_site: cannot write the log " << args.log_file << "\n";
    return 1;
  }
  try {
    site.SetCertificate(MakeSelfSignedCertificate(folder));
  } catch (const std::exception& e) {
    std::cerr << "loadprobe_test_site: " << e.what() << "\n";
    return 1;
  }
  g_site = &site;

  httplib::Server http;
  httplib::SSLServer https(site.certificate().cert_file.c_str(), site.certificate().key_file.c_str());
  if (!https.is_valid()) {
    std::cerr << "loadprobe_test_site: the HTTPS server did not take the certificate\n";
    return 1;
  }
  Configure(http, g_listen_fd[0]);
  Configure(https, g_listen_fd[1]);
  const int http_port = Bind(http, args.address, args.http_port, g_listen_fd[0]);
  const int https_port = Bind(https, args.address, args.https_port, g_listen_fd[1]);
  if (http_port <= 0 || https_port <= 0) {
    std::cerr << "loadprobe_test_site: cannot listen on " << args.address << " (http " << args.http_port << ", https "
              << args.https_port << ")\n";
    return 1;
  }
  site.SetPorts(http_port, https_port);
  site.Log("start", {{"pid", static_cast<long>(getpid())},
                     {"http_port", http_port},
                     {"https_port", https_port},
                     {"cert_file", site.certificate().cert_file},
                     {"key_file", site.certificate().key_file},
                     {"spki_sha256", site.certificate().spki_sha256}});

  std::atomic<int> listeners_done{0};
  std::thread http_thread([&] {
    http.listen_after_bind();
    ++listeners_done;
  });
  std::thread https_thread([&] {
    https.listen_after_bind();
    ++listeners_done;
  });

  // The library's stop() does nothing before its accept loop runs: announce (and so accept
  // a stop request) only once both loops are running.
  while (!(http.is_running() && https.is_running()) && listeners_done.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::string ports = "http=" + std::to_string(http_port) + " https=" + std::to_string(https_port) + "\n";
  if (!args.port_file.empty() && !WriteFileAtomically(args.port_file, ports)) {
    std::cerr << "loadprobe_test_site: cannot write the port file " << args.port_file << "\n";
  }
  std::fwrite(ports.data(), 1, ports.size(), stdout);
  std::fflush(stdout);

  int exit_code = 0;
  int signal_number = 0;
  for (;;) {
    timespec wait{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
    if (sig > 0) {
      signal_number = sig;
      break;
    }
    if (listeners_done.load() > 0) {
      std::cerr << "loadprobe_test_site: a listener stopped on its own\n";
      exit_code = 1;
      break;
    }
  }

  // Shutdown: a watchdog ends the process should anything refuse to stop.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::fputs("loadprobe_test_site: shutdown took over 10 s, exiting hard\n", stderr);
    std::_Exit(3);
  }).detach();
  site.RequestStop();
  http.stop();
  https.stop();
  while (listeners_done.load() < 2) {
    site.ShutdownLiveConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http_thread.join();
  https_thread.join();
  site.Log("stop", {{"signal", signal_number}});
  g_site = nullptr;
  return exit_code;
}

}  // namespace
}  // namespace loadprobe::test_site

int main(int argc, char** argv) { return loadprobe::test_site::Run(argc, argv); }

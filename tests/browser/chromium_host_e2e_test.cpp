// The real Chromium on a private Xvfb: navigation events in order, an element by id, a
// capture of the page, damage events, and nothing of ours left running afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/chromium_browser.h"
#include "browser/chromium_process.h"
#include "browser/x_window_system.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

// The page's background colour 0x30, 0x60, 0xC0 is the one the capture loop looks for, and
// margin:0 lets that colour fill the content window.
constexpr char kPage[] =
    "<!doctype html><html><head><title>probe page</title></head>"
    "<body style=\"margin:0;background:#3060c0\"><div id=\"target\" class=\"box\">loaded</div></body></html>";

// Answers every request on 127.0.0.1 with the page.
class TinyServer {
 public:
  // The zeroed address has port 0, so bind takes any free loopback port; getsockname then reads
  // back which one, for Url. The serving thread starts last, once the socket listens.
  TinyServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown on the listening socket makes the blocked accept4 in Serve fail, which ends the loop,
  // so join can return.
  ~TinyServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // One request per connection: it reads until the blank line that ends the headers, or until end
  // of stream, and never looks at the path. A favicon request gets a 404 with an empty body and
  // anything else gets kPage. "Connection: close" plus closing the socket keeps every exchange to
  // a single response.
  void Serve() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char chunk[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t count = read(client, chunk, sizeof(chunk));
        if (count <= 0) break;
        request.append(chunk, static_cast<size_t>(count));
      }
      bool favicon = request.find("favicon") != std::string::npos;
      std::string body = favicon ? "" : kPage;
      std::string response = std::string(favicon ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                             "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(client, response.data(), response.size());
      close(client);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Runs posted and sent tasks at once on the calling thread, so work the window system queues
// happens inside its own call; timers never fire.
class ImmediateLoop : public platform::IMessageLoop {
 public:
  void Post(Task task) override { task(); }
  void Send(Task task) override { task(); }
  void StartTimer(uint32_t, uint32_t, Task) override {}
  void StopTimer(uint32_t) override {}
};

struct Recorded {
  std::string kind;
  std::string text;
  int64_t ticks;
};

// Browser and window handlers add events from whatever thread calls them; the mutex guards the
// list and the condition variable wakes WaitFor after every Add.
class EventLog {
 public:
  void Add(std::string kind, std::string text, int64_t ticks) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(kind), std::move(text), ticks});
    changed_.notify_all();
  }
  // The predicate runs with the lock held, which is why Index takes none; false means no matching
  // event came within `bound`.
  bool WaitFor(const std::string& kind, const std::string& text, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return Index(kind, text) >= 0; });
  }
  // Position of the first such event, -1 when none.
  int Index(const std::string& kind, const std::string& text) const {
    // The caller must hold mutex_. Text matches as a substring, so an empty text matches every
    // event of that kind.
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].kind == kind && events_[i].text.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  // at() throws for a bad index; the -1 of "not found" becomes a huge size_t and throws too.
  Recorded At(int index) {
    std::lock_guard lock(mutex_);
    return events_.at(static_cast<size_t>(index));
  }
  int IndexLocked(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    return Index(kind, text);
  }
  int Count(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const Recorded& event) {
      return event.kind == kind && event.text.find(text) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> events_;
};

// Living (not zombie) processes whose parent is `parent` or whose group is `group`.
int LivingProcesses(pid_t parent, pid_t group) {
  // Only /proc entries with a readable stat line count; other entries fail getline and are
  // skipped.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may hold spaces or ')', so the last ')' marks its end; close
    // + 2 skips ") " to the state field, which ppid and pgrp follow.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state;
    pid_t ppid, pgrp;
    // Zombies (Z) and dead entries (X) are not counted, as they no longer run.
    if (!(fields >> state >> ppid >> pgrp) || state == 'Z' || state == 'X') continue;
    // A process counts once even when both match. The test passes the browser's pid as the group,
    // so this counts members of a group with that id.
    if (ppid == parent || pgrp == group) ++count;
  }
  return count;
}

// Killed processes take a moment to go.
int LivingAfterGrace(pid_t parent, pid_t group) {
  // At most 40 more checks 50 ms apart, about 2 s, stopping as soon as none is left.
  int living = LivingProcesses(parent, group);
  for (int i = 0; i < 40 && living > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    living = LivingProcesses(parent, group);
  }
  return living;
}

TEST(ChromiumHost, LoadsMeasuresAndLeavesNothingRunning) {
  // mkdtemp fills in the XXXXXX in place, so folderTemplate then holds the created folder's path.
  char folderTemplate[] = "/tmp/loadprobe-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  std::filesystem::path folder = folderTemplate;
  // Declared outside the inner block, the server outlives the browser, which may still be
  // requesting from it until Stop.
  TinyServer server;
  EventLog log;

  browser::ChromiumOptions options;
  options.profileFolder = (folder / "profile").string();
  options.runtimeFolder = folder.string();
  options.privateDisplay = true;
  options.left = 0;
  options.top = 0;
  options.width = 640;
  options.height = 480;
  // The exit handler runs on the browser's exit; the final check expects Stop not to count as an
  // unexpected exit.
  std::atomic<int> unexpectedExits{0};
  pid_t browserPid = 0;
  {
    // The block destroys the process, browser and window objects before the check for leftover
    // processes.
    browser::ChromiumProcess process(options);
    process.SetExitHandler([&](int) { ++unexpectedExits; });
    std::unique_ptr<browser::ChromiumBrowser> browser;
    browser::BrowserEventHandlers handlers;
    handlers.beforeNavigate = [&](const std::string& url, int64_t ticks) { log.Add("before", url, ticks); };
    handlers.documentComplete = [&](const std::string& url, int64_t ticks) { log.Add("complete", url, ticks); };
    handlers.navigateError = [&](const std::string& url, int32_t code, int64_t ticks) {
      log.Add("error", url + " " + std::to_string(code), ticks);
    };
    handlers.titleChange = [&](const std::string& title, int64_t ticks) { log.Add("title", title, ticks); };
    handlers.statusText = [&](const std::string& text, int64_t ticks) { log.Add("status", text, ticks); };
    std::string error;
    // The browser object is built from the session the process hands over; if Start fails the
    // assertion returns before `browser` is used.
    ASSERT_TRUE(process.Start(error, [&](browser::DevToolsPipeSession& session) {
      browser = std::make_unique<browser::ChromiumBrowser>(session, handlers);
    })) << error;
    // Saved for the check after the block, when the process object is gone.
    browserPid = process.Pid();
    ASSERT_TRUE(browser->Attach(20s, error)) << error;
    EXPECT_FALSE(browser->ProductVersion().empty());
    EXPECT_GT(browser->MajorVersion(), 0);

    ImmediateLoop loop;
    browser::XWindowSystem windows(process.Display(), loop);
    ASSERT_TRUE(windows.Open(error)) << error;
    windows.SetBrowserProcess(browserPid);
    std::atomic<int> paints{0};
    windows.SetPaintHandler([&](browser::WindowHandle, const browser::WindowRect&, int64_t) { ++paints; });
    browser::WindowHandle content = 0, top = 0;
    // Polls every 100 ms for up to 15 s until the browser's window exists; content stays 0 if it
    // never does.
    for (auto until = std::chrono::steady_clock::now() + 15s;
         !windows.FindBrowserWindow(content, top) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(content, 0u);
    browser::WindowRect rect;
    ASSERT_TRUE(windows.GetScreenRect(content, rect));
    // The content window must match options.width and options.height.
    EXPECT_EQ(rect.Width(), 640);
    EXPECT_EQ(rect.Height(), 480);

    // Taken before Navigate, so a before event stamped earlier than this would be wrong.
    int64_t navigateTicks = platform::NowTicks();
    std::string url = server.Url("/page.html");
    browser->Navigate(url);
    ASSERT_TRUE(log.WaitFor("complete", url, 20s));
    int before = log.IndexLocked("before", url);
    int complete = log.IndexLocked("complete", url);
    ASSERT_GE(before, 0);
    EXPECT_LT(before, complete);
    // Our own navigation is announced before it starts, and only then.
    EXPECT_EQ(log.Count("before", url), 1);
    // Ticks must be ordered: navigateTicks ≤ before ≤ complete ≤ now.
    Recorded beforeEvent = log.At(before), completeEvent = log.At(complete);
    EXPECT_GE(beforeEvent.ticks, navigateTicks);
    EXPECT_LE(beforeEvent.ticks, completeEvent.ticks);
    EXPECT_LE(completeEvent.ticks, platform::NowTicks());
    EXPECT_EQ(browser->ReadyState(), 4);
    EXPECT_GE(log.IndexLocked("status", "Done"), 0);
    // An empty text matches any error event, so -1 means none arrived.
    EXPECT_EQ(log.IndexLocked("error", ""), -1);

    auto document = browser->Document();
    ASSERT_NE(document, nullptr);
    // An empty tag matches any tag; StartsWith on className lets "bo" find class "box", and a
    // missing id gives null.
    EXPECT_NE(document->FindElement({"", "id", "target", browser::MatchMode::Exact}), nullptr);
    EXPECT_NE(document->FindElement({"div", "className", "bo", browser::MatchMode::StartsWith}), nullptr);
    EXPECT_EQ(document->FindElement({"", "id", "absent", browser::MatchMode::Exact}), nullptr);

    // The page's blue reaches the screen.
    bool blue = false;
    // Polls up to 10 s, flushing drawing before each capture. The pixel at (320, 100) lies well
    // below the one line of text, so it shows the body's background.
    for (auto until = std::chrono::steady_clock::now() + 10s; !blue && std::chrono::steady_clock::now() < until;) {
      windows.FlushDrawing();
      platform::Image image;
      ASSERT_TRUE(windows.Capture(content, image));
      ASSERT_EQ(image.width(), 640);
      ASSERT_EQ(image.height(), 480);
      auto pixel = image.GetPixel(320, 100);
      blue = pixel.red == 0x30 && pixel.green == 0x60 && pixel.blue == 0xC0;
      if (!blue) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(blue);
    // At least one damage event must have reached the paint handler while the page drew.
    EXPECT_GT(paints.load(), 0);

    // Stopped explicitly so Running can be checked before the destructor runs.
    process.Stop();
    EXPECT_FALSE(process.Running());
  }
  EXPECT_EQ(unexpectedExits.load(), 0);
  // Counts children of this test and members of the browser's group, allowing about 2 s for them
  // to go.
  EXPECT_EQ(LivingAfterGrace(getpid(), browserPid), 0);
  std::filesystem::remove_all(folder);
}

}  // namespace

// The watch page in a real browser: `loadprobe watch` measures a page of the test site by
// hand while a second, headless Chromium looks at the page over the protocol; and the
// pictures of the rows that a controller's "Save Everything" test writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser/chromium_browser.h"
#include "browser/chromium_process.h"
#include "e2e_harness.h"
#include "platform/imaging.h"
#include "test_site.h"

// Passed to posix_spawn so the watch program gets the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadprobe::test_site::TestSite;
using Json = nlohmann::json;

// A file that cannot be opened reads as an empty string, which PngSize then treats as no image.
std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Width and height of a PNG file; 0 x 0 when it is none.
std::pair<int, int> PngSize(const fs::path& path) {
  // Anything that does not decode, or decodes to a format other than PNG, gives 0 x 0. Callers use
  // a width of 0 to mean that no complete PNG is there yet.
  const std::string bytes = ReadAll(path);
  auto decoded = platform::DecodeImage(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded || decoded->format != platform::ImageFormat::kPng) return {0, 0};
  return {decoded->image.width(), decoded->image.height()};
}

// Polls every 100 ms. The condition is checked once more after each sleep, so a condition that
// turns true just before the deadline still counts.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// `loadprobe watch` as a child, with the address it prints.
class WatchProgram {
 public:
  // The read end is O_CLOEXEC so the child does not inherit it, while the dup2 onto stdout gives
  // the child a copy without that flag. When the pipe or the spawn fails, pid_ stays 0 and address
  // stays empty, which the tests assert against.
  WatchProgram() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* const arguments[] = {const_cast<char*>(LOADPROBE_PATH), const_cast<char*>("watch"), nullptr};
    if (posix_spawn(&pid_, LOADPROBE_PATH, &actions, nullptr, arguments, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read in ReadAddress would never see end-of-file
    // if the child exits before printing.
    close(out[1]);
    ReadAddress(out[0]);
    close(out[0]);
  }
  ~WatchProgram() { Stop(); }

  // Ends it as a person would (Ctrl-C); true when it went by itself.
  bool Stop() {
    // Sends SIGINT and waits up to 60 s for the child to be reaped. Only then does it use SIGKILL
    // and a blocking wait. Clearing pid_ makes a later Stop, or the destructor, a no-op that
    // returns true.
    if (pid_ <= 0) return true;
    kill(pid_, SIGINT);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    return ended;
  }

  // "http://127.0.0.1:<port>/?token=<token>"
  std::string address;
  // Parsed from the text after the last ':'. For example, atoi("8123/?token=ab") stops at '/' and
  // gives 8123.
  int port = 0;
  // Everything after "token=", to the end of the address.
  std::string token;

 private:
  // Until the prefix arrives, text.find(kPrefix) is npos, so the newline search also yields npos
  // and reading goes on. The loop stops only once a newline follows the prefix, on end-of-file or
  // error, or after 90 s. The 500 ms poll keeps the deadline checked twice a second.
  void ReadAddress(int fd) {
    constexpr char kPrefix[] = "Watch page: ";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (text.find('\n', text.find(kPrefix)) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 500) <= 0) continue;
      char chunk[512];
      const ssize_t got = read(fd, chunk, sizeof(chunk));
      // End-of-file or a read error leaves address, port and token empty.
      if (got <= 0) return;
      text.append(chunk, static_cast<size_t>(got));
    }
    const size_t at = text.find(kPrefix);
    if (at == std::string::npos) return;
    // Takes the text between the prefix and its newline. If time ran out before that newline
    // arrived, the npos length takes the rest of the text instead.
    address = text.substr(at + strlen(kPrefix), text.find('\n', at) - at - strlen(kPrefix));
    const size_t colon = address.rfind(':');
    port = atoi(address.c_str() + colon + 1);
    token = address.substr(address.find("token=") + 6);
  }

  pid_t pid_ = 0;
};

// A second, headless Chromium that opens the watch page over the protocol.
class Viewer {
 public:
  // Runs headless on a private display with its profile inside the test's folder. The && means
  // Attach runs only after Start has succeeded. ADD_FAILURE does not stop the test, which is why
  // callers assert Started().
  explicit Viewer(const fs::path& folder) {
    browser::ChromiumOptions options;
    options.profileFolder = (folder / "viewer-profile").string();
    options.runtimeFolder = folder.string();
    options.privateDisplay = true;
    options.extraArguments = {"--headless=new"};
    process_ = std::make_unique<browser::ChromiumProcess>(options);
    std::string error;
    started_ = process_->Start(error, [&](browser::DevToolsPipeSession& session) {
      browser_ = std::make_shared<browser::ChromiumBrowser>(session, browser::BrowserEventHandlers{});
    }) && browser_->Attach(20s, error);
    if (!started_) ADD_FAILURE() << "the viewer's browser did not start: " << error;
  }
  bool Started() const { return started_; }

  // Returns without waiting for the load; callers follow with WaitFor.
  void Open(const std::string& url) { browser_->Navigate(url); }

  // The value of an expression in the page's own world (promises awaited); null on failure.
  Json Eval(const std::string& expression) {
    Json result;
    std::string error;
    if (!process_->Session().Call("Runtime.evaluate",
                                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, result,
                                  error, 15s, browser_->PageSessionId()) ||
        result.contains("exceptionDetails")) {
      return Json();
    }
    return result["result"].value("value", Json());
  }
  // Only a strict JSON true ends the wait; a truthy number or string does not.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds bound = 30s) {
    return WaitUntil([&] { return Eval(expression) == Json(true); }, bound);
  }
  // Clicks an element once the page shows it (the result tabs come just after the status).
  void Click(const std::string& id) {
    const std::string element = "document.getElementById('" + id + "')";
    EXPECT_TRUE(WaitFor(element + " !== null")) << id;
    Eval(element + ".click()");
  }
  // Types a path into the page's file question and answers it.
  void Answer(const std::string& text) {
    ASSERT_TRUE(WaitFor("!document.getElementById('ask').hidden"));
    Eval("document.getElementById('ask-path').value = " + Json(text).dump());
    Click("ask-ok");
  }

  // The device metrics are fixed at 1200 x 800 and scale 1 so the picture has a known size. The
  // result of that call is not checked.
  bool Screenshot(const fs::path& path) {
    Json result;
    std::string error;
    process_->Session().Call("Emulation.setDeviceMetricsOverride",
                             {{"width", 1200}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}, result,
                             error, 15s, browser_->PageSessionId());
    if (!process_->Session().Call("Page.captureScreenshot", {{"format", "png"}}, result, error, 15s,
                                  browser_->PageSessionId())) {
      return false;
    }
    const std::string text = result.value("data", "");
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as output. For
    // example, "TWE=" returns 3, and the one '=' brings it to the 2 bytes "Ma".
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return false;
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    bytes.resize(static_cast<size_t>(length) - padding);
    std::ofstream(path, std::ios::binary) << bytes;
    return true;
  }

 private:
  // Members are destroyed in reverse order, so browser_ goes before the process whose session it
  // uses.
  std::unique_ptr<browser::ChromiumProcess> process_;
  std::shared_ptr<browser::ChromiumBrowser> browser_;
  bool started_ = false;
};

class WatchTest : public e2e_test::LoadprobeTest {
 protected:
  WatchTest() : LoadprobeTest("loadprobe-watch") {}

  // A failed evaluation gives -1, so it is not mistaken for zero rows.
  static int RowCount(Viewer& viewer, const std::string& selector) {
    const Json count = viewer.Eval("document.querySelectorAll('" + selector + "').length");
    return count.is_number() ? count.get<int>() : -1;
  }
};

constexpr char kPagePath[] = "/page?images=4&scripts=1&delay=700";
constexpr int kPageRequests = 6;  // the page, four images and a script

TEST_F(WatchTest, APersonMeasuresAPageAndLooksAtItInTheWatchPage) {
  TestSite site;
  // Held by pointer so the program can be replaced by a fresh one for the restart check further
  // down.
  std::unique_ptr<WatchProgram> program = std::make_unique<WatchProgram>();
  ASSERT_FALSE(program->address.empty()) << "no address printed";
  // rfind with position 0 is a prefix test: the address must begin with the loopback URL.
  EXPECT_EQ(program->address.rfind("http://127.0.0.1:", 0), 0u) << program->address;
  Viewer viewer(root);
  ASSERT_TRUE(viewer.Started());
  viewer.Open(program->address);
  ASSERT_TRUE(viewer.WaitFor("document.title === 'Talvor Veltrane' && document.getElementById('status') !== null"));
  EXPECT_EQ(viewer.Eval("document.getElementById('cmd-export-waterfall').disabled"), Json(true))
      << "the result commands are grayed before any row";

  // The page is measured, and its rows come while it loads.
  const std::string pageUrl = site.HttpUrl(kPagePath);
  // Fills the address field and starts the measurement in a single evaluation.
  viewer.Eval("document.getElementById('url').value = " + Json(pageUrl).dump() +
              "; document.getElementById('go').click()");
  // Row counts seen while the page was measured: some before all of its requests had come.
  std::set<int> rowsWhileLoading;
  const bool done = WaitUntil(
      [&] {
        // Status and row count are read in one evaluation, so both describe the same moment.
        const Json seen = viewer.Eval(
            "({status: document.getElementById('status').textContent,"
            " rows: document.querySelectorAll('#rows .row.request').length})");
        if (!seen.is_object()) return false;
        const std::string status = seen.value("status", "");
        // Counts are kept only while the status reads "Measuring"; the wait ends once it starts
        // with "Result ".
        if (status.rfind("Measuring", 0) == 0) rowsWhileLoading.insert(seen.value("rows", 0));
        return status.rfind("Result ", 0) == 0;
      },
      120s);
  ASSERT_TRUE(done) << "the measurement did not end";
  // At least one sample must show rows while fewer than all six requests had arrived.
  EXPECT_TRUE(std::any_of(rowsWhileLoading.begin(), rowsWhileLoading.end(), [](int rows) {
    return rows > 0 && rows < kPageRequests;
  })) << "no rows were shown while the page loaded";
  EXPECT_EQ(viewer.Eval("document.getElementById('status').textContent"), Json("Result 0 for " + pageUrl));

  // One row per request of the page, as the site saw them.
  const Json urls = viewer.Eval(
      "[...document.querySelectorAll('#rows .row.request')].map(r => r.querySelector('.name').textContent)"
      ".filter(t => !t.includes('favicon.ico'))");
  ASSERT_TRUE(urls.is_array());
  size_t siteRequests = 0;
  // The site's own count of requests, leaving out the favicon as the row names above do.
  for (const auto& request : site.Requests()) siteRequests += request.path != "/favicon.ico";
  EXPECT_EQ(urls.size(), siteRequests);
  EXPECT_EQ(urls.size(), static_cast<size_t>(kPageRequests));
  EXPECT_EQ(RowCount(viewer, "#rows .row.page"), 1);
  EXPECT_GT(RowCount(viewer, "#rows .row.request .seg.request"), 0) << "bars with their phases";
  EXPECT_EQ(viewer.Eval("document.getElementById('cmd-export-waterfall').disabled"), Json(false));

  // The result tabs switch: the checklist, the optimisation report, the load details.
  viewer.Click("tab-checklist");
  // Switching to the checklist must give nine cells for every request row.
  EXPECT_TRUE(
      viewer.WaitFor("document.querySelectorAll('#rows .row.request').length > 0 && "
                     "document.querySelectorAll('#rows .row.request .cell').length === "
                     "9 * document.querySelectorAll('#rows .row.request').length"));
  viewer.Click("tab-optimization");
  EXPECT_TRUE(
      viewer.WaitFor("!document.getElementById('text').hidden && "
                     "document.getElementById('text').textContent.includes('Keep-Alive: ')"));
  viewer.Click("tab-details");
  EXPECT_TRUE(viewer.WaitFor("document.getElementById('text').textContent.startsWith(\"Results for '" + pageUrl +
                             "'\") && document.getElementById('text').textContent.includes('Request 6:')"));

  // A request's details show its headers.
  viewer.Click("tab-waterfall");
  ASSERT_TRUE(viewer.WaitFor("document.querySelectorAll('#rows .row.request').length > 0"));
  // The event bubbles so a listener on an ancestor of the row also receives the double-click.
  viewer.Eval(
      "document.querySelector('#rows .row.request').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
  // The `|| {}` and `?.` keep the expression from throwing before the dialog exists. It simply
  // stays not true and the polling goes on.
  EXPECT_TRUE(
      viewer.WaitFor("(document.querySelector('.dialog.details pre') || {}).textContent?.includes('HTTP/1.1 200')"));
  viewer.Eval(
      "[...document.querySelectorAll('.dialog.details .dtabs button')].find(b => b.textContent === 'Request "
      "Headers').click()");
  EXPECT_TRUE(viewer.WaitFor("document.querySelector('.dialog.details pre').textContent.includes('GET /page?')"));
  EXPECT_EQ(viewer.Eval("document.querySelector('.dialog.details .title span').textContent"),
            Json(pageUrl.substr(strlen("http://"), pageUrl.find('/', strlen("http://")) - strlen("http://")) + " - " +
                 kPagePath));

  // "Export Waterfall..." gives the picture: 1000 wide, row height x (rows + 2 header rows) + 2 high.
  const fs::path exported = root / "exported" / "waterfall.png";
  fs::create_directories(exported.parent_path());
  viewer.Click("cmd-export-waterfall");
  viewer.Answer(exported.string());
  // Waiting until the file decodes as PNG keeps the size check from reading a file still being
  // written.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(exported) && PngSize(exported).first != 0; }, 20s));
  // Row height comes from the row's inline style. get<int>() throws if the evaluation gave null.
  const int rowHeight = viewer.Eval("parseInt(document.querySelector('#rows .row.request').style.height)").get<int>();
  // Header rows are excluded here and added back as the 2 in the formula. For example, a height of
  // 20 and 7 rows give 20 * 9 + 2 = 182.
  const int rows = RowCount(viewer, "#rows .row:not(.header)");
  EXPECT_EQ(PngSize(exported), (std::pair<int, int>{1000, rowHeight * (rows + 2) + 2}));

  // A script that cannot be loaded says so.
  viewer.Click("cmd-run-script");
  viewer.Answer((root / "no-such-script.vts").string());
  EXPECT_TRUE(
      viewer.WaitFor("!document.getElementById('message').hidden && "
                     "document.getElementById('message-text').textContent === 'Error loading script!'"));
  viewer.Click("message-ok");

  // Without the token, or for another host, nothing is answered and nothing changes.
  httplib::Client direct("127.0.0.1", program->port);
  direct.set_read_timeout(20);
  const std::string before = direct.Get(("/api/state?token=" + program->token).c_str())->body;
  // With no token at all the request is refused.
  auto refused = direct.Post("/api/reset", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // This time the token is right but the Host header names another host, and it must still be
  // refused.
  refused = direct.Post(("/api/navigate?token=" + program->token).c_str(), {{"Host", "evil.test"}},
                        Json{{"url", site.HttpUrl("/")}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  refused = direct.Post(("/api/font-size?token=" + program->token).c_str(), {{"Host", "evil.test"}},
                        R"({"small":true})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The state read again with the token must match the snapshot from before the refused calls.
  EXPECT_EQ(direct.Get(("/api/state?token=" + program->token).c_str())->body, before);

  // The font size and the warnings go to the value store, and come back after a restart.
  viewer.Click("cmd-font-small");
  viewer.Click("cmd-view-warnings");
  ASSERT_TRUE(
      viewer.WaitFor("document.body.classList.contains('small') && document.body.classList.contains('warnings')"));
  // The picture for a person to look at: the waterfall, without the details view over it.
  viewer.Eval("document.querySelectorAll('.dialog.details').forEach(d => d.remove())");
  // Saved to the working directory rather than the test's folder.
  EXPECT_TRUE(viewer.Screenshot(fs::current_path() / "watch_page.png"));
  // Must end by itself on SIGINT before the stored values are checked.
  EXPECT_TRUE(program->Stop());
  uint32_t value = 0;
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvor\\Veltrane");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->ReadDword("Font Size", value) && value == 1);
  EXPECT_TRUE(key->ReadDword("View Warnings", value) && value == 1);

  // The old program has already stopped, so its destructor does nothing. The viewer opens the new
  // address because the port and token come from the new run.
  program = std::make_unique<WatchProgram>();
  ASSERT_FALSE(program->address.empty());
  viewer.Open(program->address);
  EXPECT_TRUE(
      viewer.WaitFor("document.getElementById('cmd-font-small').classList.contains('checked') && "
                     "document.getElementById('cmd-view-warnings').classList.contains('checked') && "
                     "document.body.classList.contains('small')"));
  EXPECT_TRUE(program->Stop());
}

TEST_F(WatchTest, SaveEverythingWritesPicturesOfTheWaterfallAndTheChecklist) {
  TestSite site;
  for (bool everything : {true, false}) {
    SCOPED_TRACE(everything ? "Save Everything" : "without Save Everything");
    // Clearing results each round makes the existence checks reflect only this run.
    fs::remove_all(root / "results");
    Configuration().WriteDword("Save Everything", everything ? 1 : 0);
    // A first view, with a 60-second time limit.
    WriteHandOff(site.HttpUrl("/page?images=3&scripts=1"), 0, 60);
    ASSERT_EQ(WaitExit(Start(), 120s), 0);
    ASSERT_EQ(Result(), 0u);
    const fs::path waterfall = ResultBase().string() + "_waterfall.png";
    const fs::path checklist = ResultBase().string() + "_checklist.png";
    EXPECT_EQ(fs::exists(waterfall), everything);
    EXPECT_EQ(fs::exists(checklist), everything);
    if (!everything) continue;
    // Two header rows, then the page event and its five requests (and the icon, when the
    // browser asks for one).
    const auto [width, height] = PngSize(waterfall);
    EXPECT_EQ(width, 1000);
    // Two header rows plus six rows at 20 pixels give 162. A favicon row, when the browser asks
    // for one, gives 182.
    EXPECT_TRUE(height == 20 * (2 + 6) + 2 || height == 20 * (2 + 7) + 2) << height;
    // The checklist picture must match the waterfall's size exactly.
    EXPECT_EQ(PngSize(checklist), (std::pair<int, int>{width, height}));
  }
}

}  // namespace

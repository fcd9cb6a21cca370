#include "browser/chromium_browser.h"

#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/integer_text.h"
#include "base/result_codes.h"
#include "browser/chromium_document.h"
#include "browser/cookie_text.h"
#include "browser/error_codes.h"
#include "browser/file_chooser.h"
#include "browser/main_document.h"
#include "browser/protocol_fields.h"
#include "browser/protocol_time.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/stop_request.h"

namespace browser {
namespace {

// A protocol binding takes exactly one string; pages call the script-done function with
// none. Each new document gets a function of that name that calls the binding properly.
constexpr char kScriptDoneWrapper[] = R"JS((function () {
  const binding = globalThis.loadprobeScriptDone;
  if (typeof binding !== 'function') return;
  globalThis.loadprobeScriptDone = function () { binding(''); };
})();)JS";

// An event without its own stamp happened when it is read.
int64_t EventTicksOrNow(const Json& params) {
  const int64_t ticks = EventTicks(params);
  return ticks != 0 ? ticks : platform::NowTicks();
}

}  // namespace

struct ChromiumBrowser::State {
  std::mutex mutex;
  bool detached = false;
  BrowserEventHandlers handlers;
  std::string targetId;
  std::string pageSession;
  const std::shared_ptr<MainDocument> mainDocument = std::make_shared<MainDocument>();
  // Our own navigation was announced to the engine already; its document request is not
  // announced again.
  bool navigationAnnounced = false;
  std::string lastStatus;
  std::string title;
  std::string product;
  std::string version;
  WindowHandle topWindow = 0;
  std::atomic<int> readyState{0};
  // The page's renderer died and that was reported; a new document brings a new one.
  bool rendererCrashed = false;
  // Our world in each frame, kept between searches.
  const std::shared_ptr<FrameWorlds> frameWorlds = std::make_shared<FrameWorlds>();
  // Set by the constructor, before any event can come.
  std::shared_ptr<FileChooser> fileChooser;
  std::string downloadFolder;
  // Each download under way, by the browser's id for it.
  struct Download {
    std::string url;
    // A navigation of the page turned into this download.
    bool ofTheDocument = false;
  };
  std::map<std::string, Download> downloads;
  // The page's fetch of a URL into the cache: its request once seen, and whether its body
  // has ended. Guarded by the mutex.
  struct CacheFetch {
    std::string url;
    std::string requestId;
    bool ended = false;
  };
  std::optional<CacheFetch> cacheFetch;
  std::condition_variable cacheFetchEnded;

  // Whether the event is about the main document's request; its URL when it is.
  bool IsMainRequest(const Json& params, std::string& url) {
    std::optional<std::string> mainUrl = mainDocument->MainRequestUrl(TextOf(params, "requestId"));
    if (!mainUrl) return false;
    url = std::move(*mainUrl);
    return true;
  }
  bool FromPage(const std::string& sessionId) {
    std::lock_guard lock(mutex);
    return !detached && !pageSession.empty() && sessionId == pageSession;
  }
  void NoteCacheFetchRequest(const std::string& url, const std::string& requestId) {
    std::lock_guard lock(mutex);
    if (cacheFetch && cacheFetch->requestId.empty() && cacheFetch->url == url) cacheFetch->requestId = requestId;
  }
  void EndCacheFetch(const std::string& requestId) {
    {
      std::lock_guard lock(mutex);
      if (!cacheFetch || cacheFetch->requestId != requestId) return;
      cacheFetch->ended = true;
    }
    cacheFetchEnded.notify_all();
  }
  void SetReadyState(int state, int64_t ticks) {
    if (readyState.exchange(state) == state) return;
    if (handlers.readyStateChange) handlers.readyStateChange(state, ticks);
  }
  std::string TargetId() {
    std::lock_guard lock(mutex);
    return targetId;
  }
  void SetTitle(const std::string& text, int64_t ticks) {
    {
      std::lock_guard lock(mutex);
      if (detached || text == title) return;
      title = text;
    }
    if (handlers.titleChange) handlers.titleChange(text, ticks);
  }
  // Both the page's session and the target list tell of a crash: the page hears of it once.
  void RendererCrashed(const std::string& status) {
    {
      std::lock_guard lock(mutex);
      if (detached || rendererCrashed) return;
      rendererCrashed = true;
    }
    platform::Log("[Veltrane] - The page's renderer ended (%s)\n", status.c_str());
    // Nothing more comes from the page: it fails now, not at the time-out, and whatever
    // the browser draws in its place is not the page's.
    if (handlers.navigateError) {
      handlers.navigateError(mainDocument->MainFrameUrl(), result_code::kRendererCrashed, platform::NowTicks());
    }
  }
  void SetStatus(const std::string& text, int64_t ticks) {
    {
      std::lock_guard lock(mutex);
      if (text == lastStatus) return;
      lastStatus = text;
    }
    if (handlers.statusText) handlers.statusText(text, ticks);
  }
};

ChromiumBrowser::ChromiumBrowser(DevToolsPipeSession& session, BrowserEventHandlers handlers)
    : session_(session), state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
  state_->fileChooser = std::make_shared<FileChooser>(session_);
  RegisterEvents();
}

ChromiumBrowser::~ChromiumBrowser() {
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
}

void ChromiumBrowser::RegisterEvents() {
  std::weak_ptr<State> weak = state_;
  DevToolsPipeSession& session = session_;
  // New windows and tabs are closed at once; title changes of our page are reported.
  session_.OnEvent("Target.targetCreated", [weak, &session](const Json& params, const std::string&) {
    auto state = weak.lock();
    if (!state) return;
    Json info = params.value("targetInfo", Json::object());
    std::string id = TextOf(info, "targetId");
    {
      std::lock_guard lock(state->mutex);
      if (state->detached || state->targetId.empty() || id == state->targetId) return;
    }
    if (TextOf(info, "type") != "page") return;
    platform::Log("[Veltrane] - New window closed: %s\n", TextOf(info, "url").c_str());
    session.SendCommand("Target.closeTarget", {{"targetId", id}}, nullptr);
  });
  // Nobody sits at the browser: a dialog is answered at once, as an unattended browser would,
  // or it holds the page until the test times out. Its text is the page's and is not logged.
  session_.OnEvent("Page.javascriptDialogOpening", [weak, &session](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    const std::string type = TextOf(params, "type");
    const bool accept = type == "alert" || type == "beforeunload";
    const bool known = accept || type == "confirm" || type == "prompt";
    platform::Log("[Veltrane] - JavaScript %s dialog %s\n", known ? type.c_str() : "(unknown)",
                  accept ? "accepted" : "dismissed");
    session.SendCommand("Page.handleJavaScriptDialog", {{"accept", accept}}, nullptr, sessionId);
  });
  session_.OnEvent("Page.fileChooserOpened", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (state && state->FromPage(sessionId)) state->fileChooser->OnOpened(params, sessionId);
  });
  session_.OnEvent("Target.targetInfoChanged", [weak](const Json& params, const std::string&) {
    auto state = weak.lock();
    if (!state) return;
    Json info = params.value("targetInfo", Json::object());
    if (TextOf(info, "targetId") == state->TargetId()) state->SetTitle(TextOf(info, "title"), platform::NowTicks());
  });
  session_.OnEvent("Target.targetCrashed", [weak](const Json& params, const std::string&) {
    auto state = weak.lock();
    if (!state || TextOf(params, "targetId") != state->TargetId()) return;
    state->RendererCrashed(TextOf(params, "status"));
  });
  session_.OnEvent("Inspector.targetCrashed", [weak](const Json&, const std::string& sessionId) {
    auto state = weak.lock();
    if (state && state->FromPage(sessionId)) state->RendererCrashed("crashed");
  });
  session_.OnEvent("Page.frameNavigated", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    Json frame = params.value("frame", Json::object());
    if (frame.contains("parentId")) return;
    state->mainDocument->SetMainFrame(TextOf(frame, "id"), TextOf(frame, "url"));
  });
  session_.OnEvent("Network.requestWillBeSent", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    int64_t ticks = EventTicksOrNow(params);
    std::string url = TextOf(params.value("request", Json::object()), "url");
    state->NoteCacheFetchRequest(url, TextOf(params, "requestId"));
    const MainDocument::Request decided = state->mainDocument->Decide(params);
    // A redirect continues the same navigation.
    if (decided == MainDocument::Request::kRedirect) return;
    const bool mainDocument = decided == MainDocument::Request::kNewDocument;
    bool announced = false;
    if (mainDocument) {
      std::lock_guard lock(state->mutex);
      announced = state->navigationAnnounced;
      state->navigationAnnounced = false;
      state->rendererCrashed = false;
    }
    if (mainDocument) {
      if (!announced && state->handlers.beforeNavigate) state->handlers.beforeNavigate(url, ticks);
      state->SetReadyState(1, ticks);
      state->SetStatus("Resolving host...", ticks);
    } else {
      std::string host = net::HostOfUrl(url);
      if (!host.empty()) state->SetStatus("Waiting for " + host + "...", ticks);
    }
  });
  session_.OnEvent("Network.responseReceived", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    std::string url;
    if (!state->IsMainRequest(params, url)) return;
    int64_t ticks = EventTicksOrNow(params);
    Json response = params.value("response", Json::object());
    state->SetReadyState(2, ticks);
    state->SetStatus("Waiting for " + net::HostOfUrl(url) + "...", ticks);
    Json status = response.value("status", Json());
    if (status.is_number() && status.get<int>() >= 400 && state->handlers.navigateError) {
      state->handlers.navigateError(url, status.get<int>(), ticks);
    }
  });
  session_.OnEvent("Network.loadingFinished", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (state && state->FromPage(sessionId)) state->EndCacheFetch(TextOf(params, "requestId"));
  });
  session_.OnEvent("Network.loadingFailed", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    state->EndCacheFetch(TextOf(params, "requestId"));
    std::string url;
    if (!state->IsMainRequest(params, url)) return;
    // A navigation we or the page replaced is no error of the document.
    if (params.value("canceled", false)) return;
    // An authentication challenge nobody answered: its status, reported with the
    // response, is the page's failure.
    if (TextOf(params, "errorText") == kUnansweredChallengeError) return;
    int32_t code = ErrorCodeForNetError(TextOf(params, "errorText"));
    if (state->handlers.navigateError) state->handlers.navigateError(url, code, EventTicksOrNow(params));
  });
  session_.OnEvent("Page.domContentEventFired", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (state && state->FromPage(sessionId)) state->SetReadyState(3, EventTicksOrNow(params));
  });
  session_.OnEvent("Runtime.bindingCalled", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    if (state->handlers.pageBinding) state->handlers.pageBinding(TextOf(params, "name"), platform::NowTicks());
  });
  // Downloads are saved under their id (never a name the site chose) in our own folder.
  session_.OnEvent("Browser.downloadWillBegin", [weak](const Json& params, const std::string&) {
    auto state = weak.lock();
    if (!state) return;
    const std::string url = TextOf(params, "url");
    const bool ofTheDocument = TextOf(params, "frameId") == state->mainDocument->MainFrameId();
    {
      std::lock_guard lock(state->mutex);
      if (state->detached) return;
      state->downloads[TextOf(params, "guid")] = {url, ofTheDocument};
    }
    platform::Log("[Veltrane] - Download started: %s\n", url.c_str());
    if (state->handlers.downloadBegin) state->handlers.downloadBegin(url, platform::NowTicks());
  });
  session_.OnEvent("Browser.downloadProgress", [weak](const Json& params, const std::string&) {
    auto state = weak.lock();
    if (!state) return;
    const std::string progress = TextOf(params, "state");
    if (progress != "completed" && progress != "canceled") return;
    const std::string guid = TextOf(params, "guid");
    State::Download download;
    std::string savedFile;
    {
      std::lock_guard lock(state->mutex);
      auto found = state->downloads.find(guid);
      if (state->detached || found == state->downloads.end()) return;
      download = std::move(found->second);
      state->downloads.erase(found);
      savedFile = state->downloadFolder + "/" + guid;
    }
    const bool completed = progress == "completed";
    const int64_t ticks = platform::NowTicks();
    platform::Log("[Veltrane] - Download %s: %s\n", completed ? "completed" : "cancelled", download.url.c_str());
    if (state->handlers.downloadEnd) state->handlers.downloadEnd(download.url, savedFile, completed, ticks);
    // The page's navigation became this download and the document in place stays: it is
    // complete once the file is, as a page is once its document is. A file that arrives
    // at once passes through every ready state between two polls of it, so its end is
    // told as the document's, before the ready state that a poll would also act on.
    if (!download.ofTheDocument) return;
    if (completed && state->handlers.documentComplete) state->handlers.documentComplete(download.url, ticks);
    state->SetReadyState(4, ticks);
  });
  session_.OnEvent("Page.loadEventFired", [weak, &session](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    int64_t ticks = EventTicksOrNow(params);
    const std::string url = state->mainDocument->MainFrameUrl();
    state->SetReadyState(4, ticks);
    state->SetStatus("Done", ticks);
    if (state->handlers.documentComplete) state->handlers.documentComplete(url, ticks);
    // The target's title news can lag the load by seconds, past the page's end: the
    // current entry holds the title the document set.
    session.SendCommand(
        "Page.getNavigationHistory", Json::object(),
        [weak](const Json& result, const std::string& error) {
          auto state = weak.lock();
          const Json& entries = result.value("entries", Json::array());
          const size_t current = result.value("currentIndex", size_t{0});
          if (!state || !error.empty() || !entries.is_array() || current >= entries.size()) return;
          state->SetTitle(TextOf(entries[current], "title"), platform::NowTicks());
        },
        sessionId);
  });
}

bool ChromiumBrowser::Attach(std::chrono::milliseconds timeout, std::string& error) {
  Json result;
  if (!session_.Call("Browser.getVersion", {}, result, error, timeout)) return false;
  std::string product = TextOf(result, "product");  // "Chrome/156.0.8078.149"
  {
    std::lock_guard lock(state_->mutex);
    size_t slash = product.find('/');
    state_->product = slash == std::string::npos ? product : product.substr(0, slash);
    state_->version = slash == std::string::npos ? std::string() : product.substr(slash + 1);
  }
  std::string downloadFolder;
  {
    std::lock_guard lock(state_->mutex);
    downloadFolder = state_->downloadFolder;
  }
  Json downloadBehavior = {{"behavior", downloadFolder.empty() ? "deny" : "allowAndName"}, {"eventsEnabled", true}};
  if (!downloadFolder.empty()) downloadBehavior["downloadPath"] = downloadFolder;
  if (!session_.Call("Browser.setDownloadBehavior", downloadBehavior, result, error, timeout)) {
    error = "Browser.setDownloadBehavior: " + error;
    return false;
  }
  if (!session_.Call("Target.setDiscoverTargets", {{"discover", true}}, result, error, timeout)) return false;
  std::string targetId;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The app window's page target appears shortly after start.
  while (targetId.empty()) {
    if (!session_.Call("Target.getTargets", {}, result, error, timeout)) return false;
    for (const auto& info : result.value("targetInfos", Json::array())) {
      if (TextOf(info, "type") == "page") {
        targetId = TextOf(info, "targetId");
        break;
      }
    }
    if (targetId.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "no page target";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->targetId = targetId;
  }
  if (!session_.Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, result, error, timeout)) {
    return false;
  }
  std::string pageSession = TextOf(result, "sessionId");
  {
    std::lock_guard lock(state_->mutex);
    state_->pageSession = pageSession;
  }
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"Page.enable", Json::object()},
           {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
           {"Network.enable", Json::object()},
           {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}},
           // Bindings reach the pages only while the Runtime domain is on.
           {"Runtime.enable", Json::object()},
           {"Runtime.addBinding", {{"name", kScriptDoneBinding}}},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", kScriptDoneWrapper}}},
           // A chooser is answered by the command that clicked for it, never shown.
           {"Page.setInterceptFileChooserDialog", {{"enabled", true}}},
       }) {
    if (!session_.Call(method, params, result, error, timeout, pageSession)) {
      error = method + ": " + error;
      return false;
    }
  }
  if (session_.Call("Page.getFrameTree", {}, result, error, timeout, pageSession)) {
    Json frame = result.value("frameTree", Json::object()).value("frame", Json::object());
    state_->mainDocument->SetMainFrame(TextOf(frame, "id"), TextOf(frame, "url"));
  }
  if (session_.Call("Runtime.evaluate", {{"expression", "document.readyState"}, {"returnByValue", true}}, result, error,
                    timeout, pageSession)) {
    std::string ready = TextOf(result.value("result", Json::object()), "value");
    state_->readyState = ready == "complete" ? 4 : ready == "interactive" ? 3 : ready == "loading" ? 1 : 0;
  }
  error.clear();
  return true;
}

void ChromiumBrowser::SetDownloadFolder(std::string folder) {
  std::lock_guard lock(state_->mutex);
  state_->downloadFolder = std::move(folder);
}

void ChromiumBrowser::Navigate(const std::string& url) {
  // The browser reports a navigation only once its document request is out, which is too
  // late for the measurement it starts (and the settings that come with it) to see that
  // request's connection and name lookup. Our own navigations are announced now.
  if (strncasecmp(url.c_str(), "http", 4) == 0 && state_->handlers.beforeNavigate) {
    {
      std::lock_guard lock(state_->mutex);
      state_->navigationAnnounced = true;
    }
    state_->handlers.beforeNavigate(url, platform::NowTicks());
  }
  std::string pageSession = PageSessionId();
  std::weak_ptr<State> weak = state_;
  session_.SendCommand(
      "Page.navigate", {{"url", url}},
      [url, weak](const Json& result, const std::string& error) {
        std::string failure = !error.empty() ? error : TextOf(result, "errorText");
        if (!failure.empty()) platform::Log("[Veltrane] - Navigate to %s: %s\n", url.c_str(), failure.c_str());
        // The reply follows the document request; a navigation that made none (within the
        // document, or refused) must not hide the browser's next one.
        if (auto state = weak.lock()) {
          std::lock_guard lock(state->mutex);
          state->navigationAnnounced = false;
        }
      },
      pageSession);
}

void ChromiumBrowser::Quit() { session_.SendCommand("Browser.close", {}, nullptr); }

int ChromiumBrowser::ReadyState() { return state_->readyState; }

WindowHandle ChromiumBrowser::TopWindow() {
  std::lock_guard lock(state_->mutex);
  return state_->topWindow;
}

void ChromiumBrowser::SetTopWindow(WindowHandle window) {
  std::lock_guard lock(state_->mutex);
  state_->topWindow = window;
}

std::shared_ptr<IDomDocument> ChromiumBrowser::Document() {
  std::string pageSession = PageSessionId();
  if (pageSession.empty()) return nullptr;
  return std::make_shared<ChromiumDocument>(session_, pageSession, state_->frameWorlds, state_->fileChooser);
}

bool ChromiumBrowser::DownloadToCache(const std::string& url, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(state_->mutex);
    // Built whole: clang does not take the nested struct's default constructor here.
    state_->cacheFetch.emplace(State::CacheFetch{url, {}});
  }
  // The page itself fetches it, so that the request is seen and measured like any of the
  // page's. A response of another origin stays opaque to the page, which therefore cannot
  // wait for its body: the protocol's end of the request says when the cache has it all.
  const std::string expression = "fetch(" + Json(url).dump() +
                                 ", {mode: 'no-cors', credentials: 'include'})"
                                 ".then(function (response) { return response.arrayBuffer(); })"
                                 ".then(function () { return true; })";
  Json result;
  std::string error;
  const bool answered =
      session_.Call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                    result, error, limit, PageSessionId());
  if (answered && result.contains("exceptionDetails")) {
    error = TextOf(result["exceptionDetails"].value("exception", Json::object()), "description");
  }
  std::unique_lock lock(state_->mutex);
  // Waits in short steps: a stop request ends the wait too.
  while (error.empty() && !state_->cacheFetch->ended && !state_->detached && !platform::StopRequested()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "its body did not end in time";
      break;
    }
    state_->cacheFetchEnded.wait_for(lock, std::chrono::milliseconds(100));
  }
  const bool ended = state_->cacheFetch->ended;
  state_->cacheFetch.reset();
  lock.unlock();
  if (!error.empty() || !ended) {
    platform::Log("[Veltrane] - Download of %s failed: %s\n", url.c_str(), error.empty() ? "stopped" : error.c_str());
    return false;
  }
  return true;
}

bool ChromiumBrowser::SetCookie(const std::string& url, const std::string& cookieText) {
  const std::string host = net::HostOfUrl(url);
  std::optional<CookieFields> cookie = ParseCookieText(cookieText, platform::WallClockSeconds());
  if (!cookie || host.empty()) {
    platform::Log("[Veltrane] - setCookie for %s refused: not a cookie or not a URL\n", host.c_str());
    return false;
  }
  Json params = {{"name", cookie->name}, {"value", cookie->value}, {"url", url}};
  if (!cookie->domain.empty()) params["domain"] = cookie->domain;
  if (!cookie->path.empty()) params["path"] = cookie->path;
  if (cookie->expires) params["expires"] = static_cast<double>(*cookie->expires);
  if (cookie->secure) params["secure"] = true;
  if (cookie->httpOnly) params["httpOnly"] = true;
  if (!cookie->sameSite.empty()) params["sameSite"] = cookie->sameSite;
  // The value may be a secret: the log names the cookie only.
  const std::string name = cookie->name;
  Json result;
  std::string error;
  if (session_.Call("Network.setCookie", params, result, error, kDomTimeout, PageSessionId())) {
    if (result.value("success", true)) return true;
    error = "refused";
  } else if (error == "reader thread") {
    // A step run from a browser event cannot wait here; the cookie goes out in order,
    // ahead of the step's navigation.
    session_.SendCommand(
        "Network.setCookie", std::move(params),
        [name, host](const Json& reply, const std::string& failure) {
          if (failure.empty() && reply.value("success", true)) return;
          platform::Log("[Veltrane] - setCookie %s for %s failed: %s\n", name.c_str(), host.c_str(),
                        failure.empty() ? "refused" : failure.c_str());
        },
        PageSessionId());
    return true;
  }
  platform::Log("[Veltrane] - setCookie %s for %s failed: %s\n", name.c_str(), host.c_str(), error.c_str());
  return false;
}

std::optional<std::vector<StoredCookie>> ChromiumBrowser::StoredCookies() {
  Json result;
  std::string error;
  if (!session_.Call("Storage.getCookies", Json::object(), result, error, kDomTimeout)) {
    platform::Log("[Veltrane] - The cookie store could not be read: %s\n", error.c_str());
    return std::nullopt;
  }
  std::vector<StoredCookie> cookies;
  const Json* list = Member(result, "cookies");
  if (list == nullptr || !list->is_array()) return cookies;
  for (const Json& cookie : *list) {
    cookies.push_back(
        {TextOf(cookie, "name"), TextOf(cookie, "value"), TextOf(cookie, "domain"), TextOf(cookie, "path")});
  }
  return cookies;
}

std::string ChromiumBrowser::ProductName() const {
  std::lock_guard lock(state_->mutex);
  return state_->product;
}

std::string ChromiumBrowser::ProductVersion() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

int ChromiumBrowser::MajorVersion() const {
  std::string version = ProductVersion();
  return version.empty() || !isdigit(static_cast<unsigned char>(version[0])) ? 0 : base::LeadingInt32(version);
}

std::shared_ptr<MainDocument> ChromiumBrowser::MainDocumentDecision() const { return state_->mainDocument; }

std::string ChromiumBrowser::PageSessionId() const {
  std::lock_guard lock(state_->mutex);
  return state_->pageSession;
}

}  // namespace browser

#include "browser/chromium_browser.h"

#include <strings.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "browser/cookie_text.h"
#include "browser/error_codes.h"
#include "browser/protocol_time.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace browser {
namespace {

// Runs in a frame's isolated world: the element search of an element spec over one
// document. Returns the element's index among all elements (its source index) or -1.
constexpr char kFindElementScript[] = R"JS((function (q) {
  const attr = q.attribute, lower = attr.toLowerCase(), tag = q.tag.toLowerCase();
  const all = document.getElementsByTagName('*');
  const indexOf = (e) => Array.prototype.indexOf.call(all, e);
  if (lower === 'sourceindex') {
    const n = parseInt(q.value, 10);
    const e = all[n];
    return e && (!tag || e.tagName.toLowerCase() === tag) ? n : -1;
  }
  const textOf = (e) => {
    if (lower === 'innertext') return e.innerText || '';
    if (lower === 'innerhtml') return e.innerHTML || '';
    const name = lower === 'class' || lower === 'classname' ? 'class' : attr;
    const v = e.getAttribute(name);
    return v === null || v === undefined ? '' : String(v);
  };
  let list;
  if (lower === 'id' && q.mode === 0 && !tag) {
    const e = document.getElementById(q.value);
    list = e ? [e] : [];
  } else if (lower === 'name' && q.mode === 0) {
    list = document.getElementsByName(q.value);
  } else {
    list = tag ? document.getElementsByTagName(tag) : all;
  }
  for (const e of list) {
    if (tag && e.tagName.toLowerCase() !== tag) continue;
    const t = textOf(e).trim();
    if (!t) continue;
    if (q.mode === 0 ? t === q.value : q.mode === 1 ? t.startsWith(q.value) : t.includes(q.value)) return indexOf(e);
  }
  return -1;
}))JS";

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

std::string StringField(const Json& object, const char* name) {
  auto field = object.find(name);
  return field != object.end() && field->is_string() ? field->get<std::string>() : std::string();
}

std::string HostOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  size_t begin = scheme + 3;
  size_t end = url.find_first_of(":/?#", begin);
  return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void CollectFrames(const Json& tree, std::vector<std::string>& frames) {
  if (!tree.is_object() || !tree.contains("frame")) return;
  frames.push_back(StringField(tree["frame"], "id"));
  auto children = tree.find("childFrames");
  if (children == tree.end() || !children->is_array()) return;
  for (const auto& child : *children) CollectFrames(child, frames);
}

// An element found by a search: its frame and its index among that frame's elements.
class ChromiumElement : public IDomElement {
 public:
  ChromiumElement(std::string frameId, int sourceIndex) : frameId(std::move(frameId)), sourceIndex(sourceIndex) {}
  const std::string frameId;
  const int sourceIndex;
};

}  // namespace

struct ChromiumBrowser::State {
  std::mutex mutex;
  bool detached = false;
  BrowserEventHandlers handlers;
  std::string targetId;
  std::string pageSession;
  std::string mainFrameId;
  std::string mainFrameUrl;
  std::string mainRequestId;
  std::string mainRequestUrl;
  // Our own navigation was announced to the engine already; its document request is not
  // announced again.
  bool navigationAnnounced = false;
  std::string lastStatus;
  std::string title;
  std::string product;
  std::string version;
  WindowHandle topWindow = 0;
  std::atomic<int> readyState{0};

  // Whether the event is about the main document's request; its URL when it is.
  bool IsMainRequest(const Json& params, std::string& url) {
    std::lock_guard lock(mutex);
    if (StringField(params, "requestId") != mainRequestId) return false;
    url = mainRequestUrl;
    return true;
  }
  bool FromPage(const std::string& sessionId) {
    std::lock_guard lock(mutex);
    return !detached && !pageSession.empty() && sessionId == pageSession;
  }
  void SetReadyState(int state, int64_t ticks) {
    if (readyState.exchange(state) == state) return;
    if (handlers.readyStateChange) handlers.readyStateChange(state, ticks);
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

class ChromiumDocument : public IDomDocument {
 public:
  ChromiumDocument(DevToolsPipeSession& session, std::string pageSession)
      : session_(session), pageSession_(std::move(pageSession)) {}

  std::shared_ptr<IDomElement> FindElement(const ElementQuery& query) override {
    auto deadline = std::chrono::steady_clock::now() + ChromiumBrowser::kDomTimeout;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    Json result;
    std::string error;
    if (!session_.Call("Page.getFrameTree", {}, result, error, left(), pageSession_)) return nullptr;
    std::vector<std::string> frames;
    CollectFrames(result.value("frameTree", Json()), frames);
    Json q = {{"tag", query.tag},
              {"attribute", query.attribute},
              {"value", query.value},
              {"mode", static_cast<int>(query.mode)}};
    std::string expression = std::string(kFindElementScript) + "(" + q.dump() + ")";
    for (const auto& frameId : frames) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      // An isolated world reaches frames of every origin and is safe from page scripts.
      if (!session_.Call("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", "loadprobe"}}, result, error,
                         left(), pageSession_)) {
        continue;
      }
      Json context = result.value("executionContextId", Json());
      if (!context.is_number_integer()) continue;
      if (!session_.Call("Runtime.evaluate",
                         {{"expression", expression}, {"contextId", context}, {"returnByValue", true}}, result,
                         error, left(), pageSession_)) {
        continue;
      }
      Json value = result.contains("result") ? result["result"].value("value", Json()) : Json();
      if (value.is_number_integer() && value.get<int>() >= 0) {
        return std::make_shared<ChromiumElement>(frameId, value.get<int>());
      }
    }
    return nullptr;
  }

 private:
  DevToolsPipeSession& session_;
  std::string pageSession_;
};

ChromiumBrowser::ChromiumBrowser(DevToolsPipeSession& session, BrowserEventHandlers handlers)
    : session_(session), state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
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
    std::string id = StringField(info, "targetId");
    {
      std::lock_guard lock(state->mutex);
      if (state->detached || state->targetId.empty() || id == state->targetId) return;
    }
    if (StringField(info, "type") != "page") return;
    platform::Log("[Veltrane] - New window closed: %s\n", StringField(info, "url").c_str());
    session.SendCommand("Target.closeTarget", {{"targetId", id}}, nullptr);
  });
  session_.OnEvent("Target.targetInfoChanged", [weak](const Json& params, const std::string&) {
    auto state = weak.lock();
    if (!state) return;
    Json info = params.value("targetInfo", Json::object());
    std::string title = StringField(info, "title");
    {
      std::lock_guard lock(state->mutex);
      if (state->detached || StringField(info, "targetId") != state->targetId || title == state->title) return;
      state->title = title;
    }
    if (state->handlers.titleChange) state->handlers.titleChange(title, platform::NowTicks());
  });
  session_.OnEvent("Page.frameNavigated", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    Json frame = params.value("frame", Json::object());
    if (frame.contains("parentId")) return;
    std::lock_guard lock(state->mutex);
    state->mainFrameId = StringField(frame, "id");
    state->mainFrameUrl = StringField(frame, "url");
  });
  session_.OnEvent("Network.requestWillBeSent", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    int64_t ticks = EventTicksOrNow(params);
    std::string requestId = StringField(params, "requestId");
    std::string url = StringField(params.value("request", Json::object()), "url");
    bool mainDocument = false;
    bool announced = false;
    {
      std::lock_guard lock(state->mutex);
      std::string frameId = StringField(params, "frameId");
      mainDocument = StringField(params, "type") == "Document" && requestId == StringField(params, "loaderId") &&
                     (state->mainFrameId.empty() || frameId == state->mainFrameId);
      if (mainDocument) {
        if (state->mainFrameId.empty()) state->mainFrameId = frameId;
        // A redirect continues the same navigation.
        if (params.contains("redirectResponse") && requestId == state->mainRequestId) {
          state->mainRequestUrl = url;
          return;
        }
        state->mainRequestId = requestId;
        state->mainRequestUrl = url;
        if (state->navigationAnnounced) {
          state->navigationAnnounced = false;
          announced = true;
        }
      }
    }
    if (mainDocument) {
      if (!announced && state->handlers.beforeNavigate) state->handlers.beforeNavigate(url, ticks);
      state->SetReadyState(1, ticks);
      state->SetStatus("Resolving host...", ticks);
    } else {
      std::string host = HostOf(url);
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
    state->SetStatus("Waiting for " + HostOf(url) + "...", ticks);
    Json status = response.value("status", Json());
    if (status.is_number() && status.get<int>() >= 400 && state->handlers.navigateError) {
      state->handlers.navigateError(url, status.get<int>(), ticks);
    }
  });
  session_.OnEvent("Network.loadingFailed", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    std::string url;
    if (!state->IsMainRequest(params, url)) return;
    // A navigation we or the page replaced is no error of the document.
    if (params.value("canceled", false)) return;
    int32_t code = ErrorCodeForNetError(StringField(params, "errorText"));
    if (state->handlers.navigateError) state->handlers.navigateError(url, code, EventTicksOrNow(params));
  });
  session_.OnEvent("Page.domContentEventFired", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (state && state->FromPage(sessionId)) state->SetReadyState(3, EventTicksOrNow(params));
  });
  session_.OnEvent("Runtime.bindingCalled", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    if (state->handlers.pageBinding) state->handlers.pageBinding(StringField(params, "name"), platform::NowTicks());
  });
  session_.OnEvent("Page.loadEventFired", [weak](const Json& params, const std::string& sessionId) {
    auto state = weak.lock();
    if (!state || !state->FromPage(sessionId)) return;
    int64_t ticks = EventTicksOrNow(params);
    std::string url;
    {
      std::lock_guard lock(state->mutex);
      url = state->mainFrameUrl;
    }
    state->SetReadyState(4, ticks);
    state->SetStatus("Done", ticks);
    if (state->handlers.documentComplete) state->handlers.documentComplete(url, ticks);
  });
}

bool ChromiumBrowser::Attach(std::chrono::milliseconds timeout, std::string& error) {
  Json result;
  if (!session_.Call("Browser.getVersion", {}, result, error, timeout)) return false;
  std::string product = StringField(result, "product");  // "Chrome/156.0.8078.149"
  {
    std::lock_guard lock(state_->mutex);
    size_t slash = product.find('/');
    state_->product = slash == std::string::npos ? product : product.substr(0, slash);
    state_->version = slash == std::string::npos ? std::string() : product.substr(slash + 1);
  }
  if (!session_.Call("Target.setDiscoverTargets", {{"discover", true}}, result, error, timeout)) return false;
  std::string targetId;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The app window's page target appears shortly after start.
  while (targetId.empty()) {
    if (!session_.Call("Target.getTargets", {}, result, error, timeout)) return false;
    for (const auto& info : result.value("targetInfos", Json::array())) {
      if (StringField(info, "type") == "page") {
        targetId = StringField(info, "targetId");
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
  std::string pageSession = StringField(result, "sessionId");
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
       }) {
    if (!session_.Call(method, params, result, error, timeout, pageSession)) {
      error = method + ": " + error;
      return false;
    }
  }
  if (session_.Call("Page.getFrameTree", {}, result, error, timeout, pageSession)) {
    Json frame = result.value("frameTree", Json::object()).value("frame", Json::object());
    std::lock_guard lock(state_->mutex);
    state_->mainFrameId = StringField(frame, "id");
    state_->mainFrameUrl = StringField(frame, "url");
  }
  if (session_.Call("Runtime.evaluate", {{"expression", "document.readyState"}, {"returnByValue", true}}, result,
                    error, timeout, pageSession)) {
    std::string ready = StringField(result.value("result", Json::object()), "value");
    state_->readyState = ready == "complete" ? 4 : ready == "interactive" ? 3 : ready == "loading" ? 1 : 0;
  }
  error.clear();
  return true;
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
        std::string failure = !error.empty() ? error : StringField(result, "errorText");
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
  return std::make_shared<ChromiumDocument>(session_, pageSession);
}

bool ChromiumBrowser::DownloadToCache(const std::string& url) {
  std::string pageSession, frameId;
  {
    std::lock_guard lock(state_->mutex);
    pageSession = state_->pageSession;
    frameId = state_->mainFrameId;
  }
  Json result;
  std::string error;
  if (!session_.Call("Network.loadNetworkResource",
                     {{"frameId", frameId}, {"url", url}, {"options", {{"disableCache", false}, {"includeCredentials", true}}}},
                     result, error, kDownloadTimeout, pageSession)) {
    platform::Log("[Veltrane] - Download of %s failed: %s\n", url.c_str(), error.c_str());
    return false;
  }
  return result.value("resource", Json::object()).value("success", false);
}

bool ChromiumBrowser::SetCookie(const std::string& url, const std::string& cookieText) {
  const std::string host = HostOf(url);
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
  return version.empty() || !isdigit(static_cast<unsigned char>(version[0])) ? 0 : std::stoi(version);
}

std::string ChromiumBrowser::PageSessionId() const {
  std::lock_guard lock(state_->mutex);
  return state_->pageSession;
}

ChromiumCache::ChromiumCache(DevToolsPipeSession& session, std::function<std::string()> pageSessionId,
                             const std::string& profileFolder)
    : session_(session),
      pageSessionId_(std::move(pageSessionId)),
      index_((std::filesystem::path(profileFolder) / kCacheIndexFileName).string()) {
  indexRead_ = index_.Load();
  if (!indexRead_) platform::Log("[Veltrane] - The cache index in %s could not be read\n", profileFolder.c_str());
}

ChromiumCache::~ChromiumCache() {
  std::lock_guard lock(mutex_);
  if (indexDirty_) SaveIndexLocked();
}

void ChromiumCache::ClearBrowserCache() {
  Json result;
  std::string error;
  if (session_.Call("Network.clearBrowserCache", {}, result, error, std::chrono::seconds(10), pageSessionId_())) {
    return;
  }
  if (error == "reader thread") {
    // A measurement started by a browser event: the command cannot be waited for here,
    // so it goes out in order behind what the browser already does.
    session_.SendCommand(
        "Network.clearBrowserCache", {},
        [](const Json&, const std::string& failure) {
          if (!failure.empty()) platform::Log("[Veltrane] - Clearing the browser cache failed: %s\n", failure.c_str());
        },
        pageSessionId_());
    return;
  }
  platform::Log("[Veltrane] - Clearing the browser cache failed: %s\n", error.c_str());
}

void ChromiumCache::ClearAllButCookies() {
  ClearBrowserCache();
  bool hadPending = false;
  {
    std::lock_guard lock(mutex_);
    index_.Clear();
    // An unreadable index file is replaced now that nothing is cached.
    indexRead_ = true;
    hadPending = !pending_.empty();
    pending_.clear();
    SaveIndexLocked();
  }
  if (hadPending) Changed();
}

void ChromiumCache::DeleteEntriesExpiringBefore(int64_t wallSeconds) {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = indexRead_;
    if (known) {
      std::vector<std::string> deleted = index_.DeleteEntriesExpiringBefore(wallSeconds);
      for (const std::string& url : deleted) pending_[url] = kBypassLines;
      if (deleted.empty()) return;
      SaveIndexLocked();
    }
  }
  if (!known) {
    // Without an index nothing tells which entries expire soon: every entry goes.
    ClearAllButCookies();
    return;
  }
  Changed();
}

void ChromiumCache::ExpireEntries(uint32_t withinTenths) {
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> expired = index_.ExpireEntries(nowMs, withinTenths);
    for (const std::string& url : expired) pending_[url] = kRevalidateLines;
    if (expired.empty()) return;
    SaveIndexLocked();
  }
  Changed();
}

void ChromiumCache::ResponseFetched(const std::string& url, std::string_view headers, int64_t responseTimeMs) {
  std::lock_guard lock(mutex_);
  index_.RecordResponse(url, headers, responseTimeMs);
  // The browser holds a fresh copy now (or none): the entry is what the headers say.
  pending_.erase(url);
  indexDirty_ = true;
}

void ChromiumCache::ServedFromCache(const std::string& url, int64_t whenMs) {
  std::lock_guard lock(mutex_);
  index_.RecordAccess(url, whenMs);
  indexDirty_ = true;
}

std::vector<std::string> ChromiumCache::PendingUrls() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> urls;
  urls.reserve(pending_.size());
  for (const auto& [url, lines] : pending_) urls.push_back(url);
  return urls;
}

std::string ChromiumCache::PendingRequestHeaders(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(url);
  return found == pending_.end() ? std::string() : found->second;
}

void ChromiumCache::OnPendingRequestsChanged(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  pendingChanged_ = std::move(handler);
}

void ChromiumCache::Changed() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = pendingChanged_;
  }
  if (handler) handler();
}

void ChromiumCache::SaveIndexLocked() {
  indexDirty_ = false;
  if (!indexRead_) return;  // never overwrite an index we could not read
  if (!index_.Save()) platform::Log("[Veltrane] - The cache index could not be saved\n");
}

}  // namespace browser

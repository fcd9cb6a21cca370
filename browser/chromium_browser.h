#pragma once
// The hosted browser control over the DevTools protocol: the page target of the one
// browser window, attached in flat session mode. Events reach the shell as callbacks on
// the session's reader thread, each with the event's own CLOCK_MONOTONIC instant in ticks
// (apply it with platform::ScopedEventTime).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/devtools_pipe_session.h"

namespace browser {

class MainDocument;

struct BrowserEventHandlers {
  // The main frame's document request, before any request of that document; for a
  // navigation of ours, before the browser is asked to start it.
  std::function<void(const std::string& url, int64_t ticks)> beforeNavigate;
  // The main frame's load event; `url` is the main frame's document.
  std::function<void(const std::string& url, int64_t ticks)> documentComplete;
  // A failed main document: network error code (error_codes.h) or HTTP status >= 400;
  // result_code::kRendererCrashed when the page's renderer died under it.
  std::function<void(const std::string& url, int32_t code, int64_t ticks)> navigateError;
  // The status line ("Resolving host...", "Waiting for HOST...", "Done").
  std::function<void(const std::string& text, int64_t ticks)> statusText;
  std::function<void(const std::string& title, int64_t ticks)> titleChange;
  // The ready state changed (0..4).
  std::function<void(int state, int64_t ticks)> readyStateChange;
  // The page called one of the functions the host gives every page (kScriptDoneBinding).
  std::function<void(const std::string& name, int64_t ticks)> pageBinding;
  // The browser began a download, which it saves silently into the download folder.
  std::function<void(const std::string& url, int64_t ticks)> downloadBegin;
  // The download ended: completed into `savedFile`, or cancelled by the browser.
  std::function<void(const std::string& url, const std::string& savedFile, bool completed, int64_t ticks)> downloadEnd;
};

class ChromiumBrowser : public IBrowser, public std::enable_shared_from_this<ChromiumBrowser> {
 public:
  ChromiumBrowser(DevToolsPipeSession& session, BrowserEventHandlers handlers);
  ~ChromiumBrowser() override;
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // Finds the page target, attaches to it, enables the domains and reads the version.
  // Waits for the browser (bounded): call it before the event loop runs, or off it.
  bool Attach(std::chrono::milliseconds timeout, std::string& error);
  // Where Attach has the browser save every download, without asking anyone; with no
  // folder the browser refuses downloads.
  void SetDownloadFolder(std::string folder);

  void Navigate(const std::string& url) override;
  void Quit() override;
  // The cached state; never asks the browser.
  int ReadyState() override;
  WindowHandle TopWindow() override;
  std::shared_ptr<IDomDocument> Document() override;
  bool DownloadToCache(const std::string& url, std::chrono::milliseconds limit) override;
  // Through the protocol's cookie store, which takes cookies of any site.
  bool SetCookie(const std::string& url, const std::string& cookieText) override;
  // The store of the browser's default context, every site's cookies.
  std::optional<std::vector<StoredCookie>> StoredCookies() override;
  // From the main frame's performance entries, in a world of our own (page scripts cannot
  // change what it sees); chromium_paint_entries.cpp.
  std::optional<PagePaintEntries> ReadPaintEntries() override;

  // The shell tells us the window it found (FindBrowserWindow).
  void SetTopWindow(WindowHandle window);
  // "Chromium", "156.0.8078.149" and 156, from Browser.getVersion.
  std::string ProductName() const;
  std::string ProductVersion() const;
  int MajorVersion() const;
  std::string PageSessionId() const;
  // Which request is the page's main document, as this host decides it for its events;
  // the network adapter is told by the same decision.
  std::shared_ptr<MainDocument> MainDocumentDecision() const;

  // A bound for DOM searches that wait on the browser.
  static constexpr std::chrono::milliseconds kDomTimeout{2000};

 private:
  struct State;
  void RegisterEvents();
  DevToolsPipeSession& session_;
  std::shared_ptr<State> state_;
};

}  // namespace browser

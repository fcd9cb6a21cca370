#pragma once
// What the engine asks of a hosted browser and of the windows it draws in. The Chromium
// host implements these over the DevTools protocol and the X display; tests fake them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"

namespace browser {

// An X window id; 0 is no window.
using WindowHandle = uint64_t;

enum class MatchMode { Exact = 0, StartsWith = 1, Contains = 2 };

struct ElementQuery {
  std::string tag;        // empty: any tag
  std::string attribute;  // "id", "name", "className", "innerText", "innerHtml", "sourceIndex", ...
  std::string value;
  MatchMode mode = MatchMode::Exact;
};

// An event fired at an element, as the page's handlers see it.
struct DomEvent {
  enum class Kind { kKey, kMouse, kPlain };
  Kind kind = Kind::kPlain;
  // The event's type without the "on" of its handler: "keydown", "click", a page's own name.
  std::string type;
  // Keys: the key code (also the event's `which`) and the modifiers held.
  int keyCode = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  // Mouse: where in the window's client area.
  int clientX = 0;
  int clientY = 0;
};

// An element of a page, held for the commands that act on it; released when it goes.
// Every operation fails (false, or empty) once the element's document is gone.
class IDomElement {
 public:
  virtual ~IDomElement() = default;
  // Lower-case ("input", "textarea", "select", "form", ...).
  virtual std::string TagName() = 0;
  // Sets "value", "innerText" or "innerHTML"; false when the element refuses it (a value
  // it does not take, such as an option a select lacks, reads back otherwise).
  virtual bool SetProperty(const std::string& name, const std::string& value) = 0;
  virtual bool IsDisabled() = 0;
  virtual bool Click() = 0;
  // Submits the element as a form; false when it is none.
  virtual bool Submit() = 0;
  virtual bool Focus() = 0;
  virtual bool FireEvent(const DomEvent& event) = 0;
  // Clicks it as a user would and answers the file chooser that opens with the file at
  // `path`; false when no chooser opened and took the file within `limit`.
  virtual bool ChooseFile(const std::string& path, std::chrono::milliseconds limit) = 0;
};

// A document of the page (the main frame's or a frame's). The search walks its frames
// too, including frames of other origins.
class IDomDocument {
 public:
  virtual ~IDomDocument() = default;
  virtual std::shared_ptr<IDomElement> FindElement(const ElementQuery& query) = 0;
  // Evaluates a script expression in this document and in every frame within it (this
  // document first, then its frames depth first), each in a world of its own that the
  // page's scripts cannot change. One value per document whose expression gave a string.
  virtual std::vector<std::string> EvaluateInEveryFrame(const std::string& expression) = 0;
  // The same in this document alone; nullopt when it could not run or gave no string.
  virtual std::optional<std::string> Evaluate(const std::string& expression) = 0;
  // The element that has the focus (the body when none has).
  virtual std::shared_ptr<IDomElement> ActiveElement() = 0;
  // Runs the code in the page's own world, where the page's globals are; what it gives or
  // throws is not examined.
  virtual void ExecuteScript(const std::string& code) = 0;
};

// A cookie of the browser's store.
struct StoredCookie {
  std::string name;
  std::string value;
  std::string domain;  // as the store holds it: a domain cookie with its leading '.'
  std::string path;
};

// A layout shift of the page (shifts right after user input are not reported).
struct LayoutShift {
  double startMs = 0.0;  // from the page's time origin
  double value = 0.0;
};

// What the page's own performance entries say of its paints, read when the page is done.
struct PagePaintEntries {
  // The page's time origin (its navigation start) on the engine's clock.
  int64_t timeOriginTicks = 0;
  // From the time origin; nothing when the page has no such entry.
  std::optional<double> firstContentfulPaintMs;
  std::optional<double> largestContentfulPaintMs;
  std::vector<LayoutShift> layoutShifts;
  // The body element's scroll height; 0 without a body.
  int bodyScrollHeight = 0;
};

// The hosted browser control.
class IBrowser {
 public:
  virtual ~IBrowser() = default;
  virtual void Navigate(const std::string& url) = 0;
  virtual void Quit() = 0;
  // 0 uninitialized .. 4 complete.
  virtual int ReadyState() = 0;
  virtual WindowHandle TopWindow() = 0;
  virtual std::shared_ptr<IDomDocument> Document() = 0;
  // Fetches the URL into the browser's cache without showing it, waiting at most `limit`
  // for the whole body; false on failure.
  virtual bool DownloadToCache(const std::string& url, std::chrono::milliseconds limit) = 0;
  // Stores a cookie ("name=value; attributes") for the URL in the browser's cookie store,
  // cross-site cookies allowed; false when the store refuses it. A browser without a
  // cookie store refuses every cookie.
  virtual bool SetCookie(const std::string& url, const std::string& cookieText) {
    (void)url;
    (void)cookieText;
    return false;
  }
  // Every cookie of the browser's store, of every site; nullopt when the store cannot be
  // read. A browser without a cookie store has none.
  virtual std::optional<std::vector<StoredCookie>> StoredCookies() { return std::vector<StoredCookie>{}; }
  // The main frame's paint entries; nothing when the browser cannot give them.
  virtual std::optional<PagePaintEntries> ReadPaintEntries() { return std::nullopt; }
};

// The function every page can call to say that its script is done ("waitForJSDone"):
// the host exposes it as a protocol binding and hands the call to the engine.
inline constexpr char kScriptDoneBinding[] = "loadprobeScriptDone";

struct WindowRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// A message target bound to one thread (the browser's thread windows).
class IThreadWindow {
 public:
  virtual ~IThreadWindow() = default;
  virtual void Post(uint32_t message) = 0;
};

class IWindowSystem {
 public:
  virtual ~IWindowSystem() = default;
  // The browser's content window of this process and its top-level window.
  virtual bool FindBrowserWindow(WindowHandle& content, WindowHandle& top) = 0;
  virtual bool IsLiveWindow(WindowHandle window) = 0;
  virtual bool GetScreenRect(WindowHandle window, WindowRect& rect) = 0;
  // Copies what the screen shows of the window into a 24-bit image.
  virtual bool Capture(WindowHandle window, platform::Image& image) = 0;
  // Makes pending drawing reach the screen before a capture.
  virtual void FlushDrawing() = 0;
  virtual void MakeTopmost(WindowHandle window) = 0;
  // Restores the window and makes it topmost at the given place, without activating it.
  virtual void PlaceWindow(WindowHandle window, int left, int top, int width, int height) = 0;
  virtual void PostClose(WindowHandle window) = 0;
  // A hidden window on the calling thread whose messages go to `handler` on that thread.
  virtual std::unique_ptr<IThreadWindow> CreateThreadWindow(const std::string& name,
                                                            std::function<void(uint32_t message)> handler) = 0;
};

// The browser's HTTP cache as the engine prepares it before a measurement.
class IBrowserCache {
 public:
  virtual ~IBrowserCache() = default;
  // Deletes every entry but cookies.
  virtual void ClearAllButCookies() = 0;
  // Deletes every entry (cookies excepted) whose expiry, in seconds since 1970, is earlier
  // than `wallSeconds`.
  virtual void DeleteEntriesExpiringBefore(int64_t wallSeconds) = 0;
  // Marks entries as expired so the browser revalidates them: every entry when
  // `withinTenths` is 0, else the entries not yet expired whose expiry is at most that many
  // tenths of a second away. Entries already expired are left alone.
  virtual void ExpireEntries(uint32_t withinTenths) { (void)withinTenths; }
};

}  // namespace browser

#pragma once
// The browser's windows on the X display: finding the content window, geometry, captures
// of what the screen shows, placement, and paint notifications from XDamage.
//
// The window we pick is the browser's mapped top-level X window (WM_CLASS class
// "Chromium-browser", or any class starting "chromium") whose _NET_WM_PID is the
// browser's process: Chromium draws a whole window into one X window, and in kiosk mode
// it has no frame or toolbar, so the window's area is exactly the page viewport. With
// several candidates the largest wins (the others are 1x1 and 10x10 helpers).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "browser/browser.h"
#include "browser/x_display.h"
#include "platform/message_loop.h"

typedef struct _XDisplay Display;
typedef struct _XImage XImage;

namespace browser {

class XWindowSystem : public IWindowSystem {
 public:
  // Called on our X event thread for each damage of the watched window, with the damaged
  // rectangle (window coordinates) and the instant it was read.
  using PaintHandler = std::function<void(WindowHandle window, const WindowRect& area, int64_t ticks)>;

  // `loop` is the user-interface thread's message loop; thread windows post through it.
  XWindowSystem(const XDisplayEndpoint& display, platform::IMessageLoop& loop);
  ~XWindowSystem() override;
  XWindowSystem(const XWindowSystem&) = delete;
  XWindowSystem& operator=(const XWindowSystem&) = delete;

  // False when the display cannot be opened or lacks XDamage.
  bool Open(std::string& error);
  // The browser whose windows are looked for.
  void SetBrowserProcess(pid_t pid);
  // Paints are reported for the window FindBrowserWindow found last.
  void SetPaintHandler(PaintHandler handler);
  // Ends the event thread: once it returns no paint handler runs any more, so what the
  // handler reaches may go. Captures still work. Not on the event thread itself.
  void StopPaintEvents();

  bool FindBrowserWindow(WindowHandle& content, WindowHandle& top) override;
  bool IsLiveWindow(WindowHandle window) override;
  bool GetScreenRect(WindowHandle window, WindowRect& rect) override;
  bool Capture(WindowHandle window, platform::Image& image) override;
  void FlushDrawing() override;
  void MakeTopmost(WindowHandle window) override;
  void PlaceWindow(WindowHandle window, int left, int top, int width, int height) override;
  void PostClose(WindowHandle window) override;
  std::unique_ptr<IThreadWindow> CreateThreadWindow(const std::string& name,
                                                    std::function<void(uint32_t message)> handler) override;

 private:
  class SharedScreenImage;

  void EventLoop();
  void WatchWindow(WindowHandle window);
  // The screen area from the server, through shared memory where the server offers it;
  // nullptr when it cannot be read. Caller holds callsMutex_.
  XImage* ReadScreen(int left, int top, int width, int height, bool& shared);

  XDisplayEndpoint endpoint_;
  platform::IMessageLoop& loop_;
  // Calls come from the UI thread and the progress sampler: one connection, one lock.
  std::mutex callsMutex_;
  Display* calls_ = nullptr;
  // Under callsMutex_: reused while captures keep their size; none once the server
  // refused shared memory.
  std::unique_ptr<SharedScreenImage> sharedImage_;
  bool sharedMemoryRefused_ = false;
  // The damage connection belongs to the event thread.
  Display* events_ = nullptr;
  int damageEventBase_ = 0;
  int wakeFd_ = -1;
  std::atomic<pid_t> browserPid_{0};
  std::atomic<WindowHandle> watchRequest_{0};
  std::mutex handlerMutex_;
  PaintHandler paintHandler_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lost_{false};
  std::thread eventThread_;
};

}  // namespace browser

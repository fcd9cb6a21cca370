#include "browser/x_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/log.h"

namespace browser {
namespace {

// Windows vanish between a query and the next request; such errors are expected.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A display that goes away (the private server stopped) must not end the program, as
// Xlib's default handler would: the connection is marked dead and no longer used.
int ReturnFromIOError(Display*) { return 0; }
void MarkConnectionLost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

bool IsBrowserClass(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  bool browser = hint.res_class != nullptr && strncasecmp(hint.res_class, "chromium", 8) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return browser;
}

pid_t WindowPid(Display* display, Window window) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
  if (pidAtom == None) return 0;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// Depth-first over the tree: with a window manager the browser's windows sit in frames.
void CollectCandidates(Display* display, Window window, pid_t pid, Window& best, long& bestArea, int depth) {
  if (depth > 8) return;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (WindowPid(display, children[i]) == pid && IsBrowserClass(display, children[i])) {
      long area = static_cast<long>(attributes.width) * attributes.height;
      if (area > bestArea) {
        best = children[i];
        bestArea = area;
      }
      continue;
    }
    CollectCandidates(display, children[i], pid, best, bestArea, depth + 1);
  }
  if (children) XFree(children);
}

class LoopThreadWindow : public IThreadWindow {
 public:
  LoopThreadWindow(platform::IMessageLoop& loop, std::function<void(uint32_t)> handler)
      : loop_(loop), handler_(std::make_shared<std::function<void(uint32_t)>>(std::move(handler))) {}
  ~LoopThreadWindow() override { *alive_ = false; }
  void Post(uint32_t message) override {
    // Messages still queued when the window goes are dropped, as a destroyed window's are.
    loop_.Post([alive = alive_, handler = handler_, message] {
      if (*alive && *handler) (*handler)(message);
    });
  }

 private:
  platform::IMessageLoop& loop_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::function<void(uint32_t)>> handler_;
};

}  // namespace

// A screen area the server writes straight into memory we share with it: a capture of a
// whole window is megabytes, which over the socket cost the server and us a copy each,
// many times a second while a page paints.
class XWindowSystem::SharedScreenImage {
 public:
  // nullptr when the server has no shared memory for us. Once `connectionLost` is set,
  // nothing more is sent on the connection.
  static std::unique_ptr<SharedScreenImage> Create(Display* display, const std::atomic<bool>& connectionLost, int width,
                                                   int height) {
    if (!XShmQueryExtension(display)) return nullptr;
    const int screen = DefaultScreen(display);
    auto shared = std::unique_ptr<SharedScreenImage>(new SharedScreenImage(display, connectionLost));
    shared->image_ =
        XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                        &shared->segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (shared->image_ == nullptr) return nullptr;
    shared->segment_.shmid = shmget(
        IPC_PRIVATE, static_cast<size_t>(shared->image_->bytes_per_line) * static_cast<size_t>(shared->image_->height),
        IPC_CREAT | 0600);
    if (shared->segment_.shmid < 0) return nullptr;
    void* memory = shmat(shared->segment_.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes when both sides have let go, even if
    // this process dies first.
    shmctl(shared->segment_.shmid, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) return nullptr;
    shared->segment_.shmaddr = shared->image_->data = static_cast<char*>(memory);
    shared->segment_.readOnly = False;
    if (!XShmAttach(display, &shared->segment_)) return nullptr;
    shared->attached_ = true;
    // A refused attach surfaces as the first read's failure (errors are ignored here).
    XSync(display, False);
    return shared;
  }

  ~SharedScreenImage() {
    if (attached_ && !connectionLost_) {
      XShmDetach(display_, &segment_);
      XSync(display_, False);
    }
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment, not Xlib's memory
      XDestroyImage(image_);
    }
  }
  SharedScreenImage(const SharedScreenImage&) = delete;
  SharedScreenImage& operator=(const SharedScreenImage&) = delete;

  bool Fits(int width, int height) const { return image_->width == width && image_->height == height; }
  // The image, or nullptr when the server did not fill it.
  XImage* Read(Window root, int left, int top) {
    return XShmGetImage(display_, root, image_, left, top, AllPlanes) ? image_ : nullptr;
  }

 private:
  SharedScreenImage(Display* display, const std::atomic<bool>& connectionLost)
      : display_(display), connectionLost_(connectionLost) {}

  Display* display_;
  const std::atomic<bool>& connectionLost_;
  XShmSegmentInfo segment_{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

XWindowSystem::XWindowSystem(const XDisplayEndpoint& display, platform::IMessageLoop& loop)
    : endpoint_(display), loop_(loop) {}

XWindowSystem::~XWindowSystem() {
  StopPaintEvents();
  sharedImage_.reset();
  // A lost connection cannot be closed cleanly; its memory is left.
  if (events_ && !lost_) XCloseDisplay(events_);
  if (calls_ && !lost_) XCloseDisplay(calls_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool XWindowSystem::Open(std::string& error) {
  if (calls_) return true;
  XInitThreads();
  XSetErrorHandler(IgnoreXError);
  XSetIOErrorHandler(ReturnFromIOError);
  UseDisplayAuthorization(endpoint_);
  calls_ = XOpenDisplay(endpoint_.name.c_str());
  events_ = XOpenDisplay(endpoint_.name.c_str());
  if (calls_ == nullptr || lost_ || events_ == nullptr) {
    error = "cannot open display " + endpoint_.name;
    return false;
  }
  XSetIOErrorExitHandler(calls_, MarkConnectionLost, &lost_);
  XSetIOErrorExitHandler(events_, MarkConnectionLost, &lost_);
  int damageError = 0;
  if (!XDamageQueryExtension(events_, &damageEventBase_, &damageError)) {
    error = "display " + endpoint_.name + " has no DAMAGE extension";
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  eventThread_ = std::thread([this] { EventLoop(); });
  return true;
}

void XWindowSystem::SetBrowserProcess(pid_t pid) { browserPid_ = pid; }

void XWindowSystem::StopPaintEvents() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
  }
  if (eventThread_.joinable()) eventThread_.join();
}

void XWindowSystem::SetPaintHandler(PaintHandler handler) {
  std::lock_guard lock(handlerMutex_);
  paintHandler_ = std::move(handler);
}

bool XWindowSystem::FindBrowserWindow(WindowHandle& content, WindowHandle& top) {
  content = top = 0;
  if (calls_ == nullptr || lost_ || browserPid_ == 0) return false;
  Window best = 0;
  {
    std::lock_guard lock(callsMutex_);
    long bestArea = 0;
    CollectCandidates(calls_, DefaultRootWindow(calls_), browserPid_, best, bestArea, 0);
  }
  if (best == 0) return false;
  content = top = best;
  WatchWindow(best);
  return true;
}

void XWindowSystem::WatchWindow(WindowHandle window) {
  if (watchRequest_.exchange(window) == window || wakeFd_ < 0) return;
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof(one));
}

bool XWindowSystem::IsLiveWindow(WindowHandle window) {
  if (calls_ == nullptr || lost_ || window == 0) return false;
  std::lock_guard lock(callsMutex_);
  XWindowAttributes attributes;
  return XGetWindowAttributes(calls_, window, &attributes) != 0;
}

bool XWindowSystem::GetScreenRect(WindowHandle window, WindowRect& rect) {
  if (calls_ == nullptr || lost_ || window == 0) return false;
  std::lock_guard lock(callsMutex_);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(calls_, window, &attributes) == 0) return false;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(calls_, window, attributes.root, 0, 0, &x, &y, &child)) return false;
  rect = WindowRect{x, y, x + attributes.width, y + attributes.height};
  return true;
}

XImage* XWindowSystem::ReadScreen(int left, int top, int width, int height, bool& shared) {
  Window root = DefaultRootWindow(calls_);
  shared = false;
  if (!sharedMemoryRefused_) {
    if (sharedImage_ == nullptr || !sharedImage_->Fits(width, height)) {
      sharedImage_.reset();
      sharedImage_ = SharedScreenImage::Create(calls_, lost_, width, height);
    }
    if (XImage* image = sharedImage_ != nullptr ? sharedImage_->Read(root, left, top) : nullptr) {
      shared = true;
      return image;
    }
    // A remote display, or a server without the extension: the socket it is.
    sharedImage_.reset();
    sharedMemoryRefused_ = true;
  }
  return XGetImage(calls_, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                   ZPixmap);
}

bool XWindowSystem::Capture(WindowHandle window, platform::Image& image) {
  WindowRect rect;
  if (!GetScreenRect(window, rect)) return false;
  std::lock_guard lock(callsMutex_);
  // What the screen shows: the root's pixels over the window, clipped to the screen.
  int screenWidth = DisplayWidth(calls_, DefaultScreen(calls_));
  int screenHeight = DisplayHeight(calls_, DefaultScreen(calls_));
  int left = std::max(rect.left, 0), top = std::max(rect.top, 0);
  int right = std::min(rect.right, screenWidth), bottom = std::min(rect.bottom, screenHeight);
  if (right <= left || bottom <= top) return false;
  bool shared = false;
  XImage* shot = ReadScreen(left, top, right - left, bottom - top, shared);
  if (shot == nullptr) return false;
  platform::Image result(rect.Width(), rect.Height(), 24);
  // Off-screen parts of the window read as white.
  if (left != rect.left || top != rect.top || right != rect.right || bottom != rect.bottom) {
    result.Fill({0xFF, 0xFF, 0xFF});
  }
  const bool fast = shot->bits_per_pixel == 32 && shot->red_mask == 0xFF0000 && shot->green_mask == 0xFF00 &&
                    shot->blue_mask == 0xFF && shot->byte_order == LSBFirst;
  for (int y = 0; y < shot->height; ++y) {
    uint8_t* row = result.Row(rect.Height() - 1 - (y + top - rect.top));
    if (row == nullptr) continue;
    uint8_t* out = row + 3 * (left - rect.left);
    if (fast) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(shot->data) + static_cast<size_t>(y) * shot->bytes_per_line;
      for (int x = 0; x < shot->width; ++x, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
    } else {
      for (int x = 0; x < shot->width; ++x, out += 3) {
        unsigned long pixel = XGetPixel(shot, x, y);
        auto channel = [pixel](unsigned long mask) -> uint8_t {
          if (mask == 0) return 0;
          int shift = __builtin_ctzl(mask);
          unsigned long bits = mask >> shift;
          return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / bits);
        };
        out[0] = channel(shot->blue_mask);
        out[1] = channel(shot->green_mask);
        out[2] = channel(shot->red_mask);
      }
    }
  }
  if (!shared) XDestroyImage(shot);
  image = std::move(result);
  return true;
}

void XWindowSystem::FlushDrawing() {
  if (calls_ == nullptr || lost_) return;
  std::lock_guard lock(callsMutex_);
  XSync(calls_, False);
}

void XWindowSystem::MakeTopmost(WindowHandle window) {
  if (calls_ == nullptr || lost_ || window == 0) return;
  std::lock_guard lock(callsMutex_);
  XRaiseWindow(calls_, window);
  XFlush(calls_);
}

void XWindowSystem::PlaceWindow(WindowHandle window, int left, int top, int width, int height) {
  if (calls_ == nullptr || lost_ || window == 0 || width <= 0 || height <= 0) return;
  std::lock_guard lock(callsMutex_);
  XMapRaised(calls_, window);
  XMoveResizeWindow(calls_, window, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(calls_);
}

void XWindowSystem::PostClose(WindowHandle window) {
  if (calls_ == nullptr || lost_ || window == 0) return;
  std::lock_guard lock(callsMutex_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(calls_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(calls_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(calls_, window, False, NoEventMask, &event);
  XFlush(calls_);
}

std::unique_ptr<IThreadWindow> XWindowSystem::CreateThreadWindow(const std::string&,
                                                                 std::function<void(uint32_t)> handler) {
  return std::make_unique<LoopThreadWindow>(loop_, std::move(handler));
}

void XWindowSystem::EventLoop() {
  Window watched = 0;
  Damage damage = 0;
  while (!stopping_ && !lost_) {
    WindowHandle wanted = watchRequest_;
    if (wanted != watched) {
      if (damage != 0) XDamageDestroy(events_, damage);
      damage = 0;
      watched = static_cast<Window>(wanted);
      // Non-empty reports with a subtract after each: one event per burst of drawing.
      if (watched != 0) damage = XDamageCreate(events_, watched, XDamageReportNonEmpty);
      XFlush(events_);
    }
    while (!lost_ && XPending(events_) > 0) {
      XEvent event;
      XNextEvent(events_, &event);
      if (event.type != damageEventBase_ + XDamageNotify) continue;
      auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&event);
      // Subtract before anyone looks at the window: drawing that lands while the handler
      // captures must raise a new event, not merge into the one being handled. The handler
      // reads the window on another connection, which the server may serve first: the
      // round trip makes sure the subtract is done before. Reading the window never
      // damages it, so every event is the browser's own drawing.
      XDamageSubtract(events_, notify->damage, None, None);
      XSync(events_, False);
      if (notify->drawable != watched) continue;
      int64_t ticks = platform::NowTicks();
      WindowRect area{notify->area.x, notify->area.y, notify->area.x + notify->area.width,
                      notify->area.y + notify->area.height};
      PaintHandler handler;
      {
        std::lock_guard lock(handlerMutex_);
        handler = paintHandler_;
      }
      if (handler) handler(watched, area, ticks);
    }
    XFlush(events_);
    pollfd fds[2] = {{ConnectionNumber(events_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, 500) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof(count));
    }
  }
  if (damage != 0 && !lost_) XDamageDestroy(events_, damage);
}

}  // namespace browser

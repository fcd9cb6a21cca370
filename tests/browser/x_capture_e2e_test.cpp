// Captures of windows on a private X display: every pixel where the window is, white where
// it leaves the screen, and the right size after the window changes size.
#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "browser/x_display.h"
#include "browser/x_window_system.h"
#include "platform/image.h"
#include "platform/message_loop.h"
#include "tests/engine/engine_fakes.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kBlue = 0x3060C0;
constexpr unsigned long kRed = 0xE02010;

// A 320 x 240 screen with one blue window whose top-left 10 x 10 pixels are red.
class XCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("loadprobe-x-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    server_ = std::make_unique<browser::PrivateXServer>(folder_.string(), "320x240x24");
    std::string error;
    ASSERT_TRUE(server_->Start(error)) << error;
    windows_ = std::make_unique<browser::XWindowSystem>(server_->Endpoint(), loop_);
    ASSERT_TRUE(windows_->Open(error)) << error;
    display_ = XOpenDisplay(server_->Endpoint().name.c_str());
    ASSERT_NE(display_, nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 20, 100, 50, 0, 0, kBlue);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }

  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    windows_.reset();
    server_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Places and sizes the window, then paints its red corner.
  void Place(int left, int top, unsigned width, unsigned height) {
    XMoveResizeWindow(display_, window_, left, top, width, height);
    XClearWindow(display_, window_);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, kRed);
    XFillRectangle(display_, window_, gc, 0, 0, 10, 10);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // A capture whose centre shows the window's blue: the server has drawn what we asked.
  platform::Image CaptureDrawn() {
    platform::Image image;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      EXPECT_TRUE(windows_->Capture(window_, image));
      if (image.width() > 20 && Colour(image.GetPixel(15, image.height() / 2)) == kBlue) break;
      std::this_thread::sleep_for(50ms);
    }
    return image;
  }

  static unsigned long Colour(platform::Image::Rgb pixel) {
    return static_cast<unsigned long>(pixel.red) << 16 | static_cast<unsigned long>(pixel.green) << 8 | pixel.blue;
  }
  // Rows counted from the top of the window, as on the screen.
  static unsigned long At(const platform::Image& image, int x, int fromTop) {
    return Colour(image.GetPixel(x, image.height() - 1 - fromTop));
  }

  std::filesystem::path folder_;
  engine_test::ManualLoop loop_;
  std::unique_ptr<browser::PrivateXServer> server_;
  std::unique_ptr<browser::XWindowSystem> windows_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(XCaptureTest, ShowsTheWindowPixelForPixelWhereverItIs) {
  struct Case {
    const char* what;
    int left, top;
    unsigned width, height;
    int visibleWidth;  // columns on the screen; the rest reads white
  } cases[] = {
      {"inside the screen", 10, 20, 100, 50, 100},
      {"larger, so the shared image is made anew", 5, 5, 200, 120, 200},
      {"its right part off the screen", 260, 100, 100, 50, 60},
      {"back inside at the first size", 30, 40, 100, 50, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place(c.left, c.top, c.width, c.height);
    const platform::Image image = CaptureDrawn();
    ASSERT_EQ(image.width(), static_cast<int>(c.width));
    ASSERT_EQ(image.height(), static_cast<int>(c.height));
    EXPECT_EQ(At(image, 0, 0), kRed);
    EXPECT_EQ(At(image, 9, 9), kRed);
    EXPECT_EQ(At(image, 10, 0), kBlue);
    EXPECT_EQ(At(image, 0, 10), kBlue);
    EXPECT_EQ(At(image, c.visibleWidth - 1, static_cast<int>(c.height) - 1), kBlue);
    if (c.visibleWidth < static_cast<int>(c.width)) {
      EXPECT_EQ(At(image, c.visibleWidth, 0), 0xFFFFFFu);
      EXPECT_EQ(At(image, static_cast<int>(c.width) - 1, static_cast<int>(c.height) - 1), 0xFFFFFFu);
    }
  }
}

TEST_F(XCaptureTest, AWindowEntirelyOffTheScreenIsNotCaptured) {
  Place(400, 300, 50, 50);
  platform::Image image;
  EXPECT_FALSE(windows_->Capture(window_, image));
}

}  // namespace

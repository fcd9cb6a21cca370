#pragma once
// Screenshots of a page saved as files: progressive JPEG through libjpeg-turbo, resampled
// to the full-size screen when asked, and PNG at the captured size.
#include <cstdint>
#include <string>

#include "engine/captured_image.h"
#include "platform/image.h"

namespace report {

inline constexpr int kFullScreenshotWidth = 1024;
inline constexpr int kFullScreenshotHeight = 768;

// Writes `image` (left unchanged) to `path`, created anew, as a progressive JPEG of the
// quality (at most 100), resampled first to exactly 1024 x 768 when `resampleToFullSize`
// is set, whatever its aspect ratio. False when it cannot be encoded or written.
bool SaveJpegScreenshot(const platform::Image& image, const std::string& path, bool resampleToFullSize, int quality);
bool SavePngScreenshot(const platform::Image& image, const std::string& path);

// The screenshots in the order they are saved, with the name each takes after the base and
// step suffix (the final one also as "_screen.png" when asked).
struct ScreenshotFile {
  CaptureKind kind;
  const char* name;
};
inline constexpr ScreenshotFile kScreenshotFiles[] = {
    {kCaptureFullyLoaded, "_screen_full.jpg"},     {kCaptureStartRender, "_screen_render.jpg"},
    {kCaptureFirstScreen, "_first_screen.jpg"},    {kCaptureDomElement, "_screen_dom.jpg"},
    {kCaptureDocumentComplete, "_screen_doc.jpg"},
};
inline constexpr char kPngScreenshotName[] = "_screen.png";

}  // namespace report

/*
 * Encodes captured images as JPEG or PNG and writes each to a new file through WriteNewFile. An
 * empty JPEG source image or an empty encoding fails before any file is opened.
 */
#include "report/screenshots.h"

#include <algorithm>

#include "platform/image_scaling.h"
#include "platform/imaging.h"
#include "report/result_files.h"

namespace report {
namespace {

bool WriteEncoded(const std::vector<uint8_t>& file, const std::string& path) {
  return !file.empty() && WriteNewFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

}  // namespace

bool SaveJpegScreenshot(const platform::Image& image, const std::string& path, bool resampleToFullSize, int quality) {
  if (image.empty()) return false;
  // Out-of-range quality is pulled into 1..100: 0 becomes 1, and 150 becomes 100.
  quality = std::clamp(quality, 1, 100);
  if (!resampleToFullSize) return WriteEncoded(platform::EncodeJpeg(image, quality, true), path);
  const platform::Image full = platform::Resample(image, kFullScreenshotWidth, kFullScreenshotHeight);
  return WriteEncoded(platform::EncodeJpeg(full, quality, true), path);
}

bool SavePngScreenshot(const platform::Image& image, const std::string& path) {
  return WriteEncoded(platform::EncodePng(image), path);
}

}  // namespace report

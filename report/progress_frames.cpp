/*
 * Turns a list of captures into numbered progress frames. Each picture is shrunk, brought to the
 * size of the first usable picture, and kept only when it differs from the capture just before it.
 * The comparison leaves out the bottom and right edges, and each kept frame gets a colour
 * histogram of that same area. Frames falling in one tenth of a second share a number, and the
 * later one is kept. The offset of the last change becomes the visually complete time, and
 * ProgressFrameFileName names the files the caller writes for each frame.
 */
#include "report/progress_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/ticks.h"
#include "platform/image_scaling.h"

namespace report {

int32_t FrameNumber(int64_t offsetMs) {
  if (offsetMs < 0) offsetMs = 0;
  // Adding 50 rounds to the nearest tenth: 1249 ms gives 12, 1250 gives 13.
  return static_cast<int32_t>(std::min<int64_t>((offsetMs + 50) / 100, INT32_MAX));
}

FrameSize ShrunkFrameSize(int width, int height) {
  FrameSize size;
  if (width <= 0 || height <= 0) return size;
  // Halving gives 400 at widths 800 and 801, and every width from 802 up is held at 400, so 1024 x
  // 768 becomes 400 x 300.
  size.width = width >= 802 ? 400 : width / 2;
  // The 64-bit product keeps height times width from overflowing. A width of 1 gives 0 x 0, which
  // MakeProgressFrames reads as no shrinking.
  size.height = static_cast<int>(static_cast<int64_t>(height) * size.width / width);
  return size;
}

platform::Image FitToSize(const platform::Image& image, int width, int height) {
  platform::Image fitted(width, height, image.bitsPerPixel());
  const int bytesPerPixel = image.bitsPerPixel() / 8;
  // Only the shared width of each row is copied; columns past it keep the new image's initial
  // content.
  const size_t rowBytes = static_cast<size_t>(std::min(width, image.width()) * bytesPerPixel);
  // Rows count from the bottom: the top rows of both are their last ones.
  for (int fromTop = 0; fromTop < std::min(height, image.height()); ++fromTop) {
    std::memcpy(fitted.Row(height - 1 - fromTop), image.Row(image.height() - 1 - fromTop), rowBytes);
  }
  return fitted;
}

bool FramesDiffer(const platform::Image* previous, const platform::Image& frame) {
  // A change of pixel depth always counts as a change; below 15 bits no comparison is made.
  if (previous == nullptr || previous->bitsPerPixel() != frame.bitsPerPixel()) return true;
  if (frame.bitsPerPixel() < 15) return false;
  // Rows are stored from the bottom, so starting at kIgnoredEdge leaves out the bottom rows, and
  // the column count leaves out the right edge.
  const int columns = std::min(frame.width(), previous->width()) - kIgnoredEdge;
  const int rows = std::min(frame.height(), previous->height());
  // A frame no wider than the edge has nothing to compare and never differs.
  if (columns <= 0) return false;
  const size_t bytes = static_cast<size_t>(columns) * static_cast<size_t>(frame.bitsPerPixel() / 8);
  for (int row = kIgnoredEdge; row < rows; ++row) {
    if (std::memcmp(previous->Row(row), frame.Row(row), bytes) != 0) return true;
  }
  return false;
}

ColourHistogram HistogramOf(const platform::Image& image) {
  ColourHistogram histogram;
  for (int row = kIgnoredEdge; row < image.height(); ++row) {
    for (int column = 0; column < image.width() - kIgnoredEdge; ++column) {
      const platform::Image::Rgb pixel = image.GetPixel(column, row);
      // Pure white is skipped, so a blank page gives an all-zero histogram.
      if (pixel.red == 255 && pixel.green == 255 && pixel.blue == 255) continue;
      ++histogram.red[pixel.red];
      ++histogram.green[pixel.green];
      ++histogram.blue[pixel.blue];
    }
  }
  return histogram;
}

std::string HistogramJson(const ColourHistogram& histogram) {
  std::string json;
  // Reserves about four characters per value over three channels.
  json.reserve(3 * 256 * 4);
  const auto channel = [&json](const char* name, const std::array<uint32_t, 256>& counts) {
    json += name;
    for (size_t i = 0; i < counts.size(); ++i) {
      json += i == 0 ? '[' : ',';
      json += std::to_string(counts[i]);
    }
    json += ']';
  };
  channel("{\"r\":", histogram.red);
  channel(",\"g\":", histogram.green);
  channel(",\"b\":", histogram.blue);
  json += '}';
  return json;
}

ProgressFrames MakeProgressFrames(const std::vector<CapturedImage>& captures, int64_t startTime, int64_t ticksPerMs) {
  ProgressFrames result;
  std::map<int32_t, ProgressFrame> byNumber;
  FrameSize reference;
  platform::Image previous;
  const platform::Image* previousSource = nullptr;
  for (const CapturedImage& capture : captures) {
    if (!capture.image || capture.image->empty()) continue;
    // One capture listed under two kinds (start render and first screen) changes nothing.
    if (capture.image.get() == previousSource) continue;
    const int32_t offsetMs = base::ClampedMs(startTime, capture.time, ticksPerMs);
    const FrameSize size = ShrunkFrameSize(capture.image->width(), capture.image->height());
    platform::Image frame = size.width >= 1 && size.height >= 1
                                ? platform::Resample(*capture.image, size.width, size.height)
                                : *capture.image;
    if (frame.empty()) continue;
    // previousSource is set only once a capture has given a frame, so the first usable picture
    // sets the reference size.
    const bool isFirst = previousSource == nullptr;
    previousSource = capture.image.get();
    if (isFirst) {
      reference = FrameSize{frame.width(), frame.height()};
    } else if (frame.width() != reference.width || frame.height() != reference.height) {
      frame = FitToSize(frame, reference.width, reference.height);
    }
    // The first frame is always kept, as number 0 whatever its offset. Each later one is compared
    // with the frame of the capture just before it, whether that one was kept or not.
    if (isFirst || FramesDiffer(&previous, frame)) {
      if (!isFirst) result.visuallyCompleteMs = offsetMs;
      const int32_t number = isFirst ? 0 : FrameNumber(offsetMs);
      // A later change in the same tenth replaces the frame under that number: changes at 1210 and
      // 1240 ms both get 12, and only the second is kept.
      byNumber[number] = ProgressFrame{number, offsetMs, frame, HistogramOf(frame)};
    }
    previous = std::move(frame);
  }
  // The map yields the frames in number order.
  for (auto& [number, frame] : byNumber) result.frames.push_back(std::move(frame));
  return result;
}

std::string ProgressFrameFileName(const std::string& prefix, int32_t number, const char* extension) {
  char suffix[32];
  // Numbers are padded to four digits: 12 gives "_0012.jpg"; from 10000 up, the digits simply
  // grow.
  snprintf(suffix, sizeof(suffix), "_%04d.%s", static_cast<int>(number), extension);
  return prefix + suffix;
}

}  // namespace report

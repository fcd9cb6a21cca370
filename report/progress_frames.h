#pragma once
// Progress frames: the captures of a page load as a numbered series of small pictures,
// each saved only when it differs from the one before, with colour histograms, and the
// visually complete time that the series gives. Pure logic; the engine glue is in
// report/pictures.cpp.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/captured_image.h"
#include "platform/image.h"

namespace report {

// Tenths of a second, rounded to the nearest, of an offset from the start in ms; 0
// before the start.
int32_t FrameNumber(int64_t offsetMs);

struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};
// 400 pixels wide for captures of 802 pixels or more, else half as wide; the height in
// proportion, truncated.
FrameSize ShrunkFrameSize(int width, int height);

// The image brought to width x height: cut at the right and bottom where it is larger,
// extended there with black where it is smaller. The top-left corner, where a page
// starts, stays in place.
platform::Image FitToSize(const platform::Image& image, int width, int height);

// Rows and columns that the comparison and the histogram leave out at the bottom and at
// the right (where scroll bars and status bubbles come and go).
inline constexpr int kIgnoredEdge = 25;

// Whether a frame differs from the previous one (null: there is none) over the compared
// area. Pictures of fewer than 15 bits per pixel never differ.
bool FramesDiffer(const platform::Image* previous, const platform::Image& frame);

struct ColourHistogram {
  std::array<uint32_t, 256> red{}, green{}, blue{};
  bool operator==(const ColourHistogram&) const = default;
};
// Counts of each colour value over the compared area, pure white pixels left out.
ColourHistogram HistogramOf(const platform::Image& image);
// {"r":[...],"g":[...],"b":[...]} without spaces or a line end.
std::string HistogramJson(const ColourHistogram& histogram);

struct ProgressFrame {
  int32_t number = 0;
  int32_t offsetMs = 0;
  platform::Image image;
  ColourHistogram histogram;
};

struct ProgressFrames {
  // Ordered by number; of two frames with one number the later capture is kept.
  std::vector<ProgressFrame> frames;
  // The offset of the last capture that differed from the one before; 0 when none did.
  int32_t visuallyCompleteMs = 0;
};

// The frames of the captures, taken in list order (captures without a picture are left
// out). The first picture sets the size every later one is brought to.
ProgressFrames MakeProgressFrames(const std::vector<CapturedImage>& captures, int64_t startTime, int64_t ticksPerMs);

// "<prefix>_0012.jpg" and "<prefix>_0012.hist".
std::string ProgressFrameFileName(const std::string& prefix, int32_t number, const char* extension);

}  // namespace report

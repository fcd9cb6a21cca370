#pragma once
// The filmstrip: the progress frames of a page side by side in time order, each with its
// time in seconds beneath it, drawn with cairo.
#include <vector>

#include "platform/image.h"
#include "report/progress_frames.h"

namespace report {

struct FilmstripLayout {
  static constexpr int kGap = 8;           // around and between the frames
  static constexpr int kLabelHeight = 24;  // the band under each frame for its time
  // cairo's largest surface side.
  static constexpr int kMaxWidth = 32767;
  int frameWidth = 0;
  int frameHeight = 0;
  int width = 0;
  int height = 0;
};
// Frames keep their size unless the strip would be wider than cairo allows; then they
// are shrunk alike until it fits.
FilmstripLayout LayOutFilmstrip(int frameCount, int frameWidth, int frameHeight);

// "1.5s": a frame's time from its number (tenths of a second).
std::string FrameTimeLabel(int32_t frameNumber);

// An empty image for no frames.
platform::Image DrawFilmstrip(const std::vector<ProgressFrame>& frames);

}  // namespace report

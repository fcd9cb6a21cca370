/*
 * Takes one frame size for the whole strip from the first frame, scales every frame to it, and
 * paints frames, borders and time labels left to right onto a cairo image surface.
 */
#include "report/filmstrip.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>

#include "platform/image_scaling.h"

namespace report {

FilmstripLayout LayOutFilmstrip(int frameCount, int frameWidth, int frameHeight) {
  FilmstripLayout layout;
  if (frameCount <= 0 || frameWidth <= 0 || frameHeight <= 0) return layout;
  // Largest frame width that keeps all frames plus their gaps within kMaxWidth; 100 frames give
  // (32767 - 8) / 100 - 8 = 319.
  const int64_t widest = (FilmstripLayout::kMaxWidth - FilmstripLayout::kGap) / frameCount - FilmstripLayout::kGap;
  layout.frameWidth = static_cast<int>(std::min<int64_t>(frameWidth, std::max<int64_t>(widest, 1)));
  // Height is scaled by the same ratio in 64-bit arithmetic and truncated: 400x300 frames at width
  // 319 become 319x239.
  layout.frameHeight =
      std::max(1, static_cast<int>(static_cast<int64_t>(frameHeight) * layout.frameWidth / frameWidth));
  layout.width = frameCount * (layout.frameWidth + FilmstripLayout::kGap) + FilmstripLayout::kGap;
  layout.height = layout.frameHeight + FilmstripLayout::kLabelHeight + 2 * FilmstripLayout::kGap;
  return layout;
}

std::string FrameTimeLabel(int32_t frameNumber) {
  char label[32];
  // Integer division and remainder split the tenths: 15 gives "1.5s" and 120 gives "12.0s".
  snprintf(label, sizeof(label), "%d.%ds", static_cast<int>(frameNumber / 10), static_cast<int>(frameNumber % 10));
  return label;
}

platform::Image DrawFilmstrip(const std::vector<ProgressFrame>& frames) {
  if (frames.empty() || frames.front().image.empty()) return platform::Image();
  const FilmstripLayout layout =
      LayOutFilmstrip(static_cast<int>(frames.size()), frames.front().image.width(), frames.front().image.height());
  platform::CairoSurface strip(cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height));
  // A surface cairo could not create yields an empty image instead of drawing onto an error
  // surface.
  if (cairo_surface_status(strip.get()) != CAIRO_STATUS_SUCCESS) return platform::Image();
  cairo_t* cr = cairo_create(strip.get());
  cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  int left = FilmstripLayout::kGap;
  for (const ProgressFrame& frame : frames) {
    const platform::Image thumbnail =
        frame.image.width() == layout.frameWidth && frame.image.height() == layout.frameHeight
            ? frame.image
            : platform::Resample(frame.image, layout.frameWidth, layout.frameHeight);
    // A frame whose surface cannot be made leaves the background showing but still gets its border
    // and label.
    if (platform::CairoSurface picture = platform::SurfaceFromImage(thumbnail)) {
      cairo_set_source_surface(cr, picture.get(), left, FilmstripLayout::kGap);
      cairo_paint(cr);
    }
    // A thin frame line, so that a white page stands out from the strip.
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    // The half-pixel offsets put the one-pixel line on pixel centres just outside the picture, so
    // it stays crisp and covers none of it.
    cairo_rectangle(cr, left - 0.5, FilmstripLayout::kGap - 0.5, layout.frameWidth + 1, layout.frameHeight + 1);
    cairo_stroke(cr);

    const std::string label = FrameTimeLabel(frame.number);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, label.c_str(), &extents);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    // Centres the label under its frame from the measured width and bearing; the baseline sits 6
    // pixels above the bottom of the label band.
    cairo_move_to(cr, left + (layout.frameWidth - extents.width) / 2 - extents.x_bearing,
                  FilmstripLayout::kGap + layout.frameHeight + FilmstripLayout::kLabelHeight - 6);
    cairo_show_text(cr, label.c_str());
    left += layout.frameWidth + FilmstripLayout::kGap;
  }
  cairo_destroy(cr);
  return platform::ImageFromSurface(strip.get());
}

}  // namespace report

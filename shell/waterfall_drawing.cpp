/*
 * Renders the rows into an in-memory PNG with cairo, as either the waterfall or the checklist
 * view. DrawRowsPng sizes a white surface from the row count and the font, calls the drawer for
 * the chosen view, and streams the encoded image into a byte vector through AppendToVector. Both
 * drawers share the label column, the area starting at kBarLeft, and the header rows above the
 * rows. The waterfall adds phase bars, tick grid lines and page marks; the checklist adds coloured
 * score cells. A null row list or any cairo failure yields an empty vector.
 */
#include "shell/waterfall_drawing.h"

#include <cairo.h>

#include <algorithm>
#include <memory>

namespace watch {

namespace {

struct Colour {
  double r, g, b;
};

// The phase colours, shared with the page's style sheet.
constexpr std::array<Colour, kPhaseCount> kPhaseColours = {{
    {0.00, 0.48, 0.48},  // DNS: teal
    {1.00, 0.48, 0.00},  // connect: orange
    {0.80, 0.20, 0.80},  // SSL: purple
    {0.00, 0.80, 0.00},  // request (to first byte): green
    {0.00, 0.40, 1.00},  // download: blue
}};
constexpr Colour kDocumentCompleteMark{0.0, 0.0, 1.0};
constexpr Colour kStartRenderMark{0.0, 0.8, 0.0};
constexpr Colour kDomElementMark{1.0, 0.6, 0.0};

// Labels are clipped to 340 px, which leaves a 10 px gap before the bars begin at 350.
constexpr double kLabelWidth = 340.0;
constexpr double kBarLeft = 350.0;
constexpr double kBarWidth = kExportWidth - kBarLeft - 60.0;  // room for the "%d ms" label

void SetColour(cairo_t* cr, Colour colour) { cairo_set_source_rgb(cr, colour.r, colour.g, colour.b); }

// A score of at least 100 is green, 50 to 99 is yellow, and anything lower is red; the callers
// skip negative scores before asking.
Colour ScoreColour(int32_t score) {
  if (score >= 100) return {0.55, 0.85, 0.55};
  if (score >= 50) return {1.0, 0.9, 0.45};
  return {1.0, 0.55, 0.55};
}

// Clips to a box maxWidth wide, from 20 px above the baseline to 4 px below it, so long text is
// cut off instead of running into the next column; the restore removes the clip again.
void Text(cairo_t* cr, double x, double baseline, const std::string& text, double maxWidth) {
  cairo_save(cr);
  cairo_rectangle(cr, x, baseline - 20, maxWidth, 24);
  cairo_clip(cr);
  cairo_move_to(cr, x, baseline);
  cairo_show_text(cr, text.c_str());
  cairo_restore(cr);
}

void VerticalMark(cairo_t* cr, const TimeScale& scale, int32_t ms, Colour colour, double top, double bottom) {
  // A mark of zero or less draws nothing.
  if (ms <= 0) return;
  SetColour(cr, colour);
  cairo_set_line_width(cr, 2.0);
  const double x = scale.X(ms);
  cairo_move_to(cr, x, top);
  cairo_line_to(cr, x, bottom);
  cairo_stroke(cr);
}

// Page rows are labelled by their document id; request rows by number, host and object.
std::string RowLabel(const WaterfallRow& row) {
  if (row.kind == RowKind::kPage) return "Page " + std::to_string(row.documentId);
  return std::to_string(row.number) + ". " + row.host + row.object;
}

void DrawWaterfall(cairo_t* cr, const RowsPicture& picture, int rowHeight, double height) {
  const std::vector<WaterfallRow>& rows = *picture.rows;
  // The scale spans the rows and the marks together, with the same call the page's JSON uses.
  const TimeScale scale{ScaleSpanMs(rows, picture.marks), kBarLeft, kBarWidth};
  const double baseline = rowHeight * 0.72;

  // Header rows: the scale's labels, then the legend of the phases.
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  Text(cr, 4, baseline, "Request", kLabelWidth);
  // Each tick label starts 10 px left of its tick and is clipped to 40 px.
  for (const Tick& tick : ScaleTicks(scale.spanMs, 10)) Text(cr, scale.X(tick.ms) - 10, baseline, tick.label, 40);
  double legendX = 4;
  // The legend fills the second header row, with one 90 px slot per phase.
  for (int phase = 0; phase < kPhaseCount; ++phase) {
    SetColour(cr, kPhaseColours[phase]);
    cairo_rectangle(cr, legendX, rowHeight + rowHeight * 0.25, 12, rowHeight * 0.5);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Text(cr, legendX + 16, rowHeight + baseline, PhaseName(static_cast<Phase>(phase)), 70);
    legendX += 90;
  }

  // Grid lines at the ticks over the rows.
  const double rowsTop = kHeaderRows * rowHeight;
  cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
  cairo_set_line_width(cr, 1.0);
  for (const Tick& tick : ScaleTicks(scale.spanMs, 10)) {
    // The half-pixel offset centres each one-pixel line on a pixel column so it is drawn sharp;
    // all grid lines go out in the single stroke below.
    cairo_move_to(cr, scale.X(tick.ms) + 0.5, rowsTop);
    cairo_line_to(cr, scale.X(tick.ms) + 0.5, height);
  }
  cairo_stroke(cr);

  for (size_t i = 0; i < rows.size(); ++i) {
    const WaterfallRow& row = rows[i];
    const double top = rowsTop + static_cast<double>(i) * rowHeight;
    if (row.kind == RowKind::kPage) {
      cairo_set_source_rgb(cr, 0.88, 0.91, 0.97);
      cairo_rectangle(cr, 0, top, kExportWidth, rowHeight);
      cairo_fill(cr);
    } else if (picture.showWarnings && row.warning) {
      cairo_set_source_rgb(cr, 1.0, 0.93, 0.85);
      cairo_rectangle(cr, 0, top, kExportWidth, rowHeight);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Text(cr, 4, top + baseline, RowLabel(row), kLabelWidth);
    if (row.kind != RowKind::kRequest) continue;
    // A request with no segments gets its label just after its start time.
    double barEnd = scale.X(row.startMs);
    for (const Segment& segment : RowSegments(row)) {
      SetColour(cr, kPhaseColours[static_cast<int>(segment.phase)]);
      const double x0 = scale.X(segment.startMs);
      // Each segment is at least 1 px wide, so a zero-length phase stays visible.
      const double x1 = std::max(scale.X(segment.endMs), x0 + 1.0);
      cairo_rectangle(cr, x0, top + rowHeight * 0.2, x1 - x0, rowHeight * 0.6);
      cairo_fill(cr);
      barEnd = x1;
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Text(cr, barEnd + 3, top + baseline, BarLabel(row), 70);
  }
  // The marks are drawn after the bars so they sit on top of them, with document complete drawn
  // last.
  VerticalMark(cr, scale, picture.marks.startRenderMs, kStartRenderMark, rowsTop, height);
  VerticalMark(cr, scale, picture.marks.domElementMs, kDomElementMark, rowsTop, height);
  VerticalMark(cr, scale, picture.marks.documentCompleteMs, kDocumentCompleteMark, rowsTop, height);
}

void DrawChecklist(cairo_t* cr, const RowsPicture& picture, int rowHeight) {
  const std::vector<WaterfallRow>& rows = *picture.rows;
  // The checks share the width right of the label column equally.
  const double cellWidth = (kExportWidth - kBarLeft) / kCheckCount;
  const double baseline = rowHeight * 0.72;
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  Text(cr, 4, baseline, "Request", kLabelWidth);
  Text(cr, 4, rowHeight + baseline, "Page score", kLabelWidth);
  for (int check = 0; check < kCheckCount; ++check) {
    const double x = kBarLeft + check * cellWidth;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Text(cr, x + 2, baseline, kCheckNames[check], cellWidth - 4);
    const int32_t score = picture.pageScores[check];
    // An ungraded page score leaves its cell uncoloured, but ScoreLabel's text is still written
    // into it.
    if (score >= 0) {
      SetColour(cr, ScoreColour(score));
      cairo_rectangle(cr, x + 1, rowHeight + 1, cellWidth - 2, rowHeight - 2);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Text(cr, x + 2, rowHeight + baseline, ScoreLabel(score), cellWidth - 4);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const WaterfallRow& row = rows[i];
    const double top = (kHeaderRows + static_cast<double>(i)) * rowHeight;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    Text(cr, 4, top + baseline, RowLabel(row), kLabelWidth);
    if (row.kind != RowKind::kRequest) continue;
    for (int check = 0; check < kCheckCount; ++check) {
      // Request cells carry colour only, with no number, and ungraded checks stay white.
      if (row.scores[check] < 0) continue;
      SetColour(cr, ScoreColour(row.scores[check]));
      cairo_rectangle(cr, kBarLeft + check * cellWidth + 1, top + 1, cellWidth - 2, rowHeight - 2);
      cairo_fill(cr);
    }
  }
}

// Cairo's write callback: each chunk of the PNG is appended to the vector passed as the closure,
// and every chunk reports success.
cairo_status_t AppendToVector(void* closure, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(closure);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

int RowHeight(bool smallFont) { return smallFont ? kRowHeightSmall : kRowHeightNormal; }

// Two spare pixels go below the rows; for 5 rows the height is RowHeight times (5 + kHeaderRows),
// plus 2.
int PictureHeight(int rowCount, bool smallFont) { return RowHeight(smallFont) * (rowCount + kHeaderRows) + 2; }

std::vector<uint8_t> DrawRowsPng(const RowsPicture& picture, View view) {
  std::vector<uint8_t> png;
  if (picture.rows == nullptr) return png;
  const int rowHeight = RowHeight(picture.smallFont);
  const int height = PictureHeight(static_cast<int>(picture.rows->size()), picture.smallFont);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kExportWidth, height), &cairo_surface_destroy);
  // If cairo cannot create the surface, for example at a height it cannot allocate, the result is
  // an empty vector.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return png;
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()), &cairo_destroy);
  cairo_t* cr = context.get();
  // RGB24 has no alpha channel, so the whole surface is painted white before drawing.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, picture.smallFont ? 9.0 : 12.0);
  if (view == View::kWaterfall) {
    DrawWaterfall(cr, picture, rowHeight, height);
  } else {
    DrawChecklist(cr, picture, rowHeight);
  }
  cairo_surface_flush(surface.get());
  // Cairo keeps drawing errors in the context, so this one check covers every drawing call; on any
  // failure, no partial PNG is returned.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_write_to_png_stream(surface.get(), AppendToVector, &png) != CAIRO_STATUS_SUCCESS) {
    png.clear();
  }
  return png;
}

}  // namespace watch

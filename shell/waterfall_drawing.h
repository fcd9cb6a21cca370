#pragma once
// The waterfall and the checklist drawn with cairo, as the watch page's exports and the
// result set's "_waterfall.png" and "_checklist.png": every row of the view one after the
// other (two header rows, then the page's rows) on a 1000-pixel-wide picture of
// row height x rows + 2 pixels.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/waterfall_layout.h"

namespace watch {

enum class View { kWaterfall, kChecklist };

inline constexpr int kExportWidth = 1000;
inline constexpr int kHeaderRows = 2;
// Row heights with the normal and the small font.
inline constexpr int kRowHeightNormal = 20;
inline constexpr int kRowHeightSmall = 16;

struct RowsPicture {
  const std::vector<WaterfallRow>* rows = nullptr;
  PageMarks marks;
  // The page's score of each check (kCheckNames order), -1 when not graded.
  std::array<int32_t, kCheckCount> pageScores{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  bool smallFont = false;
  bool showWarnings = false;
};

int RowHeight(bool smallFont);
// The picture's height for `rowCount` rows of the page.
int PictureHeight(int rowCount, bool smallFont);

// The PNG file's bytes; empty when cairo could not draw or encode it.
std::vector<uint8_t> DrawRowsPng(const RowsPicture& picture, View view);

}  // namespace watch

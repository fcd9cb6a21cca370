/*
 * Writes each case's JSON into a temporary file and checks the line FormatVisualSummary makes from
 * it. Each figure present becomes a clause in a fixed order. Null or absent figures are dropped,
 * and the layout shift is rounded to three decimals (0.0125 gives 0.013). No figures, malformed
 * JSON, a top-level array or a missing file all give an empty string.
 */
#include "shell/visual_summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(VisualSummaryTest, NamesTheFiguresTheFileHolds) {
  // The process id in the name keeps test processes running at the same time from writing one
  // file.
  const auto file = std::filesystem::temp_directory_path() / ("loadprobe-visual-" + std::to_string(getpid()) + ".json");
  struct Case {
    const char* contents;
    const char* line;
  };
  const Case cases[] = {
      {R"({"speedIndex":1012,"lastVisualChange":1600,"firstContentfulPaint":540,"largestContentfulPaint":1550,)"
       R"("cumulativeLayoutShift":0.0125})",
       "visual: speed index 1012 ms, visually complete 1600 ms, first contentful paint 540 ms, "
       "largest contentful paint 1550 ms, layout shift 0.013"},
      {R"({"speedIndex":null,"firstContentfulPaint":540,"cumulativeLayoutShift":0.0})",
       "visual: first contentful paint 540 ms, layout shift 0.000"},
      {R"({"speedIndex":null})", ""},
      {"not json {", ""},
      {R"(["speedIndex",1])", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary) << c.contents;
    EXPECT_EQ(FormatVisualSummary(file.string()), c.line) << c.contents;
  }
  std::filesystem::remove(file);
  // Checked after the removal, so this covers the case of no file at all.
  EXPECT_EQ(FormatVisualSummary(file.string()), "");
}

}  // namespace

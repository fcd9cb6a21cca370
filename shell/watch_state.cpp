/*
 * Turns the rows and page scores into the plain-text optimization report, one block per check.
 */
#include "shell/watch_state.h"

#include <cstdio>

namespace watch {

std::string FormatOptimizationReport(const std::vector<WaterfallRow>& rows,
                                     const std::array<int32_t, kCheckCount>& pageScores) {
  std::string text;
  for (int check = 0; check < kCheckCount; ++check) {
    text += std::string(kCheckNames[check]) + ": " + ScoreLabel(pageScores[check]) + "\n";
    for (const WaterfallRow& row : rows) {
      const int32_t score = row.scores[check];
      // Page rows, negative scores and scores of 100 are skipped. A score of 42 prints four
      // spaces, " 42", two spaces, then the URL.
      if (row.kind != RowKind::kRequest || score < 0 || score >= 100) continue;
      char line[32];
      snprintf(line, sizeof(line), "    %3d  ", score);
      text += line + row.Url() + "\n";
    }
    text += "\n";
  }
  return text;
}

}  // namespace watch

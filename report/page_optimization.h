#pragma once
// The page's optimisation results: its scores, the bytes it could save and the Page
// Speed analysis. The checks make one; the reporting layer keeps it for the page.
#include <cstdint>
#include <memory>
#include <string>

#include "pagespeed/pagespeed.h"

namespace report {

// Every score -1 until a check sets it (combine starts at 100 when it runs).
struct PageOptimization {
  int32_t keepAliveScore = -1;
  int32_t gzipScore = -1;
  int32_t imageCompressionScore = -1;
  int32_t progressiveJpegScore = -1;
  int32_t cacheScore = -1;
  int32_t combineScore = -1;
  int32_t minifyScore = -1;
  int32_t cookieScore = -1;
  int32_t etagScore = -1;
  int32_t staticCdnScore = -1;
  // No check grades it; the page record still has its column.
  int32_t doctypeScore = -1;
  // Bytes of the candidates and what they would be once optimised.
  int32_t gzipTotal = 0;
  int32_t gzipTarget = 0;
  int32_t minifyTotal = 0;
  int32_t minifyTarget = 0;
  int32_t imageTotal = 0;
  int32_t imageTarget = 0;
  std::string basePageCdn;
  std::unique_ptr<pagespeed::Results> pageSpeed;  // set only when the analysis ran
};

}  // namespace report

// The figures of a page measured in the real browser: the progress file's memory is the
// browser's, and the hand-off waits for a quiet browser before it navigates.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::TestSite;

class FiguresTest : public e2e_test::LoadprobeTest {
 protected:
  FiguresTest() : LoadprobeTest("loadprobe-figures-e2e") {}

  int Run(const std::string& url) {
    Configuration().WriteDword("Save Everything", 1);
    WriteHandOff(url, 0, 60);
    return WaitExit(Start(), std::chrono::seconds(180));
  }

  // The "Memory Use (KB)" column of the progress file, sample by sample.
  std::vector<long> MemorySamples() const {
    std::ifstream in(ResultBase().string() + "_progress.csv");
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("Memory Use (KB)"), std::string::npos) << line;
    std::vector<long> samples;
    while (std::getline(in, line)) {
      const size_t comma = line.rfind(',');
      if (comma != std::string::npos) samples.push_back(std::stol(line.substr(comma + 1)));
    }
    return samples;
  }
};

TEST_F(FiguresTest, TheMemoryColumnFollowsTheBrowsersWholeProcessTree) {
  TestSite site;
  constexpr long kAllocatedKb = 200 * 1024;
  ASSERT_EQ(Run(site.HttpUrl("/memory?mb=200&hold_ms=1500")), 0);
  ASSERT_EQ(e2e_test::SiteRequestsFor(site, "freed.png"), 1u) << "the page's memory was freed while it was measured";
  const std::vector<long> samples = MemorySamples();
  ASSERT_GE(samples.size(), 20u);
  const auto peak = std::max_element(samples.begin(), samples.end());
  // Growth from the lowest sample before the peak: at the start the renderer of the blank
  // page may still be on its way out, the longer the busier the machine.
  const long before = *std::min_element(samples.begin(), peak + 1);
  EXPECT_GE(*peak - before, kAllocatedKb * 3 / 4) << "the page's 200 MB are the browser's; first sample "
                                                  << samples.front() << ", lowest before the peak " << before;
  // Freed when its worker ended: some later sample is back down by most of it.
  const long after = *std::min_element(peak, samples.end());
  EXPECT_LE(after, *peak - kAllocatedKb * 3 / 4) << "peak " << *peak;
  // A browser alone holds far more than the program does.
  EXPECT_GE(samples.front(), 50 * 1024);
}

TEST_F(FiguresTest, TheHandOffNavigatesOnceTheBrowserIsQuietAndSaysWhen) {
  TestSite site;
  ASSERT_EQ(Run(site.HttpUrl("/page?images=1")), 0);
  std::ifstream log(root / "runtime" / "loadprobe.log");
  std::vector<std::string> order;
  for (std::string line; std::getline(log, line);) {
    for (const char* step : {"Browser settled in ", "Browser not settled after ", "Navigating URL"}) {
      if (line.find(step) != std::string::npos) order.push_back(step);
    }
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_NE(order[0], "Navigating URL") << "the settle time is logged before the navigation";
  EXPECT_EQ(order[1], "Navigating URL");
}

}  // namespace

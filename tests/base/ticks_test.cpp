// Offsets and durations from counter ticks: unset and out-of-order instants give 0.
#include "base/ticks.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kTicksPerMs = 1000;
constexpr int64_t kFrequency = kTicksPerMs * 1000;

TEST(Ticks, OneRuleForUnsetAndOutOfOrderInstants) {
  const struct {
    const char* name;
    int64_t earlier;
    int64_t later;
    int32_t ms;
    double seconds;
  } cases[] = {
      {"later", 5000, 1'505'999, 1500, 1.500999},
      {"less than a millisecond", 5000, 5999, 0, 0.000999},
      {"same instant", 5000, 5000, 0, 0.0},
      {"earlier", 5000, 4000, 0, 0.0},
      {"point not set", 5000, 0, 0, 0.0},
      {"reference not set", 0, 5000, 0, 0.0},
      {"beyond int32 milliseconds", 1, int64_t{1} << 62, 2147483647,
       static_cast<double>((int64_t{1} << 62) - 1) / kFrequency},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ClampedMs(c.earlier, c.later, kTicksPerMs), c.ms) << c.name;
    EXPECT_DOUBLE_EQ(base::ClampedSeconds(c.earlier, c.later, kFrequency), c.seconds) << c.name;
  }
  EXPECT_EQ(base::ClampedMs(1, 5000, 0), 0);  // no counter frequency
}

}  // namespace

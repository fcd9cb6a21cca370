#include "base/http_date.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/compression.h"

namespace {

struct DateCase {
  const char* text;
  std::optional<int64_t> seconds;
};

class HttpDate : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, Parses) { EXPECT_EQ(base::ParseHttpDate(GetParam().text), GetParam().seconds) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(Table, HttpDate,
                         testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                                         DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
                                         DateCase{"Sun Nov  6 08:49:37 1994", 784111777},
                                         DateCase{"Thu, 01 Jan 2037 00:00:00 GMT", 2114380800},
                                         DateCase{"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
                                         DateCase{"0", std::nullopt}, DateCase{"-1", std::nullopt},
                                         DateCase{"", std::nullopt},
                                         DateCase{"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
                                         DateCase{"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt}));

TEST(HttpDate, FormatsWhatItParses) {
  EXPECT_EQ(base::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(base::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (int64_t seconds : {951825600LL, 2114380800LL, 1700000000LL}) {
    EXPECT_EQ(base::ParseHttpDate(base::FormatHttpDate(seconds)), seconds);
  }
}

TEST(Compression, CountsWhatZlibWouldWrite) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  for (int level : {1, 7, 9}) {
    std::vector<Bytef> out(compressBound(text.size()));
    uLongf size = out.size();
    ASSERT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), level), Z_OK);
    EXPECT_EQ(base::ZlibCompressedSize(text, level), size) << level;
  }
  EXPECT_FALSE(base::ZlibCompressedSize(text, 42).has_value());
}

}  // namespace

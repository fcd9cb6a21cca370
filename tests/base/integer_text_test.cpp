// Reading decimal integers the way atoi does, without its overflow, and whole numbers.
#include "base/integer_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

TEST(LeadingInteger, Table) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
    size_t length = 0;
    bool clamped = false;
  } cases[] = {
      {"42", 42, 2},
      {"-42", -42, 3},
      {"+42", 42, 3},
      {" \t\n42", 42, 5},
      {"42abc", 42, 2},
      {"600, public", 600, 3},
      {"007", 7, 3},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"abc", std::nullopt},
      {"- 5", std::nullopt},
      {"9223372036854775807", kMax64, 19},
      {"-9223372036854775808", kMin64, 20},
      {"9223372036854775808", kMax64, 19, true},
      {"-9223372036854775809", kMin64, 20, true},
      {"99999999999999999999999x", kMax64, 23, true},
  };
  for (const auto& c : cases) {
    const auto number = base::ParseLeadingInteger(c.text);
    ASSERT_EQ(number.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (!number) continue;
    EXPECT_EQ(number->value, *c.value) << c.text;
    EXPECT_EQ(number->length, c.length) << c.text;
    EXPECT_EQ(number->clamped, c.clamped) << c.text;
  }
}

TEST(LeadingInteger, Int32IsHeldToItsRangeAndZeroWithoutDigits) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483649", -2147483647 - 1},
      {"99999999999999999999", 2147483647},
      {" -17 apples", -17},
      {"apples", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LeadingInt32(c.text), c.value) << c.text;
}

TEST(WholeInteger, OnlyTheWholeTextAsANumber) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"-5", -5},
      {"0", 0},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"5x", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ParseWholeInteger(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace

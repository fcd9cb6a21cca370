// How long a response stays fresh in a private cache.
#include "base/http_freshness.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http_date.h"

namespace {

constexpr int64_t kReceived = 1'700'000'000;  // seconds since 1970

std::string At(int64_t secondsFromReceipt) { return base::FormatHttpDate(kReceived + secondsFromReceipt); }

TEST(FreshnessLifetime, FollowsHttpCaching) {
  const std::string dateMinus10 = At(-10);
  const std::string at290 = At(290);
  const std::string at3600 = At(3600);
  const std::string atMinus60 = At(-60);
  const std::string at0 = At(0);
  const struct {
    const char* name;
    std::string cacheControl;
    std::optional<std::string> expires;
    std::optional<std::string> date;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"max-age", "public, max-age=600", {}, {}, 600},
      {"max-age wins over Expires", "max-age=60", at3600, at0, 60},
      {"max-age=0 wins over a later Expires", "max-age=0", at3600, at0, 0},
      {"s-maxage is for shared caches", "s-maxage=600", {}, {}, std::nullopt},
      {"s-maxage does not hide max-age", "s-maxage=600, max-age=60", {}, {}, 60},
      {"s-maxage does not hide Expires", "s-maxage=600", at290, dateMinus10, 300},
      {"first max-age counts", "max-age=60, max-age=900", {}, {}, 60},
      {"directive names in any case", "MAX-AGE=30", {}, {}, 30},
      {"quoted argument", "max-age=\"30\"", {}, {}, 30},
      {"space around the equals sign", "max-age = 30", {}, {}, 30},
      {"negative max-age is stale", "max-age=-5", {}, {}, 0},
      {"max-age that is not a number is stale", "max-age=soon", {}, {}, 0},
      {"max-age with trailing text is stale", "max-age=60s", {}, {}, 0},
      {"huge max-age is held to 2^31", "max-age=99999999999999999999", {}, {}, int64_t{1} << 31},
      {"Expires minus Date", "", at290, dateMinus10, 300},
      {"Expires without Date counts from receipt", "", at290, {}, 290},
      {"unreadable Date counts from receipt", "", at290, "yesterday", 290},
      {"Expires before Date", "", atMinus60, at0, -60},
      {"Expires that is no date has expired", "", "0", at0, 0},
      {"Expires -1 has expired", "private", "-1", {}, 0},
      {"no-cache", "no-cache, max-age=600", {}, {}, 0},
      {"no-store", "max-age=600, No-Store", {}, {}, 0},
      {"nothing said", "public", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::CachingHeaders headers{c.cacheControl, std::nullopt, std::nullopt};
    if (c.expires) headers.expires = *c.expires;
    if (c.date) headers.date = *c.date;
    EXPECT_EQ(base::FreshnessLifetime(headers, kReceived), c.seconds) << c.name;
  }
}

TEST(FreshnessLifetime, ExpiresNeedsATimeToCountFrom) {
  const std::string expires = At(100);
  EXPECT_EQ(base::FreshnessLifetime({"", expires, std::nullopt}, std::nullopt), std::nullopt);
  EXPECT_EQ(base::FreshnessLifetime({"max-age=5", expires, std::nullopt}, std::nullopt), 5);
}

TEST(CacheDirective, WholeNamesOnly) {
  EXPECT_TRUE(base::HasCacheDirective("private, no-cache=\"Set-Cookie\"", "no-cache"));
  EXPECT_TRUE(base::HasCacheDirective(" No-Store ", "no-store"));
  EXPECT_FALSE(base::HasCacheDirective("s-maxage=5", "max-age"));
  EXPECT_FALSE(base::HasCacheDirective("", "no-store"));
}

}  // namespace

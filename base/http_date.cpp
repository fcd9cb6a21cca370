#include "base/http_date.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "base/header_text.h"

namespace base {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"};  // from 1970-01-01

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

bool AllDigits(std::string_view token) {
  if (token.empty() || token.size() > 4) return false;
  for (char c : token) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int ToInt(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

bool ParseClock(std::string_view token, int& hour, int& minute, int& second) {
  if (token.size() != 8 || token[2] != ':' || token[5] != ':') return false;
  if (!AllDigits(token.substr(0, 2)) || !AllDigits(token.substr(3, 2)) || !AllDigits(token.substr(6, 2))) {
    return false;
  }
  hour = ToInt(token.substr(0, 2));
  minute = ToInt(token.substr(3, 2));
  second = ToInt(token.substr(6, 2));
  return hour < 24 && minute < 60 && second < 61;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  int month = -1, day = -1, year = -1, hour = -1, minute = 0, second = 0;
  bool clockSeen = false;
  ForEachToken(text, " \t,-", [&](std::string_view token) {
    if (!clockSeen && ParseClock(token, hour, minute, second)) {
      clockSeen = true;
      return;
    }
    if (AllDigits(token)) {
      // The day comes before the year in every form.
      if (day < 0 && token.size() <= 2) {
        day = ToInt(token);
      } else if (year < 0) {
        year = ToInt(token);
        if (token.size() <= 2) year += year < 70 ? 2000 : 1900;
      }
      return;
    }
    if (month < 0 && token.size() >= 3) {
      const std::string lower = AsciiLower(token.substr(0, 3));
      for (size_t i = 0; i < kMonths.size(); ++i) {
        if (lower == kMonths[i]) month = static_cast<int>(i) + 1;
      }
    }
  });
  if (!clockSeen || month < 0 || day < 1 || day > 31 || year < 1601) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::string FormatHttpDate(int64_t secondsSince1970) {
  int64_t days = secondsSince1970 / 86400;
  int64_t rest = secondsSince1970 % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  static constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t weekday = ((days % 7) + 7) % 7;
  char text[64];
  std::snprintf(text, sizeof(text), "%.3s, %02u %s %04lld %02d:%02d:%02d GMT",
                kWeekdays[static_cast<size_t>(weekday)].data(), day, kMonthNames[month - 1],
                static_cast<long long>(year), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

}  // namespace base

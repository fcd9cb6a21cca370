// Cookie texts of the "setCookie" script command taken apart for the browser's store.
#include "browser/cookie_text.h"

#include <gtest/gtest.h>

namespace {

using browser::CookieFields;
using browser::ParseCookieText;

// A fixed time passed to the parser, so Max-Age results are exact: Max-Age=60 gives kNow + 60.
constexpr int64_t kNow = 1700000000;

TEST(CookieTextTest, FieldsAndAttributes) {
  // An empty optional stands for a session cookie, one with no expiry.
  const std::optional<int64_t> session;
  struct Case {
    const char* text;
    CookieFields expected;
  };
  // Name and value lose outer spaces, while a value keeps inner spaces and later '=' signs. A
  // leading dot leaves the domain and a path not starting with '/' is dropped. Max-Age wins over a
  // following Expires, and zero gives the already past time 1. A Max-Age beyond INT32_MAX is
  // capped, e.g. kNow + 2147483647 = 3847483647. An unparseable date or age leaves a session
  // cookie. Priority is ignored, SameSite comes back as "Lax", and an unknown SameSite value is
  // dropped.
  const Case cases[] = {
      {"a=1", {"a", "1", "", "", session, false, false, ""}},
      {"  session = x y ; ", {"session", "x y", "", "", session, false, false, ""}},
      {"empty=", {"empty", "", "", "", session, false, false, ""}},
      {"b=2=3; Path=/shop; Domain=.example.test", {"b", "2=3", "example.test", "/shop", session, false, false, ""}},
      {"c=3; path=relative", {"c", "3", "", "", session, false, false, ""}},
      {"d=4; Expires=Wed, 21 Oct 2026 07:28:00 GMT", {"d", "4", "", "", 1792567680, false, false, ""}},
      {"e=5; Expires=not a date", {"e", "5", "", "", session, false, false, ""}},
      {"f=6; Max-Age=60; Expires=Wed, 21 Oct 2026 07:28:00 GMT", {"f", "6", "", "", kNow + 60, false, false, ""}},
      {"g=7; max-age=0", {"g", "7", "", "", 1, false, false, ""}},
      {"h=8; Max-Age=soon", {"h", "8", "", "", session, false, false, ""}},
      {"k=11; Max-Age=9223372036854775807", {"k", "11", "", "", kNow + INT32_MAX, false, false, ""}},
      {"l=12; Max-Age=99999999999999999999", {"l", "12", "", "", kNow + INT32_MAX, false, false, ""}},
      {"i=9; secure; HTTPONLY; SameSite=lax; Priority=High", {"i", "9", "", "", session, true, true, "Lax"}},
      {"j=10; SameSite=sometimes", {"j", "10", "", "", session, false, false, ""}},
  };
  for (const Case& c : cases) {
    const auto cookie = ParseCookieText(c.text, kNow);
    ASSERT_TRUE(cookie) << c.text;
    EXPECT_EQ(cookie->name, c.expected.name) << c.text;
    EXPECT_EQ(cookie->value, c.expected.value) << c.text;
    EXPECT_EQ(cookie->domain, c.expected.domain) << c.text;
    EXPECT_EQ(cookie->path, c.expected.path) << c.text;
    EXPECT_EQ(cookie->expires, c.expected.expires) << c.text;
    EXPECT_EQ(cookie->secure, c.expected.secure) << c.text;
    EXPECT_EQ(cookie->httpOnly, c.expected.httpOnly) << c.text;
    EXPECT_EQ(cookie->sameSite, c.expected.sameSite) << c.text;
  }
}

// Blank text, no '=', an empty name, a leading ';', and any line break or control character each
// reject the whole text, so nothing is stored.
TEST(CookieTextTest, TextsThatAreNoCookie) {
  for (const char* text : {"", "   ", "novalue", "=nameless", "; a=1", "a=1\r\nSet-Cookie: b=2", "a=1\nx", "a=\x01"}) {
    EXPECT_FALSE(ParseCookieText(text, kNow)) << text;
  }
}

}  // namespace

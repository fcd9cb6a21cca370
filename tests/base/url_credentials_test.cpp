// Passwords written into URLs, taken out of a URL alone and out of any text that quotes URLs.
#include "base/url_credentials.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlCredentialsTest, EveryUrlInATextLosesItsUserInformation) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Navigating to 'http://user:pw-7316@127.0.0.1:8080/a?b=c@d'\n",
       "Navigating to 'http://127.0.0.1:8080/a?b=c@d'\n"},
      {"two: https://a:b@one.test and \"http://c:d@two.test/x\"", "two: https://one.test and \"http://two.test/x\""},
      {"http://u:p@[::1]:99/x", "http://[::1]:99/x"},
      {"http://u:p@host.test", "http://host.test"},
      {"http://only-user@host.test/", "http://host.test/"},
      // An '@' past the authority is part of the path, query or of the text after the URL.
      {"http://host.test/a@b mail me@home", "http://host.test/a@b mail me@home"},
      {"GET http://host.test x@y", "GET http://host.test x@y"},
      {"no url here: user:pw@host", "no url here: user:pw@host"},
      {"ends with ://", "ends with ://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::TextWithoutUrlCredentials(c.text), c.expected) << c.text;
}

}  // namespace

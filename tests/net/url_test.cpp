// Splitting URLs, and which URLs a measurement can navigate to.
#include "net/url.h"

#include <gtest/gtest.h>

#include "base/url_credentials.h"

namespace {

using net::SplitUrl;
using net::UrlParts;
using net::UrlProblem;

TEST(UrlTextTest, HostAndCredentialFreeUrl) {
  struct Case {
    const char* url;
    const char* host;
    const char* withoutCredentials;
  };
  const Case cases[] = {
      {"http://www.example.test/a", "www.example.test", "http://www.example.test/a"},
      {"https://u:p@Host.test:8443/x@y", "Host.test", "https://Host.test:8443/x@y"},
      {"http://[2001:db8::1]:80/", "2001:db8::1", "http://[2001:db8::1]:80/"},
      {"http://host.test?q=a@b", "host.test", "http://host.test?q=a@b"},
      {"www.example.test/a", "", "www.example.test/a"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::HostOfUrl(c.url), c.host) << c.url;
    EXPECT_EQ(base::UrlWithoutCredentials(c.url), c.withoutCredentials) << c.url;
  }
}

TEST(UrlTextTest, SplitsEveryPiece) {
  struct Case {
    const char* url;
    UrlParts parts;
  };
  const Case cases[] = {
      {"http://www.example.test/a/b?q=1#f", {"http", "", "www.example.test", "", "/a/b", "?q=1#f"}},
      {"https://u:p@host.test:8443", {"https", "u:p", "host.test", "8443", "", ""}},
      {"http://[::1]:99/x", {"http", "", "::1", "99", "/x", ""}},
      {"http://host.test#frag/x", {"http", "", "host.test", "", "", "#frag/x"}},
  };
  for (const Case& c : cases) {
    const auto parts = SplitUrl(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.parts.scheme) << c.url;
    EXPECT_EQ(parts->userInfo, c.parts.userInfo) << c.url;
    EXPECT_EQ(parts->host, c.parts.host) << c.url;
    EXPECT_EQ(parts->port, c.parts.port) << c.url;
    EXPECT_EQ(parts->path, c.parts.path) << c.url;
    EXPECT_EQ(parts->extra, c.parts.extra) << c.url;
  }
  for (const char* notSplit : {"", "www.example.test/a", "://host/", "http://[::1/"}) {
    EXPECT_FALSE(SplitUrl(notSplit)) << notSplit;
  }
}

TEST(UrlTextTest, OnlyHttpUrlsWithAHostAndAPortInRangeCanBeMeasured) {
  struct Case {
    std::string url;
    UrlProblem problem;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", UrlProblem::kNone},
      {"HTTPS://example.test", UrlProblem::kNone},
      {"http://[::1]:65535/a?b#c", UrlProblem::kNone},
      {"ftp://example.test/file", UrlProblem::kUnsupportedScheme},
      {"file:///etc/passwd", UrlProblem::kUnsupportedScheme},
      {"javascript:alert(1)", UrlProblem::kUnsupportedScheme},
      {"data:text/html,hi", UrlProblem::kUnsupportedScheme},
      {"not a url", UrlProblem::kMalformed},
      {"", UrlProblem::kMalformed},
      {"http://", UrlProblem::kMalformed},
      {"http:///path", UrlProblem::kMalformed},
      {"http://127.0.0.1:99999/", UrlProblem::kMalformed},
      {"http://127.0.0.1:0/", UrlProblem::kMalformed},
      {"http://127.0.0.1:8o/", UrlProblem::kMalformed},
      {"http://example.test/a b", UrlProblem::kMalformed},
      {"http://example.test/\t", UrlProblem::kMalformed},
  };
  for (const Case& c : cases) EXPECT_EQ(net::MeasurableUrlProblem(c.url), c.problem) << c.url;
}

}  // namespace

/*
 * Unit tests of the tracked event records: DNS lookups, socket connects, capture buffers and their
 * head parsing, raw socket requests and browser requests. For browser requests they check timing,
 * the switch to the socket's view, header parsing and gzip inflation. ManualClock makes the stamps
 * from Done and Complete predictable by holding the platform clock at a value each test advances
 * by hand. Gzip and Captured build the inputs.
 */
#include "net/tracked_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// Durations below are written as milliseconds times the platform's ticks per millisecond, so
// expected ttfbMs and similar values come out as plain milliseconds.
constexpr int64_t kMs = platform::kTicksPerMs;

// Drives the clock by hand for one test.
class ManualClock {
 public:
  // The installed source reads now through this at every call, so moving now before a call sets
  // the stamp that call takes; the destructor restores the default source.
  ManualClock() {
    platform::SetClockSourceForTesting([this] { return now; });
  }
  ~ManualClock() { platform::SetClockSourceForTesting(nullptr); }
  // A large nonzero start keeps every stamp away from 0, which the requests below use as "never
  // set".
  int64_t now = 1'000'000 * kMs;
};

// A windowBits of 31 (15 plus 16) asks zlib for a gzip wrapper. The buffer is sized by
// deflateBound so that a single Z_FINISH call completes, and the string is then cut to total_out.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Appends the bytes and parses them, as a capture would once data has arrived.
CCapturedData Captured(const std::string& bytes) {
  CCapturedData captured;
  captured.Append(bytes.size(), bytes.data());
  captured.Parse();
  return captured;
}

TEST(DnsLookupTest, KeepsTheFirstTwentyAddresses) {
  CDnsLookup lookup("example.org", 3);
  // Each call passes a pointer to one 4-byte address, valued 1 to 25.
  for (uint32_t i = 1; i <= 25; ++i) lookup.AddAddress(&i);
  EXPECT_EQ(lookup.addressCount, 20u);
  // Only the first twenty are kept, so the last slot holds address 20 and addresses 21 to 25 are
  // dropped.
  EXPECT_EQ(lookup.addresses[19], 20u);
  EXPECT_EQ(lookup.type, kDnsLookupType);
  EXPECT_EQ(lookup.docId, 3);
}

// sin_port holds 8080 in network order. The record's port comes out as 8080 again, while peer
// bytes 2 and 3 hold 0x1F and 0x90, the big-endian form of 8080.
TEST(SocketConnectTest, DecodesThePeerAddress) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(8080);
  inet_pton(AF_INET, "10.1.2.3", &peer.sin_addr);
  CSocketConnect connect(42, peer, 1);
  EXPECT_EQ(connect.port, 8080);
  EXPECT_EQ(connect.address, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(connect.peer[2], 0x1F);  // the port as passed, network order
  EXPECT_EQ(connect.peer[3], 0x90);
}

// Three appends of 6000 bytes offer 18000 bytes, but length and data both stop at kMaxLength.
// Clear(false) leaves the length, while Clear(true) empties both.
TEST(CapturedDataTest, StopsGrowingAtTheLimitAndKeepsATrailingNul) {
  CCapturedData captured;
  const std::string chunk(6000, 'x');
  captured.Append(chunk.size(), chunk.data());
  captured.Append(chunk.size(), chunk.data());
  captured.Append(chunk.size(), chunk.data());
  EXPECT_EQ(captured.length, CCapturedData::kMaxLength);
  EXPECT_EQ(captured.data.size(), CCapturedData::kMaxLength);
  EXPECT_EQ(captured.data.c_str()[captured.length], '\0');

  captured.Clear(false);
  EXPECT_EQ(captured.length, CCapturedData::kMaxLength);
  captured.Clear(true);
  EXPECT_EQ(captured.length, 0u);
  EXPECT_TRUE(captured.data.empty());
}

struct ParseCase {
  const char* name;
  std::string bytes;
  int32_t status;
  int32_t headerLength;
  std::string headers;
};

// headerLength counts through the blank line: for notFound, the 24-byte status line plus 6 bytes
// of "A: b\r\n" plus 2 gives 32. Without a blank line it is 0 and headers hold everything. A
// non-numeric or missing status gives 0, request heads give -1, and input under six bytes, PUT or
// binary is left unparsed.
TEST(CapturedDataTest, ParsesHeadsAndStatusCodes) {
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\nbody";  // 36 bytes
  const std::string noBlankLine = "HTTP/1.1 404 Not Found\r\nA: b\r\nbody";
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const ParseCase cases[] = {
      {"full response head", notFound, 404, 32, notFound.substr(0, 32)},
      {"head without blank line", noBlankLine, 404, 0, noBlankLine},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, 29, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"status that is no number", "HTTP/1.1 OK\r\n\r\n", 0, 15, "HTTP/1.1 OK\r\n\r\n"},
      {"status line alone", "HTTP/1.0", 0, 0, "HTTP/1.0"},
      {"request head", request, -1, static_cast<int32_t>(request.size()), request},
      {"post request", "POST /x HTTP/1.1\r\n", -1, 0, "POST /x HTTP/1.1\r\n"},
      {"shorter than six bytes", "HTTP/", -1, 0, ""},
      {"put is not parsed", "PUT / HTTP/1.1\r\n\r\n", -1, 0, ""},
      {"binary data", std::string("\x16\x03\x01\x02\x00\x01", 6), -1, 0, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CCapturedData captured = Captured(c.bytes);
    EXPECT_EQ(captured.status, c.status);
    EXPECT_EQ(captured.headerLength, c.headerLength);
    EXPECT_EQ(captured.headers, c.headers);
  }
}

// With 19 bytes the head is the whole response and Done reparses it, giving 200. With 20000 bytes,
// the status depends on whether bytesIn reaches kMaxLength, where the capture would be cut.
TEST(SocketRequestTest, DoneReparsesOnlyACompleteCapture) {
  ManualClock clock;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  for (uint32_t bytesIn : {19u, 20000u}) {
    SCOPED_TRACE(bytesIn);
    CSocketRequest request(7, 1);
    // The response is sized to bytesIn, so the capture holds all of it up to the cap.
    std::string response = head + std::string(bytesIn - head.size(), 'z');
    request.inData.Append(response.size(), response.data());
    request.bytesIn = bytesIn;
    clock.now += 5 * kMs;
    request.Done();
    EXPECT_EQ(request.end, clock.now);
    EXPECT_EQ(request.inData.length, std::min<uint32_t>(bytesIn, CCapturedData::kMaxLength));
    EXPECT_EQ(request.inData.status, bytesIn < CCapturedData::kMaxLength ? 200 : -1);
  }
}

// start is 0, so it falls back to dnsStart at +10 ms. The first Complete stamps firstByte at +100
// ms, giving ttfb 100 minus 30, or 70, and a total of 100 minus 10, or 90. Fifty milliseconds
// later, firstByte stays put: download is 50 and total is 140.
TEST(WinInetRequestTest, CompleteFixesTheFirstByteOnce) {
  ManualClock clock;
  CWinInetRequest request(1);
  EXPECT_EQ(request.ticksPerMs, kMs);
  EXPECT_EQ(request.openTime, request.start);
  request.start = 0;
  request.dnsStart = clock.now + 10 * kMs;
  request.sendStart = clock.now + 30 * kMs;

  clock.now += 100 * kMs;
  request.Complete(true);
  EXPECT_EQ(request.start, request.dnsStart);
  EXPECT_EQ(request.firstByte, clock.now);
  EXPECT_EQ(request.ttfbMs, 70);
  EXPECT_EQ(request.downloadMs, 0);
  EXPECT_EQ(request.totalMs, 90);

  clock.now += 50 * kMs;
  request.Complete(true);
  EXPECT_EQ(request.ttfbMs, 70);
  EXPECT_EQ(request.downloadMs, 50);
  EXPECT_EQ(request.totalMs, 140);
}

// With neither start nor sendStart set, Complete stamps no first byte and leaves every duration at
// 0.
TEST(WinInetRequestTest, CompleteWithoutSendOrStartReportsNoDurations) {
  ManualClock clock;
  CWinInetRequest request(1);
  request.start = 0;
  clock.now += 100 * kMs;
  request.Complete(true);
  EXPECT_EQ(request.firstByte, 0);
  EXPECT_EQ(request.ttfbMs, 0);
  EXPECT_EQ(request.totalMs, 0);
}

// dns is 1012 minus 1000, or 12; connect is 1040 minus 1012, or 28. Being secure, ssl is sendStart
// minus connectEnd, or 60. With only connectEnd set, all three come out as -1.
TEST(WinInetRequestTest, ProcessDerivesPhaseTimes) {
  CWinInetRequest request(1);
  request.statusSeen = true;
  request.secure = true;
  request.dnsStart = 1000 * kMs;
  request.dnsEnd = 1012 * kMs;
  request.connectStart = 1012 * kMs;
  request.connectEnd = 1040 * kMs;
  request.sendStart = 1100 * kMs;
  request.status = 200;
  request.Process();
  EXPECT_EQ(request.dnsMs, 12);
  EXPECT_EQ(request.connectMs, 28);
  EXPECT_EQ(request.sslMs, 60);

  CWinInetRequest unmeasured(1);
  unmeasured.statusSeen = true;
  unmeasured.connectEnd = 1040 * kMs;  // the start was never seen
  unmeasured.Process();
  EXPECT_EQ(unmeasured.connectMs, -1);
  EXPECT_EQ(unmeasured.sslMs, -1);
  EXPECT_EQ(unmeasured.dnsMs, -1);
}

// Only status 0 on a request that was never closed becomes 9999; a closed one stays 0, and -1 and
// 200 are kept.
TEST(WinInetRequestTest, ProcessGivesUnfinishedRequestsStatus9999) {
  struct Case {
    int32_t status;
    int64_t closeTime;
    int32_t expected;
  };
  for (const Case& c : {Case{0, 0, 9999}, Case{0, 5, 0}, Case{-1, 0, -1}, Case{200, 0, 200}}) {
    CWinInetRequest request(1);
    request.status = c.status;
    request.closeTime = c.closeTime;
    request.Process();
    EXPECT_EQ(request.status, c.expected) << c.status << " closed at " << c.closeTime;
  }
}

// With a socket record attached, status, head (the response minus its one body byte), content type
// and byte counts come from the socket. ttfbSeconds is (1250 minus 1000) ms, or 0.25 s, and the
// request's ignored flag is copied to the socket record.
TEST(WinInetRequestTest, ProcessTakesThePlainSocketView) {
  CWinInetRequest request(1);
  CSocketRequest raw(9, 1);
  request.statusSeen = true;
  request.socketRequest = &raw;
  request.status = 200;
  request.responseHeaders = "HTTP/1.1 200 OK\r\n";
  const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\nx";
  raw.inData.Append(response.size(), response.data());
  raw.bytesIn = 1234;
  raw.bytesOut = 321;
  raw.start = 1000 * kMs;
  raw.firstByte = 1250 * kMs;
  request.ignored = true;

  request.Process();
  EXPECT_EQ(request.status, 404);
  EXPECT_EQ(request.responseHeaders, response.substr(0, response.size() - 1));
  EXPECT_EQ(request.contentType, "text/html");
  EXPECT_EQ(request.bytesIn, 1234u);
  EXPECT_EQ(request.bytesOut, 321u);
  EXPECT_DOUBLE_EQ(raw.ttfbSeconds, 0.25);
  EXPECT_TRUE(raw.ignored);
}

// A 100 Continue head on the socket does not replace the browser's status 200 or its headers.
TEST(WinInetRequestTest, ProcessKeepsStatusOfAnInterimResponse) {
  CWinInetRequest request(1);
  CSocketRequest raw(9, 1);
  request.statusSeen = true;
  request.socketRequest = &raw;
  request.status = 200;
  request.responseHeaders = "HTTP/1.1 200 OK\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  raw.inData.Append(interim.size(), interim.data());
  request.Process();
  EXPECT_EQ(request.status, 200);
  EXPECT_EQ(request.responseHeaders, "HTTP/1.1 200 OK\r\n");
}

// The 300 captured bytes parse as no head. So a secure request's captures take the browser's
// request and response headers instead, and its status is read from them as 301.
TEST(WinInetRequestTest, EncryptedCaptureIsReplacedByTheBrowserHeaders) {
  CWinInetRequest request(1);
  CSocketRequest raw(9, 1);
  request.statusSeen = true;
  request.secure = true;
  request.socketRequest = &raw;
  request.status = 200;
  request.requestHeaders = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  request.responseHeaders = "HTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n";
  const std::string tls(300, '\x17');
  raw.outData.Append(tls.size(), tls.data());
  raw.inData.Append(tls.size(), tls.data());

  request.Process();
  EXPECT_EQ(raw.outData.headers, request.requestHeaders);
  EXPECT_EQ(raw.inData.headers, "HTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n");
  EXPECT_EQ(request.status, 301);
}

// The lone byte 0xE9 is not valid UTF-8 and comes out as C3 A9, while the pair that was already
// valid stays as it was.
TEST(WinInetRequestTest, RawHeadersBecomeValidText) {
  CWinInetRequest request(1);
  CSocketRequest raw(9, 1);
  request.statusSeen = true;
  request.socketRequest = &raw;
  const std::string response = "HTTP/1.1 200 OK\r\nX-Name: caf\xE9 \xC3\xA9\r\n\r\n";
  raw.inData.Append(response.size(), response.data());
  request.Process();
  EXPECT_EQ(request.GetResponseHeader("x-name"), "caf\xC3\xA9 \xC3\xA9");
}

// For both Cookie and Expires, the later line wins. The cookie value is trimmed to 14 bytes, and
// counted as 3 because the empty segment between ";;" is skipped. Header names match in any case,
// and Content-Type is cut at its first ';'.
TEST(WinInetRequestTest, ParseHeadersReadsRequestAndResponseFields) {
  CWinInetRequest request(1);
  request.requestHeaders = "GET / HTTP/1.1\r\nCookie: a=1\r\nHost: x\r\ncookie:  b=2; c=3;; d=4 \r\n";
  request.responseHeaders =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "CACHE-CONTROL: max-age=60\r\nExpires: never\r\nExpires: Thu, 01 Jan 2030\r\n"
      "ETag: \"abc\"\r\nDate: today\r\nAge: 5\r\nPragma: no-cache\r\n"
      "Connection: keep-alive\r\nContent-Encoding: gzip\r\n: no name\r\n";
  request.ParseHeaders();
  EXPECT_EQ(request.cookieHeader, "b=2; c=3;; d=4");
  EXPECT_EQ(request.cookieSize, 14);
  EXPECT_EQ(request.cookieCount, 3);
  EXPECT_DOUBLE_EQ(request.httpVersion, 1.1);
  EXPECT_EQ(request.contentType, "text/html");
  EXPECT_EQ(request.cacheControl, "max-age=60");
  EXPECT_EQ(request.expires, "Thu, 01 Jan 2030");
  EXPECT_EQ(request.etag, "\"abc\"");
  EXPECT_EQ(request.date, "today");
  EXPECT_EQ(request.age, "5");
  EXPECT_EQ(request.pragma, "no-cache");
  EXPECT_EQ(request.connection, "keep-alive");
  EXPECT_EQ(request.contentEncoding, "gzip");
}

// The version comes only from a first non-blank line starting with "HTTP/"; leading blank lines
// are skipped, and "HTTP/x" or a version in a later line gives 0.
TEST(WinInetRequestTest, HttpVersionComesFromTheFirstLineOnly) {
  struct Case {
    const char* headers;
    double version;
  };
  const Case cases[] = {
      {"Content-Type: text/html\r\nX: HTTP/1.1\r\n", 0.0},
      {"HTTP/2 200\r\n", 2.0},
      {"HTTP/1.0 200 OK\r\n", 1.0},
      {"\r\n\r\nHTTP/1.1 200 OK\r\n", 1.1},
      {"HTTP/x 200\r\n", 0.0},
  };
  for (const Case& c : cases) {
    CWinInetRequest request(1);
    request.responseHeaders = c.headers;
    request.ParseHeaders();
    EXPECT_DOUBLE_EQ(request.httpVersion, c.version) << c.headers;
  }
}

// When the headers have no Content-Type, a value set beforehand is kept.
TEST(WinInetRequestTest, ParseHeadersKeepsAContentTypeTheTrackerFound) {
  CWinInetRequest request(1);
  request.contentType = "image/png";
  request.responseHeaders = "HTTP/1.1 200 OK\r\n";
  request.ParseHeaders();
  EXPECT_EQ(request.contentType, "image/png");
}

// Names match in any case and may be preceded by spaces. Values are trimmed, and an empty value is
// passed over for the next match. A missing or empty name gives "".
TEST(WinInetRequestTest, GetResponseHeaderFindsTheFirstNonEmptyValue) {
  CWinInetRequest request(1);
  request.responseHeaders = "HTTP/1.1 200 OK\r\n  Server:  \r\nserver:  nginx \r\nServer: other\r\nX-A:b\r\n";
  EXPECT_EQ(request.GetResponseHeader("SERVER"), "nginx");
  EXPECT_EQ(request.GetResponseHeader("x-a"), "b");
  EXPECT_EQ(request.GetResponseHeader("Via"), "");
  EXPECT_EQ(request.GetResponseHeader(""), "");
}

struct BodyCase {
  const char* name;
  std::string encoding;
  std::string body;
  std::string expected;
};

TEST(WinInetRequestTest, DecompressBodyInflatesGzipAndKeepsWhatItCannotRead) {
  const std::string page = "<html>" + std::string(50000, 'a') + "</html>";  // > 10x
  const std::string gzipped = Gzip(page);
  const std::string truncated = gzipped.substr(0, gzipped.size() / 2);
  // The encoding list is searched in any case. Non-gzip bodies, garbage and a bare 5-byte header
  // are all left untouched, and bodyLength follows the body.
  const BodyCase cases[] = {
      {"gzip body", "gzip", gzipped, page},
      {"encoding named in capitals among others", "br, X-GZIP", gzipped, page},
      {"not gzip", "deflate", gzipped, gzipped},
      {"garbage", "gzip", "not a gzip stream", "not a gzip stream"},
      {"header only", "gzip", gzipped.substr(0, 5), gzipped.substr(0, 5)},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CWinInetRequest request(1);
    request.contentEncoding = c.encoding;
    request.body = c.body;
    request.bodyLength = static_cast<uint32_t>(c.body.size());
    request.DecompressBody();
    EXPECT_EQ(request.body, c.expected);
    EXPECT_EQ(request.bodyLength, c.expected.size());
  }

  // Half a gzip stream yields the part it could inflate: a nonempty prefix of the page, shorter
  // than the whole.
  CWinInetRequest partial(1);
  partial.contentEncoding = "gzip";
  partial.body = truncated;
  partial.bodyLength = static_cast<uint32_t>(truncated.size());
  partial.DecompressBody();
  ASSERT_GT(partial.bodyLength, 0u);
  EXPECT_LT(partial.bodyLength, page.size());
  EXPECT_EQ(partial.body, page.substr(0, partial.bodyLength));
}

// Process reads Content-Encoding from the headers and inflates the body, so "hello" and its 5-byte
// length come back.
TEST(WinInetRequestTest, ProcessParsesAndInflatesTheBody) {
  CWinInetRequest request(1);
  request.status = 200;
  request.responseHeaders = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  request.body = Gzip("hello");
  request.bodyLength = static_cast<uint32_t>(request.body.size());
  request.Process();
  EXPECT_EQ(request.body, "hello");
  EXPECT_EQ(request.bodyLength, 5u);
}

}  // namespace

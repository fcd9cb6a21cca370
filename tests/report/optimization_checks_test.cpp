/*
 * Drives each page optimization check in report over small synthetic pages built with
 * page_fixture::Page, then reads back both the per-request scores and the page totals in
 * PageOptimization. Bodies come from deterministic generators: seeded word text that compresses
 * well, random-pixel images that compress poorly, and JPEG skeletons with a chosen number of
 * scans. In these checks -1 marks a request or page the check leaves out, and scores otherwise run
 * from 0 to 100. Several page scores are target bytes times 100 over total bytes. The last two
 * tests run every check together through RunOptimizationChecks, first without and then with the
 * PageSpeed pass.
 */
#include "report/optimization_checks.h"

#include <gtest/gtest.h>

#include <random>

#include "base/compression.h"
#include "platform/imaging.h"
#include "tests/report/page_fixture.h"

namespace {

using page_fixture::Page;
using page_fixture::RequestSpec;
using report::PageOptimization;

// Text of words drawn from a small vocabulary: zlib shrinks it to about a quarter.
std::string WordText(size_t size, unsigned seed = 1) {
  // Each token is drawn with replacement and followed by a random number below 1000, so words
  // repeat but whole lines seldom do.
  static const char* kWords[] = {"<div class=\"item\">", "lorem",  "ipsum",   "dolor",      "</div>\n", "sit", "amet",
                                 "consectetur",          "<span>", "</span>", "adipiscing", "elit"};
  // The fixed seed makes the same size and seed give the same text on every run, so a compressed
  // size computed in a test matches the one the check computes.
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    text += ' ' + std::to_string(random() % 1000) + ' ';
  }
  // The loop can overshoot by up to one token, so the text is cut back to exactly size bytes.
  text.resize(size);
  return text;
}

std::string ToString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Fills a 24-bit image with seeded random bytes, three per pixel, so it compresses poorly. It is
// used wherever a body must not shrink.
platform::Image Noise(int width, int height) {
  platform::Image image(width, height, 24);
  std::mt19937 random(3);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width * 3; ++x) row[x] = static_cast<uint8_t>(random());
  }
  return image;
}

// A JPEG skeleton of `size` bytes whose data is split over `scans` scans.
std::string SyntheticJpeg(size_t size, int scans) {
  std::string jpeg = "\xFF\xD8";
  const std::string scanHeader("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  // With 1 MiB and three scans, (1048576 - 4) / 3 = 349524, and less the 10-byte header that
  // leaves 349514 filler bytes per scan. The 4 reserves the two 2-byte markers at either end.
  const size_t perScan = (size - 4) / scans - scanHeader.size();
  for (int i = 0; i < scans; ++i) jpeg += scanHeader + std::string(perScan, '\x11');
  // Integer division can leave the scans short of size - 2 bytes, so filler pads up to that
  // length; the closing two bytes then make the total exactly size.
  jpeg.resize(size - 2, '\x11');
  return jpeg + "\xFF\xD9";
}

TEST(GzipCheck, UncompressedTextScoresZeroAndEstimatesTheCompressedSize) {
  Page page;
  const std::string html = WordText(20 * 1024);
  CWinInetRequest* big = page.Add({.headers = "Content-Type: text/html\r\n", .body = html});
  // The 1 KiB body is left out with -1 and adds nothing to the page totals, so those totals equal
  // the big request's.
  CWinInetRequest* small = page.Add({.headers = "Content-Type: text/html\r\n", .body = WordText(1024)});
  PageOptimization result;
  report::CheckGzip(page.requests, result);

  EXPECT_EQ(big->gzipScore, 0);
  EXPECT_TRUE(big->checkWarning);
  EXPECT_EQ(big->gzipTotal, static_cast<int32_t>(big->bytesIn));
  // The test repeats the estimate itself: response headers plus the body deflated at level 7. For
  // this text the estimate lands between 3 and 7 KiB.
  const size_t compressed = *base::ZlibCompressedSize(html, 7);
  EXPECT_EQ(big->gzipTarget, static_cast<int32_t>(big->responseHeaders.size() + compressed));
  EXPECT_GT(big->gzipTarget, 3 * 1024);
  EXPECT_LT(big->gzipTarget, 7 * 1024);
  EXPECT_EQ(small->gzipScore, -1);
  EXPECT_EQ(small->gzipTotal, 0);
  EXPECT_EQ(result.gzipTotal, big->gzipTotal);
  EXPECT_EQ(result.gzipTarget, big->gzipTarget);
  // The page score is target * 100 / total in integer arithmetic, so with one counted response it
  // is that response's compressed share.
  EXPECT_EQ(result.gzipScore, big->gzipTarget * 100 / big->gzipTotal);
}

TEST(GzipCheck, CompressedTextCountsInFullAndScoresTheHundred) {
  Page page;
  // Responses already sent with gzip or deflate carry no body here. They count by bytesIn alone,
  // with target equal to total, so both score 100 and the page totals are 30000 + 5000 = 35000.
  page.Add({.headers = "Content-Type: text/css\r\nContent-Encoding: gzip\r\n", .bytesIn = 30000});
  page.Add({.headers = "Content-Type: text/html\r\nContent-Encoding: deflate\r\n", .bytesIn = 5000});
  PageOptimization result;
  report::CheckGzip(page.requests, result);
  EXPECT_EQ(page.requests[0]->gzipScore, 100);
  EXPECT_EQ(page.requests[0]->gzipTarget, 30000);
  EXPECT_EQ(result.gzipTotal, 35000);
  EXPECT_EQ(result.gzipTarget, 35000);
  EXPECT_EQ(result.gzipScore, 100);
}

TEST(GzipCheck, WhichRequestsAreLeftOut) {
  struct Case {
    const char* name;
    RequestSpec spec;
    int32_t score;
  };
  // The PNG prefix makes the first case's body an image by content even though its header says
  // text/plain, and the test expects that to exclude it.
  const std::string png = ToString(platform::EncodePng(Noise(40, 40)));
  const Case cases[] = {
      {"image body", {.headers = "Content-Type: text/plain\r\n", .body = png + WordText(4000)}, -1},
      {"no raw-socket request",
       {.headers = "Content-Type: text/html\r\n", .body = WordText(8000), .onSocket = false},
       -1},
      {"status 404", {.status = 404, .headers = "Content-Type: text/html\r\n", .body = WordText(8000)}, -1},
      {"ignored", {.headers = "Content-Type: text/html\r\n", .body = WordText(8000), .ignored = true}, -1},
      {"no body kept", {.headers = "Content-Type: text/html\r\n", .bytesIn = 8000}, 0},
      {"incompressible",
       {.headers = "Content-Type: text/plain\r\n", .body = ToString(platform::EncodeJpeg(Noise(60, 60), 90)).substr(3)},
       -1},
  };
  // Each case runs on its own page. Only the body-less response is scored: it counts its 8000
  // bytes with no estimate, so it scores 0. The JPEG with its first three bytes cut still does not
  // compress, so it is left out.
  for (const Case& c : cases) {
    Page page;
    CWinInetRequest* request = page.Add(c.spec);
    PageOptimization result;
    report::CheckGzip(page.requests, result);
    EXPECT_EQ(request->gzipScore, c.score) << c.name;
    EXPECT_EQ(result.gzipScore, c.score == -1 ? -1 : 100) << c.name;  // no estimate: target = total
  }
}

TEST(CombineCheck, ThreeScriptsAndTwoStyleSheetsScoreSeventyFive) {
  Page page;
  for (const char* type :
       {"application/javascript", "text/javascript", "application/x-javascript", "text/css", "application/css"}) {
    // All five start at 50, before the start render time of 100 passed below, and their
    // Content-Type strings all differ, so none repeats another and each scores 100.
    page.Add({.headers = std::string("Content-Type: ") + type + "\r\n", .start = 50});
  }
  // Starting at 500, after start render, this style sheet is not considered at all.
  CWinInetRequest* late = page.Add({.headers = "Content-Type: text/css\r\n", .start = 500});
  PageOptimization result;
  report::CheckCombine(page.requests, 100, result);
  // Across the combine tests the expected page score falls five points for each qualifying script
  // or style sheet: five here give 75, and two in the next test give 90.
  EXPECT_EQ(result.combineScore, 75);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(page.requests[i]->combineScore, 100);
  EXPECT_EQ(late->combineScore, -1);
}

TEST(CombineCheck, SameTypeBeforeRenderScoresZeroAndUncacheableDoesNotCount) {
  Page page;
  CWinInetRequest* first = page.Add({.headers = "Content-Type: text/javascript\r\n", .start = 10});
  // Content types are compared without regard to case, so these two count as the same type. Both
  // score 0, and the second also raises a warning.
  CWinInetRequest* second = page.Add({.headers = "Content-Type: TEXT/JAVASCRIPT\r\n", .start = 20});
  // no-store leaves this style sheet out of both the request and the page score.
  CWinInetRequest* uncached =
      page.Add({.headers = "Content-Type: text/css\r\nCache-Control: no-store\r\n", .start = 30});
  PageOptimization result;
  report::CheckCombine(page.requests, 100, result);
  EXPECT_EQ(first->combineScore, 0);
  EXPECT_EQ(second->combineScore, 0);
  EXPECT_TRUE(second->checkWarning);
  EXPECT_EQ(uncached->combineScore, -1);
  EXPECT_EQ(result.combineScore, (23 - 4 - 1) * 5);
}

TEST(CombineCheck, WithoutStartRenderNothingQualifies) {
  Page page;
  CWinInetRequest* script = page.Add({.headers = "Content-Type: text/javascript\r\n"});
  PageOptimization result;
  // A start render time of 0 lets nothing qualify, so the script scores -1 and the page keeps 100.
  report::CheckCombine(page.requests, 0, result);
  EXPECT_EQ(result.combineScore, 100);
  EXPECT_EQ(script->combineScore, -1);
}

TEST(CacheCheck, LifetimesFromMaxAgeAgeAndExpires) {
  struct Case {
    const char* headers;
    int32_t score;
    int32_t seconds;
  };
  // Every case carries this Date, against which Expires is measured.
  const char* kDate = "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
  const Case cases[] = {
      {"Cache-Control: max-age=3600\r\nAge: 600\r\n", 0, 3000},
      {"Cache-Control: public, max-age=604800\r\n", 100, 604800},
      {"Cache-Control: max-age=7200\r\n", 50, 7200},
      {"Cache-Control: max-age = 90000\r\n", 50, 90000},
      {"Cache-Control: max-age=60\r\nAge: 600\r\n", 0, 0},  // older than its max-age
      {"Expires: Tue, 09 Jan 2024 00:00:00 GMT\r\n", 100, 8 * 86400},
      {"Expires: Mon, 01 Jan 2024 02:00:00 GMT\r\nCache-Control: max-age=999999\r\n", 50, 7200},
      {"Expires: 0\r\nCache-Control: max-age=86400\r\n", 50, 86400},
      {"", 0, 0},
      {"Expires: Sun, 31 Dec 2023 00:00:00 GMT\r\n", -1, -1},  // before Date: excluded
      {"Cache-Control: no-cache, max-age=604800\r\n", -1, -1},
      {"Pragma: no-cache\r\n", -1, -1},
  };
  for (const Case& c : cases) {
    Page page;
    CWinInetRequest* request = page.Add({.headers = std::string("Content-Type: image/png\r\n") + kDate + c.headers});
    PageOptimization result;
    report::CheckCache(page.requests, 1, result);
    EXPECT_EQ(request->cacheScore, c.score) << c.headers;
    EXPECT_EQ(request->cacheTimeSeconds, c.seconds) << c.headers;
    EXPECT_EQ(result.cacheScore, c.score) << c.headers;
  }
}

TEST(CacheCheck, WithoutDateTheClockIsNow) {
  Page page;
  // Without a Date the lifetime is measured from the second argument. An Expires 3600 seconds
  // after the epoch, with 1800 passed as now, leaves 1800 seconds, which scores 0.
  CWinInetRequest* request = page.Add({.headers = "Expires: Thu, 01 Jan 1970 01:00:00 GMT\r\n"});
  PageOptimization result;
  report::CheckCache(page.requests, 1800, result);
  EXPECT_EQ(request->cacheTimeSeconds, 1800);
  EXPECT_EQ(request->cacheScore, 0);
}

TEST(ProgressiveJpegCheck, OneProgressiveAndOneBaselineMegabyteScoreFifty) {
  Page page;
  CWinInetRequest* progressive =
      page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = SyntheticJpeg(1 << 20, 3)});
  CWinInetRequest* baseline = page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = SyntheticJpeg(1 << 20, 1)});
  // The 10 KiB JPEG still has its four scans counted, but only the two megabyte images weigh in
  // the page score, which is 50 because one of them is progressive.
  CWinInetRequest* small = page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = SyntheticJpeg(10240, 4)});
  PageOptimization result;
  report::CheckProgressiveJpeg(page.requests, result);
  EXPECT_EQ(progressive->jpegScanCount, 3);
  EXPECT_EQ(baseline->jpegScanCount, 1);
  EXPECT_EQ(small->jpegScanCount, 4);
  EXPECT_EQ(result.progressiveJpegScore, 50);
}

TEST(ProgressiveJpegCheck, OnlySmallJpegsLeaveTheScoreUnset) {
  Page page;
  page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = SyntheticJpeg(10240, 3)});
  PageOptimization result;
  report::CheckProgressiveJpeg(page.requests, result);
  EXPECT_EQ(result.progressiveJpegScore, -1);
}

TEST(ProgressiveJpegCheck, ScansOfRealFilesAndDamagedOnes) {
  // Real encoder output: a progressive file has more than one scan, and a baseline file has
  // exactly one.
  const std::string progressive = ToString(platform::EncodeJpeg(Noise(32, 32), 85, true));
  EXPECT_GT(report::CountJpegScans(progressive), 1);
  EXPECT_EQ(report::CountJpegScans(ToString(platform::EncodeJpeg(Noise(32, 32), 85, false))), 1);
  EXPECT_EQ(report::CountJpegScans(std::string("\xFF\xD8\xFF\xE0\x00\x01", 6)), 0);     // length below 2
  EXPECT_EQ(report::CountJpegScans(std::string("\xFF\xD8\x00\xFF\xDA", 5)), 0);         // not a marker
  EXPECT_GE(report::CountJpegScans(progressive.substr(0, progressive.size() / 2)), 1);  // cut short
}

TEST(ImageCompressionCheck, RecompressionAtQualityEightyFive) {
  Page page;
  // Noise at quality 100 is large, and recompressing it at 85 must save more than a third, so it
  // scores 0. The quality 50 file gains nothing, so its target is its own size and it scores 100.
  const std::string heavy = ToString(platform::EncodeJpeg(Noise(200, 200), 100));
  const std::string light = ToString(platform::EncodeJpeg(Noise(200, 200), 50));
  // The PNG keeps its own size as target and scores 100.
  const std::string png = ToString(platform::EncodePng(Noise(20, 20)));
  CWinInetRequest* heavyRequest = page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = heavy});
  CWinInetRequest* lightRequest = page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = light});
  CWinInetRequest* pngRequest = page.Add({.headers = "Content-Type: image/png\r\n", .body = png});
  // A body that starts like a JPEG but cannot be decoded scores 0 and contributes no bytes, so the
  // page total is the sum of the other three sizes.
  CWinInetRequest* broken = page.Add({.headers = "Content-Type: image/jpeg\r\n", .body = "\xFF\xD8\xFFnot a jpeg"});
  PageOptimization result;
  report::CheckImageCompression(page.requests, result);

  EXPECT_EQ(heavyRequest->compressionScore, 0);
  EXPECT_LT(heavyRequest->imageTarget * 3, heavyRequest->imageTotal * 2);
  EXPECT_EQ(lightRequest->compressionScore, 100);
  EXPECT_EQ(lightRequest->imageTarget, static_cast<int32_t>(light.size()));
  EXPECT_EQ(pngRequest->compressionScore, 100);
  EXPECT_EQ(pngRequest->imageTarget, static_cast<int32_t>(png.size()));
  EXPECT_EQ(broken->compressionScore, 0);
  EXPECT_EQ(broken->imageTotal, 0);
  EXPECT_EQ(result.imageTotal, static_cast<int32_t>(heavy.size() + light.size() + png.size()));
  // The product is widened to 64 bits before dividing, since target * 100 can exceed the int32
  // range for a large page.
  EXPECT_EQ(result.imageCompressionScore,
            static_cast<int32_t>(static_cast<int64_t>(result.imageTarget) * 100 / result.imageTotal));
}

TEST(MinifyCheck, ScoresBySavings) {
  std::string commented;
  while (commented.size() < 20000) commented += "/* explains the next line at length */\nvar  value = 1 ;\n";
  std::string tight;
  while (tight.size() < 20000) tight += "var a=1;";
  Page page;
  CWinInetRequest* loose = page.Add({.headers = "Content-Type: application/javascript\r\n", .body = commented});
  CWinInetRequest* minified = page.Add({.headers = "Content-Type: application/javascript\r\n", .body = tight});
  CWinInetRequest* small = page.Add({.headers = "Content-Type: application/json\r\n", .body = "{ \"a\" : 1 }"});
  // The unterminated string makes minifying fail. The request scores -1, but its bytes still count
  // in the page total, with target equal to total.
  CWinInetRequest* broken = page.Add({.headers = "Content-Type: text/javascript\r\n", .body = "a = '" + tight});
  PageOptimization result;
  report::CheckMinify(page.requests, result);
  EXPECT_EQ(loose->minifyScore, 0);
  EXPECT_LT(loose->minifyTarget, loose->minifyTotal / 2);
  EXPECT_EQ(minified->minifyScore, 100);
  EXPECT_EQ(minified->minifyTarget, minified->minifyTotal);
  EXPECT_EQ(small->minifyScore, 100);
  EXPECT_EQ(broken->minifyScore, -1);
  EXPECT_EQ(broken->minifyTarget, broken->minifyTotal);
  EXPECT_FALSE(loose->checkWarning);
  // The page total covers all four responses, the broken one included.
  const int64_t total = loose->bytesIn + minified->bytesIn + small->bytesIn + broken->bytesIn;
  EXPECT_EQ(result.minifyTotal, total);
  EXPECT_EQ(result.minifyScore, static_cast<int32_t>(int64_t{result.minifyTarget} * 100 / total));
}

TEST(CookieAndEtagChecks, ScoresByResourceKind) {
  struct Case {
    const char* name;
    RequestSpec spec;
    int32_t cookieScore;
    int32_t etagScore;
  };
  // Request headers with a Cookie line, shared by every case that sends cookies.
  const std::string withCookie = "GET / HTTP/1.1\r\nCookie: session=1; theme=dark\r\n";
  // Cookies on a cacheable static resource score 0, and on HTML 50. An image made uncacheable by
  // Expires: -1 also scores 50, and the .SWF object matches whatever the case of its extension. No
  // Cookie scores 100. For ETag the score is 0 with the header and 100 without.
  const Case cases[] = {
      {"html with cookie", {.headers = "Content-Type: text/html\r\n", .requestHeaders = withCookie}, 50, 100},
      {"cacheable image with cookie", {.headers = "Content-Type: image/gif\r\n", .requestHeaders = withCookie}, 0, 100},
      {"not modified script with cookie",
       {.status = 304, .headers = "Content-Type: text/javascript\r\n", .requestHeaders = withCookie},
       0,
       100},
      {"uncacheable image with cookie",
       {.headers = "Content-Type: image/gif\r\nExpires: -1\r\n", .requestHeaders = withCookie},
       50,
       100},
      {"flash object with cookie",
       {.headers = "Content-Type: application/octet-stream\r\n", .object = "/movie.SWF", .requestHeaders = withCookie},
       0,
       100},
      {"image without cookie, with ETag", {.headers = "Content-Type: image/gif\r\nETag: \"abc\"\r\n"}, 100, 0},
  };
  for (const Case& c : cases) {
    Page page;
    CWinInetRequest* request = page.Add(c.spec);
    PageOptimization result;
    report::CheckCookies(page.requests, result);
    // Both checks run on the same page and result. With one request, the page cookie score equals
    // that request's.
    report::CheckEtag(page.requests, result);
    EXPECT_EQ(request->cookieScore, c.cookieScore) << c.name;
    EXPECT_EQ(request->etagScore, c.etagScore) << c.name;
    EXPECT_EQ(result.cookieScore, c.cookieScore) << c.name;
  }
}

TEST(KeepAliveCheck, ConnectionReuse) {
  struct Case {
    const char* name;
    std::vector<RequestSpec> specs;
    int32_t firstScore;
  };
  // A request scores 100 with Connection: Keep-Alive, with a socket shared by another request to
  // its host (host names compared without case), or as HTTP/1.1 without Connection: close. It
  // scores 0 with close, and -1 when it is the only request to its host.
  const Case cases[] = {
      {"keep-alive header", {{.headers = "Connection: Keep-Alive\r\n"}}, 100},
      {"alone on its host", {{.headers = ""}}, -1},
      {"same socket as another",
       {{.headers = "", .socketId = 4}, {.status = 304, .host = "WWW.example.com", .socketId = 4}},
       100},
      {"closed", {{.headers = "Connection: close\r\n", .socketId = 1}, {.socketId = 2}}, 0},
      {"HTTP/1.1 on its own socket", {{.headers = "", .socketId = 1}, {.socketId = 2}}, 100},
  };
  for (const Case& c : cases) {
    Page page;
    for (const RequestSpec& spec : c.specs) page.Add(spec);
    PageOptimization result;
    report::CheckKeepAlive(page.requests, result);
    EXPECT_EQ(page.requests[0]->keepAliveScore, c.firstScore) << c.name;
  }
  Page old;
  CWinInetRequest* first = old.Add({.socketId = 1});
  old.Add({.socketId = 2});
  // Setting HTTP/1.0 after the request is added turns what would score 100 into 0, and the page
  // score falls to 50.
  first->httpVersion = 1.0;
  PageOptimization result;
  report::CheckKeepAlive(old.requests, result);
  EXPECT_EQ(first->keepAliveScore, 0);
  EXPECT_EQ(result.keepAliveScore, 50);
}

TEST(StaticCdnCheck, HostListHeadersAndBasePage) {
  report::CdnHostList hosts;
  // A host list entry names the provider directly, and lookups ignore case, as STATIC.example.net
  // shows.
  hosts.Add("static.example.net", "Akamai");
  Page page;
  CWinInetRequest* listed = page.Add({.headers = "Content-Type: image/png\r\n", .host = "STATIC.example.net"});
  // This host has no list entry, so the provider is recognised from the Server header.
  CWinInetRequest* byServer =
      page.Add({.headers = "Content-Type: text/css\r\nServer: cloudflare-nginx\r\n", .host = "a.example.org"});
  // The provider here is recognised from the Via header.
  CWinInetRequest* byVia =
      page.Add({.headers = "Content-Type: text/javascript\r\nVia: 1.1 abc.cloudfront.net (CloudFront)\r\n",
                .host = "b.example.org"});
  // A static image from an origin with no sign of a CDN scores 0, warns, and gets an empty
  // provider.
  CWinInetRequest* origin = page.Add({.headers = "Content-Type: image/gif\r\n", .host = "img.example.org"});
  // The base page's X-Edge-Location header marks it as served by an unnamed CDN. That is reported
  // on the request and as basePageCdn, although HTML itself is not scored.
  CWinInetRequest* base = page.Add(
      {.headers = "Content-Type: text/html\r\nX-Edge-Location: ams\r\n", .host = "www.example.org", .basePage = true});
  PageOptimization result;
  report::CheckStaticCdn(page.requests, &hosts, result);
  EXPECT_EQ(listed->staticCdnScore, 100);
  EXPECT_EQ(listed->cdnProvider, "Akamai");
  EXPECT_EQ(byServer->cdnProvider, "Cloudflare");
  EXPECT_EQ(byVia->cdnProvider, "Amazon CloudFront");
  EXPECT_EQ(byVia->staticCdnScore, 100);
  EXPECT_EQ(origin->staticCdnScore, 0);
  EXPECT_TRUE(origin->checkWarning);
  EXPECT_EQ(origin->cdnProvider, "");
  EXPECT_EQ(base->staticCdnScore, -1);  // html is not static
  EXPECT_EQ(base->cdnProvider, "CDN");
  EXPECT_EQ(result.basePageCdn, "CDN");
  // Three of the four static responses are on a CDN, giving 75.
  EXPECT_EQ(result.staticCdnScore, 75);
}

TEST(CdnTables, ProviderPatternsAndHostList) {
  EXPECT_EQ(report::FindCdnProvider("e1234.a.akamaiedge.net"), "Akamai");
  EXPECT_EQ(report::FindCdnProvider("d111.cloudfront.net"), "Amazon CloudFront");
  EXPECT_EQ(report::FindCdnProvider("cdn.jsdelivr.net"), "jsDelivr");
  EXPECT_FALSE(report::FindCdnProvider("D111.CLOUDFRONT.NET").has_value());  // case-sensitive
  EXPECT_FALSE(report::FindCdnProvider("www.example.com").has_value());
  report::CdnHostList hosts;
  // When a host is added twice the first provider is kept, and Find ignores case.
  hosts.Add("a.example.com", "Fastly");
  hosts.Add("a.example.com", "Akamai");
  EXPECT_EQ(hosts.Find("A.EXAMPLE.COM")->provider, "Fastly");
  EXPECT_FALSE(hosts.Find("b.example.com").has_value());
}

TEST(OptimizationChecks, IgnoredRequestsAreNotScored) {
  Page page;
  CWinInetRequest* ignored =
      page.Add({.headers = "Content-Type: text/html\r\n", .body = WordText(9000), .ignored = true});
  report::CheckSettings settings;
  // An ignored request is skipped by every check and keeps -1 everywhere. With no start render the
  // combine score stays 100, and PageSpeed is off unless the settings ask for it.
  const PageOptimization result = report::RunOptimizationChecks(page.requests, settings);
  EXPECT_EQ(ignored->gzipScore, -1);
  EXPECT_EQ(ignored->cookieScore, -1);
  EXPECT_EQ(ignored->etagScore, -1);
  EXPECT_EQ(result.cookieScore, -1);
  EXPECT_EQ(result.combineScore, 100);
  EXPECT_EQ(result.pageSpeed, nullptr);
}

TEST(OptimizationChecks, PageSpeedRunsWhenEverythingIsSaved) {
  Page page;
  page.Add({.headers = "Content-Type: text/html\r\n", .body = WordText(9000), .basePage = true});
  // A 404 request for an image, counted with the base page as one of the two resources.
  page.Add({.status = 404, .object = "/missing.png"});
  report::CheckSettings settings;
  settings.runPageSpeed = true;
  settings.startTime = 50;
  settings.documentCompleteTime = 5050;
  // Onload is (documentCompleteTime - startTime) / ticksPerMs = (5050 - 50) / 10 = 500 ms.
  settings.ticksPerMs = 10;
  const PageOptimization result = report::RunOptimizationChecks(page.requests, settings);
  ASSERT_NE(result.pageSpeed, nullptr);
  EXPECT_EQ(result.pageSpeed->primaryUrl, "http://www.example.com/");
  EXPECT_EQ(result.pageSpeed->onloadMs, 500);
  EXPECT_EQ(result.pageSpeed->resourceCount, 2);
  const std::string json = report::FormatPageSpeedResults(result.pageSpeed.get());
  EXPECT_NE(json.find("\"name\":\"AvoidBadRequests\""), std::string::npos);
  // A null result formats as an empty string.
  EXPECT_EQ(report::FormatPageSpeedResults(nullptr), "");
}

}  // namespace

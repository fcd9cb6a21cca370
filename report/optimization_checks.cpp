/*
 * Scores a page's request records against a fixed set of web-performance checks and collects the
 * page-level results in a PageOptimization. RunOptimizationChecks calls the checks one after
 * another over the same list; each scores only requests not marked ignored, writes score fields on
 * the requests it judges (mostly 100, 50 or 0) and sets a page figure, either the average of those
 * scores or a byte-weighted ratio of target size to total size. The gzip, image and minify checks
 * first compute their costly size estimates in parallel through EstimateOnAllCores, then read them
 * back by request position in a serial scoring loop. The reporting layer gathers its request
 * events under the engine lock and stores the outcome, including an optional PageSpeed run.
 */
#include "report/optimization_checks.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <thread>

#include "base/compression.h"
#include "base/header_text.h"
#include "base/http_date.h"
#include "base/integer_text.h"
#include "platform/imaging.h"
#include "report/custom_rules.h"
#include "report/jsmin.h"
#include "report/result_files.h"
#include "report/veltrane_reporting.h"

namespace report {
namespace {

// Responses smaller than this gain too little from compression or minification.
constexpr int64_t kSmallResponseBytes = 1400;
// One week and one hour, the cache check's lifetimes for full and half score.
constexpr int64_t kWeekSeconds = 604800;
constexpr int64_t kHourSeconds = 3600;
// JPEGs up to this size are left out of the progressive JPEG score.
constexpr uint32_t kSmallJpegBytes = 10240;
// JPEG quality of the re-encode that sets an image's target size.
constexpr int kRecompressQuality = 85;
// The kinds of input RunPageSpeed supplies; PageSpeedRules removes the standard rules incompatible
// with this set.
constexpr uint32_t kProgramCapabilities =
    pagespeed::kRequestHeaders | pagespeed::kResponseBodies | pagespeed::kRequestStartTimes | pagespeed::kOnload;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The ignored flag is the only filter here; status and type tests belong to each check.
bool IsCandidate(const CWinInetRequest* request) { return !request->ignored; }

std::string_view Body(const CWinInetRequest& request) {
  // substr clamps, so a bodyLength longer than the stored text yields all of it.
  return std::string_view(request.body).substr(0, request.bodyLength);
}

std::span<const uint8_t> BodyBytes(const CWinInetRequest& request) {
  const std::string_view body = Body(request);
  return {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
}

bool HasCacheableHeaders(const CWinInetRequest& request) {
  const std::string cacheControl = AsciiLower(request.cacheControl);
  const std::string_view expires = TrimSpace(request.expires);
  return !Contains(cacheControl, "no-store") && !Contains(cacheControl, "no-cache") &&
         !Contains(AsciiLower(request.pragma), "no-cache") && expires != "-1" && expires != "0";
}

bool IsStaticResource(const CWinInetRequest& request) {
  const std::string type = AsciiLower(request.contentType);
  // HTML is ruled out before the "text/" test, so "text/html" is not static while "text/css" is; a
  // Flash object is also recognized by a ".swf" suffix in any case.
  if (Contains(type, "/html") || Contains(type, "/xhtml")) return false;
  const bool flashObject =
      request.object.size() >= 4 &&
      EqualsIgnoringCase(std::string_view(request.object).substr(request.object.size() - 4), ".swf");
  return Contains(type, "shockwave-flash") || flashObject || Contains(type, "text/") || Contains(type, "javascript") ||
         Contains(type, "image/");
}

int32_t ToInt32(int64_t value) {
  // Saturates instead of wrapping: 3000000000 becomes 2147483647.
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

class Average {
 public:
  void Add(int32_t score) {
    sum_ += score;
    ++count_;
  }
  // -1 means nothing was scored; the mean truncates, so 100, 0, 0 give 33.
  int32_t Result() const { return count_ == 0 ? -1 : static_cast<int32_t>(sum_ / count_); }

 private:
  int64_t sum_ = 0;
  int64_t count_ = 0;
};

// Page totals are summed as the record prints them (32 bits); the ratio is taken in 64.
struct Savings {
  uint64_t total = 0;
  uint64_t target = 0;
  bool counted = false;

  // Target as a truncated percentage of total: 1500 of 2000 gives 75.
  int32_t Score() const { return counted && total != 0 ? static_cast<int32_t>(target * 100 / total) : -1; }
};

void SetScore(CWinInetRequest& request, int32_t& field, int32_t score) {
  field = score;
  // Only a zero raises the warning, and this function never clears it.
  if (score == 0) request.checkWarning = true;
}

// Runs `compute` on every core for the requests that `wanted` picks: the size estimates
// (compressing, minifying, re-encoding) are the costly part of the checks. Results sit at
// the positions of their requests.
template <typename Result>
std::vector<Result> EstimateOnAllCores(const RequestList& requests,
                                       const std::function<bool(const CWinInetRequest&)>& wanted,
                                       const std::function<Result(const CWinInetRequest&)>& compute) {
  // `wanted` runs serially on the calling thread; only `compute` runs on several threads at once,
  // so it must only read the request.
  std::vector<size_t> picked;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (wanted(*requests[i])) picked.push_back(i);
  }
  // Positions that were not picked keep a default-constructed Result, such as an empty optional.
  std::vector<Result> results(requests.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // fetch_add hands each picked index to exactly one thread, so every result slot has a single
    // writer.
    for (size_t at; (at = next.fetch_add(1)) < picked.size();) results[picked[at]] = compute(*requests[picked[at]]);
  };
  // hardware_concurrency may report 0, hence the floor of 1; the caller is one worker, so 8 cores
  // and 20 picks start 7 helpers, while 2 picks start 2.
  const size_t helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, picked.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    // Leaving this block joins every jthread, so all results are written before they are returned.
    work();
  }
  return results;
}

}  // namespace

void CheckKeepAlive(const RequestList& requests, PageOptimization& page) {
  Average average;
  for (CWinInetRequest* request : requests) {
    // Only status 200 responses are judged.
    if (!IsCandidate(request) || request->status != 200) continue;
    const std::string connection = AsciiLower(request->connection);
    int32_t score = -1;
    if (Contains(connection, "keep-alive") && !Contains(connection, "close")) {
      score = 100;
    } else {
      bool otherToHost = false;
      bool sameSocket = false;
      // Without a keep-alive header the verdict comes from the other candidate requests to the
      // same host, compared ignoring case.
      for (const CWinInetRequest* other : requests) {
        if (other == request || !IsCandidate(other) || !EqualsIgnoringCase(other->host, request->host)) continue;
        otherToHost = true;
        if (other->socketId == request->socketId) sameSocket = true;
      }
      if (sameSocket) {
        score = 100;
      } else if (otherToHost) {
        // Other requests to the host but no shared socket: it fails only if it asked to close or
        // spoke below HTTP/1.1. A lone request to its host stays unscored and out of the average.
        score = Contains(connection, "close") || request->httpVersion < 1.1 ? 0 : 100;
      }
    }
    if (score == -1) continue;
    SetScore(*request, request->keepAliveScore, score);
    average.Add(score);
  }
  page.keepAliveScore = average.Result();
}

void CheckGzip(const RequestList& requests, PageOptimization& page) {
  const auto considered = [](const CWinInetRequest& request) {
    // Responses without a socket request are left out of this check.
    return IsCandidate(&request) && request.status == 200 && request.socketRequest != nullptr;
  };
  const auto encoded = [](const CWinInetRequest& request) {
    const std::string encoding = AsciiLower(request.contentEncoding);
    return Contains(encoding, "gzip") || Contains(encoding, "deflate");
  };
  const auto isImage = [](const CWinInetRequest& request) {
    return platform::DetectImageFormat(BodyBytes(request)) != platform::ImageFormat::kUnknown;
  };
  const std::vector<std::optional<size_t>> compressedSizes = EstimateOnAllCores<std::optional<size_t>>(
      requests,
      [&](const CWinInetRequest& request) {
        // Only responses that could earn a 0 are compressed: not already encoded, at least 1400
        // bytes, with a kept body and not an image; zlib level 7 gives the size.
        return considered(request) && !encoded(request) && request.bytesIn >= kSmallResponseBytes &&
               request.bodyLength != 0 && !isImage(request);
      },
      [](const CWinInetRequest& request) { return base::ZlibCompressedSize(Body(request), 7); });
  Savings pageSavings;
  for (size_t i = 0; i < requests.size(); ++i) {
    CWinInetRequest* request = requests[i];
    if (!considered(*request)) continue;
    const int64_t bytesIn = request->bytesIn;
    int64_t target = bytesIn;
    int32_t score = -1;
    if (encoded(*request)) {
      score = 100;
    } else if (bytesIn < kSmallResponseBytes || isImage(*request)) {
      score = -1;
    } else if (request->bodyLength == 0) {
      // A response of 1400 bytes or more without a kept body fails with no saving shown.
      score = 0;
    } else if (const auto& compressed = compressedSizes[i]) {
      // The headers are added back: 20000 bytes in, 300 header bytes and 5000 compressed give a
      // target of 5300.
      target = static_cast<int64_t>(request->responseHeaders.size() + *compressed);
      // It fails only for a gain above 10% and above 1400 bytes; 2000 in with a 1700 target passes
      // the first test but not the second, so the target is reset and, with no estimate either,
      // the request stays unscored.
      if (target < 0.9 * static_cast<double>(bytesIn) && bytesIn - target > kSmallResponseBytes) {
        score = 0;
      } else {
        target = bytesIn;
      }
    }
    if (score == -1) continue;
    SetScore(*request, request->gzipScore, score);
    request->gzipTotal = ToInt32(bytesIn);
    request->gzipTarget = ToInt32(target);
    pageSavings.total += static_cast<uint32_t>(bytesIn);
    pageSavings.target += static_cast<uint32_t>(target);
    pageSavings.counted = true;
  }
  page.gzipTotal = static_cast<int32_t>(static_cast<uint32_t>(pageSavings.total));
  page.gzipTarget = static_cast<int32_t>(static_cast<uint32_t>(pageSavings.target));
  page.gzipScore = pageSavings.Score();
}

namespace {

// The default state, not decoded, is what a failed JPEG re-encode returns.
struct ImageEstimate {
  bool decoded = false;
  int32_t score = 100;
  uint32_t target = 0;
};

ImageEstimate EstimateImage(const CWinInetRequest& request) {
  const std::span<const uint8_t> bytes = BodyBytes(request);
  const uint32_t length = request.bodyLength;
  ImageEstimate estimate{true, 100, length};
  // Other formats are only tested for decoding and keep 100 with no saving.
  if (platform::DetectImageFormat(bytes) != platform::ImageFormat::kJpeg) {
    estimate.decoded = platform::DecodeImage(bytes).has_value();
    return estimate;
  }
  // Reading the coefficients is the decoding test; the estimate stays in that domain.
  const auto recompressed = platform::RecompressJpeg(bytes, kRecompressQuality, true);
  if (!recompressed) return ImageEstimate{};
  // An empty or no smaller re-encode leaves target and score unchanged.
  if (!recompressed->empty() && recompressed->size() < length) {
    estimate.target = static_cast<uint32_t>(recompressed->size());
    const double ratio = static_cast<double>(length) / static_cast<double>(recompressed->size());
    // Images of 1400 bytes or less keep 100 but still report the smaller target. 30000 bytes
    // re-encoded to 18000 (ratio 1.67) score 0; to 25000 (ratio 1.2) score 50.
    if (length > kSmallResponseBytes) {
      if (ratio >= 1.5) {
        estimate.score = 0;
      } else if (ratio >= 1.1) {
        estimate.score = 50;
      }
    }
  }
  return estimate;
}

}  // namespace

void CheckImageCompression(const RequestList& requests, PageOptimization& page) {
  const auto considered = [](const CWinInetRequest& request) {
    return IsCandidate(&request) && request.status == 200 && request.bodyLength != 0 &&
           Contains(AsciiLower(request.contentType), "image/");
  };
  const std::vector<ImageEstimate> estimates = EstimateOnAllCores<ImageEstimate>(requests, considered, EstimateImage);
  Savings pageSavings;
  for (size_t i = 0; i < requests.size(); ++i) {
    // Estimates are matched by position, so the same filter picks here and in the estimate pass.
    if (!considered(*requests[i])) continue;
    CWinInetRequest& request = *requests[i];
    const ImageEstimate& estimate = estimates[i];
    // An image that does not decode fails but adds nothing to the byte totals.
    if (!estimate.decoded) {
      SetScore(request, request.compressionScore, 0);
      continue;
    }
    SetScore(request, request.compressionScore, estimate.score);
    request.imageTotal = ToInt32(request.bodyLength);
    request.imageTarget = ToInt32(estimate.target);
    pageSavings.total += request.bodyLength;
    pageSavings.target += estimate.target;
    pageSavings.counted = true;
  }
  page.imageTotal = static_cast<int32_t>(static_cast<uint32_t>(pageSavings.total));
  page.imageTarget = static_cast<int32_t>(static_cast<uint32_t>(pageSavings.target));
  page.imageCompressionScore = pageSavings.Score();
}

int32_t CountJpegScans(std::string_view body) {
  int32_t scans = 0;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  platform::ForEachJpegSegment(bytes, [&](uint8_t marker, size_t, size_t) {
    // Counts segments with marker 0xDA, one per scan; more than one marks the image progressive
    // below.
    if (marker == 0xDA) ++scans;
    return true;
  });
  return scans;
}

void CheckProgressiveJpeg(const RequestList& requests, PageOptimization& page) {
  uint64_t jpegBytes = 0;
  uint64_t progressiveBytes = 0;
  for (CWinInetRequest* request : requests) {
    const std::string_view body = Body(*request);
    // Only bodies opening with 0xFF, 0xD8 are parsed; their scan count is stored even for small
    // images.
    if (!IsCandidate(request) || request->status != 200 || !Contains(AsciiLower(request->contentType), "image/") ||
        body.size() <= 2 || static_cast<uint8_t>(body[0]) != 0xFF || static_cast<uint8_t>(body[1]) != 0xD8) {
      continue;
    }
    request->jpegScanCount = CountJpegScans(body);
    // Images of 10240 bytes or less, or with no scan found, stay out of the weighting.
    if (request->bodyLength <= kSmallJpegBytes || request->jpegScanCount < 1) continue;
    jpegBytes += request->bodyLength;
    if (request->jpegScanCount > 1) progressiveBytes += request->bodyLength;
  }
  // Byte-weighted and rounded: 60000 progressive bytes of 90000 give 67. With no qualifying JPEG
  // the page score is left untouched.
  if (jpegBytes > 0) {
    page.progressiveJpegScore =
        static_cast<int32_t>(static_cast<double>(progressiveBytes) * 100.0 / static_cast<double>(jpegBytes) + 0.5);
  }
}

// The cache score keeps its own prescribed reading of the headers, which is not HTTP
// caching's: an Expires that is a date wins over max-age, and Age counts against max-age
// only. Every other freshness figure comes from base/http_freshness.h.
void CheckCache(const RequestList& requests, int64_t nowSeconds, PageOptimization& page) {
  // Zero means measure against the current wall clock.
  if (nowSeconds == 0) nowSeconds = static_cast<int64_t>(std::time(nullptr));
  Average average;
  for (CWinInetRequest* request : requests) {
    if (!IsCandidate(request) || request->status != 200 ||
        Contains(AsciiLower(request->contentType), "/cache-manifest")) {
      continue;
    }
    const std::string cacheControl = AsciiLower(request->cacheControl);
    if (Contains(cacheControl, "no-store") || Contains(cacheControl, "no-cache") ||
        Contains(AsciiLower(request->pragma), "no-cache")) {
      continue;
    }
    // A parseable Date header is the reference time, so lifetimes are measured on the response's
    // own clock.
    const int64_t now = base::ParseHttpDate(request->date).value_or(nowSeconds);
    const auto expires = base::ParseHttpDate(TrimSpace(request->expires));
    int64_t lifetime = 0;
    bool positive = false;
    if (expires && *expires != 0) {
      // An Expires date already past takes the request out of the score entirely, not as a 0; one
      // equal to the reference time scores 0.
      if (*expires < now) continue;
      lifetime = *expires - now;
      positive = true;
    } else if (const size_t at = cacheControl.find("max-age"); at != std::string::npos) {
      const std::string_view rest = TrimSpace(std::string_view(cacheControl).substr(at + 7));
      if (!rest.empty() && rest[0] == '=') {
        lifetime = base::LeadingInt32(rest.substr(1));
        if (lifetime != 0) {
          positive = true;
          if (!request->age.empty()) lifetime -= base::LeadingInt32(request->age);
        }
      }
    }
    // A response older than its max-age has no lifetime left, not a negative one.
    lifetime = std::max<int64_t>(lifetime, 0);
    int32_t score = 0;
    if (positive && lifetime >= kWeekSeconds) {
      score = 100;
    } else if (positive && lifetime >= kHourSeconds) {
      score = 50;
    }
    // Written directly, not through SetScore, so a 0 here raises no checkWarning.
    request->cacheScore = score;
    request->cacheTimeSeconds = ToInt32(lifetime);
    average.Add(score);
  }
  page.cacheScore = average.Result();
}

void CheckCombine(const RequestList& requests, int64_t startRenderTime, PageOptimization& page) {
  page.combineScore = 100;
  // Without a start-render time the page keeps 100 and no request is scored.
  if (startRenderTime == 0) return;
  const auto beforeRender = [&](const CWinInetRequest* request) { return request->start <= startRenderTime; };
  int32_t scripts = 0;
  int32_t styleSheets = 0;
  for (CWinInetRequest* request : requests) {
    // A script or style sheet counts when it started no later than start render, returned 200 and
    // may be cached.
    if (!IsCandidate(request) || !beforeRender(request) || request->status != 200 || !HasCacheableHeaders(*request)) {
      continue;
    }
    const std::string type = AsciiLower(request->contentType);
    const bool styleSheet = Contains(type, "/css");
    if (!styleSheet && !Contains(type, "javascript")) continue;
    ++(styleSheet ? styleSheets : scripts);
    int32_t sameType = 0;
    // The count includes the request itself and any request, whatever its status, with the same
    // content type text ignoring case, so 100 means it was the only one.
    for (const CWinInetRequest* other : requests) {
      if (beforeRender(other) && EqualsIgnoringCase(other->contentType, request->contentType) &&
          HasCacheableHeaders(*other)) {
        ++sameType;
      }
    }
    SetScore(*request, request->combineScore, sameType <= 1 ? 100 : 0);
  }
  if (scripts + styleSheets > 0) {
    // Two points per script and one per style sheet, each count at least 1, taken from 23 and
    // times 5: 3 scripts and 2 sheets give (23-6-2)*5 = 75, 1 and 0 give 100; floored at 0.
    const int32_t score = (23 - 2 * std::max(scripts, 1) - std::max(styleSheets, 1)) * 5;
    page.combineScore = std::max(score, 0);
  }
}

namespace {

// The transfer size of the minified body (compressed when the response was); nothing
// when the minifier fails or leaves nothing.
std::optional<size_t> MinifiedSize(const CWinInetRequest& request) {
  const auto minified = MinifyJavaScript(Body(request));
  if (!minified || minified->empty()) return std::nullopt;
  if (!Contains(AsciiLower(request.contentEncoding), "gzip")) return minified->size();
  return base::ZlibCompressedSize(*minified, 9).value_or(minified->size());
}

}  // namespace

void CheckMinify(const RequestList& requests, PageOptimization& page) {
  const auto considered = [](const CWinInetRequest& request) {
    const std::string type = AsciiLower(request.contentType);
    return IsCandidate(&request) && request.status == 200 && request.bodyLength != 0 &&
           (Contains(type, "javascript") || Contains(type, "json"));
  };
  // Only responses of 1400 bytes or more are minified; smaller ones score 100 with no saving.
  const std::vector<std::optional<size_t>> minifiedSizes = EstimateOnAllCores<std::optional<size_t>>(
      requests,
      [&](const CWinInetRequest& request) { return considered(request) && request.bytesIn >= kSmallResponseBytes; },
      MinifiedSize);
  Savings pageSavings;
  for (size_t i = 0; i < requests.size(); ++i) {
    CWinInetRequest* request = requests[i];
    if (!considered(*request)) continue;
    const int64_t bytesIn = request->bytesIn;
    int64_t target = bytesIn;
    int32_t score = 100;
    if (bytesIn >= kSmallResponseBytes) {
      // With no estimate the score is -1, yet the request is still written and counted at its full
      // size.
      score = -1;
      if (const auto& minifiedSize = minifiedSizes[i]) {
        // Headers are added back, and the target never exceeds what came in.
        target = std::min<int64_t>(static_cast<int64_t>(*minifiedSize + request->responseHeaders.size()), bytesIn);
        // 40000 bytes in with a 37000 target: 3000 saved is under 5120 and 37000 is above 90% but
        // the saving exceeds 1024, so 50. A saving of 1024 or less counts as none.
        if (bytesIn - target > 5120 || target <= 0.9 * static_cast<double>(bytesIn)) {
          score = 0;
        } else if (bytesIn - target <= 1024) {
          score = 100;
          target = bytesIn;
        } else {
          score = 50;
        }
      }
    }
    request->minifyScore = score;
    request->minifyTotal = ToInt32(bytesIn);
    request->minifyTarget = ToInt32(target);
    pageSavings.total += static_cast<uint32_t>(bytesIn);
    pageSavings.target += static_cast<uint32_t>(target);
    pageSavings.counted = true;
  }
  page.minifyTotal = static_cast<int32_t>(static_cast<uint32_t>(pageSavings.total));
  page.minifyTarget = static_cast<int32_t>(static_cast<uint32_t>(pageSavings.target));
  page.minifyScore = pageSavings.Score();
}

void CheckCookies(const RequestList& requests, PageOptimization& page) {
  Average average;
  for (CWinInetRequest* request : requests) {
    if (!IsCandidate(request)) continue;
    int32_t score = 100;
    // Without cookies a request passes; with cookies it fails only as a cacheable static response
    // with status 200 or 304, and gets 50 otherwise.
    if (request->cookieSize != 0) {
      const bool okStatus = request->status == 200 || request->status == 304;
      score = okStatus && HasCacheableHeaders(*request) && IsStaticResource(*request) ? 0 : 50;
    }
    SetScore(*request, request->cookieScore, score);
    average.Add(score);
  }
  page.cookieScore = average.Result();
}

void CheckEtag(const RequestList& requests, PageOptimization& page) {
  Average average;
  for (CWinInetRequest* request : requests) {
    if (!IsCandidate(request)) continue;
    // Any ETag fails; written directly, so no checkWarning is raised.
    request->etagScore = request->etag.empty() ? 100 : 0;
    average.Add(request->etagScore);
  }
  page.etagScore = average.Result();
}

bool IsCdn(CWinInetRequest& request, const CdnHostList* cdnHosts) {
  // Cleared first so an earlier verdict does not linger when neither source knows the host.
  request.cdnProvider.clear();
  const std::string host = AsciiLower(request.host);
  if (host.empty()) return false;
  if (cdnHosts != nullptr) {
    // A host-list entry is final even when it says not a CDN; headers are consulted only for hosts
    // not listed.
    if (const auto entry = cdnHosts->Find(host)) {
      request.cdnProvider = entry->provider;
      return entry->isCdn;
    }
  }
  if (const auto provider = FindCdnProviderByHeaders(request)) {
    request.cdnProvider = *provider;
    return true;
  }
  return false;
}

void CheckStaticCdn(const RequestList& requests, const CdnHostList* cdnHosts, PageOptimization& page) {
  Average average;
  for (CWinInetRequest* request : requests) {
    if (!IsCandidate(request)) continue;
    const bool isStatic = request->status == 200 && HasCacheableHeaders(*request) && IsStaticResource(*request);
    // The lookup runs for every candidate, static or not, so the base page's provider is found; if
    // several are marked base page, the last wins.
    const bool cdn = IsCdn(*request, cdnHosts);
    if (cdn && request->basePage) page.basePageCdn = request->cdnProvider;
    if (!isStatic) continue;
    SetScore(*request, request->staticCdnScore, cdn ? 100 : 0);
    average.Add(request->staticCdnScore);
  }
  page.staticCdnScore = average.Result();
}

pagespeed::RuleList PageSpeedRules() {
  pagespeed::RuleList rules = pagespeed::StandardRules();
  pagespeed::RemoveIncompatibleRules(rules, kProgramCapabilities);
  return rules;
}

std::unique_ptr<pagespeed::Results> RunPageSpeed(const RequestList& requests, const CheckSettings& settings) {
  // At least 1, so the tick-to-millisecond divisions never divide by zero.
  const int64_t ticksPerMs = std::max<int64_t>(settings.ticksPerMs, 1);
  pagespeed::Input input;
  for (const CWinInetRequest* request : requests) {
    auto resource = std::make_unique<pagespeed::Resource>();
    resource->SetResponseBody(std::string(Body(*request)));
    // Start times go in as ms from the page's start; a zero start is left unset.
    if (request->start != 0) resource->SetRequestStartTimeMillis((request->start - settings.startTime) / ticksPerMs);
    resource->SetRequestMethod(request->verb);
    std::string_view scheme = request->scheme;
    if (scheme.ends_with(':')) scheme.remove_suffix(1);
    const std::string url = std::string(scheme) + "://" + request->host + request->object;
    resource->SetUrl(url);
    resource->SetResponseStatusCode(request->status);
    ForEachHeaderLine(request->requestHeaders, [&](std::string_view name, std::string_view value) {
      resource->AddRequestHeader(std::string(name), std::string(value));
    });
    ForEachHeaderLine(request->responseHeaders, [&](std::string_view name, std::string_view value) {
      resource->AddResponseHeader(std::string(name), std::string(value));
    });
    // Cached headers only fill in names the live response lacks.
    ForEachHeaderLine(request->cachedResponseHeaders, [&](std::string_view name, std::string_view value) {
      if (!resource->HasResponseHeader(name)) resource->AddResponseHeader(std::string(name), std::string(value));
    });
    // The primary URL is set only for a resource the input accepted.
    if (input.AddResource(std::move(resource)) && request->basePage) input.SetPrimaryResourceUrl(url);
  }
  if (settings.documentCompleteTime == 0) {
    input.SetOnloadState(pagespeed::OnloadState::kNotLoaded);
  } else {
    input.SetOnloadTimeMillis((settings.documentCompleteTime - settings.startTime) / ticksPerMs);
  }
  input.Freeze();
  auto results = std::make_unique<pagespeed::Results>();
  // A failed run gives no results rather than partial ones.
  if (!pagespeed::Engine(PageSpeedRules()).ComputeResults(input, *results)) return nullptr;
  return results;
}

std::string FormatPageSpeedResults(const pagespeed::Results* results) {
  // Empty text when PageSpeed did not run or failed.
  return results != nullptr ? pagespeed::ResultsToJson(*results) : std::string();
}

PageOptimization RunOptimizationChecks(const RequestList& requests, const CheckSettings& settings) {
  PageOptimization page;
  CheckKeepAlive(requests, page);
  CheckGzip(requests, page);
  CheckImageCompression(requests, page);
  CheckProgressiveJpeg(requests, page);
  CheckCache(requests, settings.nowSeconds, page);
  CheckCombine(requests, settings.startRenderTime, page);
  CheckMinify(requests, page);
  CheckCookies(requests, page);
  CheckEtag(requests, page);
  if (settings.customRules != nullptr) RunCustomRules(requests, *settings.customRules);
  CheckStaticCdn(requests, settings.cdnHosts, page);
  // PageSpeed runs only when asked, and only its results need the tick settings.
  if (settings.runPageSpeed) page.pageSpeed = RunPageSpeed(requests, settings);
  return page;
}

}  // namespace report

// The reporting layer's side: the checks run at the end of the page statistics.

std::vector<CWinInetRequest*> CVeltraneReporting::WinInetRequests() const {
  // The returned pointers still belong to `events`; they are only cast to the request type.
  EngineGuard lock(engineLock);
  std::vector<CWinInetRequest*> requests;
  for (const auto& event : events) {
    if (event->type == kWinInetRequestType) requests.push_back(static_cast<CWinInetRequest*>(event.get()));
  }
  return requests;
}

void CVeltraneReporting::RunOptimizationChecks() {
  // Nothing runs unless checks are enabled, and PageSpeed runs only when everything is saved.
  if (!checkOptimizations) return;
  {
    EngineGuard lock(engineLock);
    report::CheckSettings settings;
    settings.startRenderTime = startRenderTime;
    settings.cdnHosts = &cdnHosts;
    settings.customRules = &customRules;
    settings.runPageSpeed = saveEverything;
    settings.startTime = startTime;
    settings.documentCompleteTime = documentCompleteTime;
    settings.ticksPerMs = ticksPerMs;
    optimization = report::RunOptimizationChecks(WinInetRequests(), settings);
  }
  // The status is raised after the lock is released.
  UpdateStatus(100);
}

void CVeltraneReporting::SavePageSpeedFile(const std::string& path) {
  // Writes empty text when no PageSpeed results exist.
  report::WriteNewFile(path, report::FormatPageSpeedResults(optimization.pageSpeed.get()));
}

std::string CVeltraneReporting::PageSpeedVersion() {
  const pagespeed::Version version = pagespeed::GetVersion();
  // Formats major and minor as decimal integers joined by a dot.
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// The standard rules. Each one looks at the resources of a frozen input and says which of
// them to fix, and what fixing them would save.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "base/compression.h"
#include "base/header_text.h"
#include "base/http_freshness.h"
#include "pagespeed/pagespeed.h"
#include "platform/imaging.h"

namespace pagespeed {
namespace {

// 604,800 seconds; LeverageBrowserCaching flags each static resource whose freshness lifetime
// falls below this.
constexpr int64_t kWeekSeconds = 7 * 24 * 3600;
// Below this size a compressed transfer is not smaller in practice.
constexpr size_t kMinCompressibleBytes = 150;
// The gzip wrapper is 12 bytes longer than the zlib one that is counted.
constexpr int64_t kGzipOverZlibBytes = 12;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Static types are the ones the caching, validator and cookieless rules examine; HTML is not among
// them, so the page itself is never flagged by those rules.
bool IsStatic(ResourceType type) {
  return type == ResourceType::kCss || type == ResourceType::kJavaScript || type == ResourceType::kImage ||
         type == ResourceType::kFont;
}

// Textual types decide which bodies EnableCompression tries to shrink; images and fonts are left
// out here, while HTML and plain text are included.
bool IsTextual(ResourceType type) {
  return type == ResourceType::kHtml || type == ResourceType::kText || type == ResourceType::kCss ||
         type == ResourceType::kJavaScript;
}

// Formats into a fixed 512-byte buffer, so text longer than 511 characters is cut short; arguments
// must be printf-compatible, hence the .c_str() calls on std::string values.
std::string Printf(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof(text), format, values...);
  return text;
}

// Picks the largest whole unit and truncates: 90,000 seconds gives "1 days", 3,599 gives "59
// minutes", 59 gives "59 seconds".
std::string DurationText(int64_t seconds) {
  if (seconds >= 24 * 3600) return Printf("%" PRId64 " days", seconds / (24 * 3600));
  if (seconds >= 3600) return Printf("%" PRId64 " hours", seconds / 3600);
  if (seconds >= 60) return Printf("%" PRId64 " minutes", seconds / 60);
  return Printf("%" PRId64 " seconds", seconds);
}

// Seconds a browser may reuse the response; nothing when the response does not say.
std::optional<int64_t> FreshnessLifetime(const Resource& resource) {
  // Expires and Date are passed as absent rather than empty when the response lacks them, so
  // base::FreshnessLifetime can tell a missing header from an empty one; Cache-Control goes in as
  // a plain view, empty when absent.
  const auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    if (!resource.HasResponseHeader(name)) return std::nullopt;
    return resource.GetResponseHeader(name);
  };
  const auto lifetime = base::FreshnessLifetime(
      {resource.GetResponseHeader("Cache-Control"), header("Expires"), header("Date")}, std::nullopt);
  if (!lifetime) return std::nullopt;
  // A negative lifetime is clamped to zero, so a response that is already stale is reported as
  // expiring after 0 seconds rather than as unspecified.
  return std::max<int64_t>(0, *lifetime);
}

// The span views the string's own storage; it stays valid only while that string lives and is not
// modified.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Bytes of metadata a lossless optimiser drops: JPEG comments and application segments
// other than JFIF, ICC profile and Adobe colour; PNG text, time and Exif chunks.
int64_t RemovableImageMetadata(const std::string& body) {
  const std::span<const uint8_t> data = Bytes(body);
  int64_t removable = 0;
  switch (platform::DetectImageFormat(data)) {
    case platform::ImageFormat::kJpeg:
      // The callback gets each segment's marker and length; returning false stops the walk, so
      // only segments before the first scan are counted.
      platform::ForEachJpegSegment(data, [&](uint8_t marker, size_t, size_t length) {
        const bool application = marker >= 0xE0 && marker <= 0xEF;
        const bool kept = marker == 0xE0 || marker == 0xE2 || marker == 0xEE;
        // Comment segments, and application segments other than the three kept ones, add their
        // whole length to the saving.
        if (marker == 0xFE || (application && !kept)) removable += static_cast<int64_t>(length);
        return marker != 0xDA;  // metadata comes before the first scan
      });
      break;
    case platform::ImageFormat::kPng:
      // PNG chunks start after the 8-byte signature; each is a 4-byte big-endian length, a 4-byte
      // type, the data and a 4-byte CRC, hence 12 bytes of framing that must fit before a chunk is
      // read.
      for (size_t at = 8; at + 12 <= data.size();) {
        const uint32_t length =
            (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) | data[at + 3];
        // Written as a subtraction, which cannot wrap because the loop keeps at + 12 within the
        // size; a chunk claiming more data than remains ends the walk, keeping what was counted so
        // far.
        if (length > data.size() - at - 12) break;
        const std::string_view type(reinterpret_cast<const char*>(&data[at + 4]), 4);
        if (type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "tIME" || type == "eXIf") {
          // The whole chunk goes, framing included: a tEXt chunk with 20 data bytes adds 32.
          removable += 12 + static_cast<int64_t>(length);
        }
        at += 12 + length;
      }
      break;
    // Other formats report no removable metadata, so OptimizeImages raises no finding for them.
    default: break;
  }
  return removable;
}

class EnableCompression : public Rule {
 public:
  std::string_view Name() const override { return "EnableCompression"; }
  std::string_view Title() const override { return "Enable compression"; }
  uint32_t Needs() const override { return kResponseBodies; }
  // Every 200 textual body counts toward consideredBytes, including ones skipped below as too
  // small or already encoded.
  void Evaluate(const Input& input, RuleResult& result) const override {
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || !IsTextual(resource->Type())) continue;
      const int64_t size = static_cast<int64_t>(resource->body().size());
      result.consideredBytes += size;
      const std::string encoding = AsciiLower(resource->GetResponseHeader("Content-Encoding"));
      if (size < static_cast<int64_t>(kMinCompressibleBytes) || Contains(encoding, "gzip") ||
          Contains(encoding, "deflate") || Contains(encoding, "br") || Contains(encoding, "zstd")) {
        continue;
      }
      // Estimates with zlib at level 6, and a failed estimate skips the resource; a 10,000-byte
      // body compressing to 2,500 saves 10,000 - 2,500 - 12 = 7,488 bytes, shown as 74% because
      // the percentage is integer-divided.
      const auto compressed = base::ZlibCompressedSize(resource->body(), 6);
      if (!compressed) continue;
      const int64_t saved = size - static_cast<int64_t>(*compressed) - kGzipOverZlibBytes;
      // A body that compression would not make smaller is counted as considered but not reported.
      if (saved <= 0) continue;
      result.savedBytes += saved;
      result.findings.push_back({resource->url(),
                                 Printf("Compressing could save %s (%d%% reduction).", FormatBytes(saved).c_str(),
                                        static_cast<int>(saved * 100 / size)),
                                 saved});
    }
  }
};

class LeverageBrowserCaching : public Rule {
 public:
  std::string_view Name() const override { return "LeverageBrowserCaching"; }
  std::string_view Title() const override { return "Leverage browser caching"; }
  uint32_t Needs() const override { return 0; }
  // Counts each 200 static resource and flags those with no stated lifetime or one under a week;
  // these findings carry no byte saving.
  void Evaluate(const Input& input, RuleResult& result) const override {
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || !IsStatic(resource->Type())) continue;
      ++result.consideredCount;
      const auto lifetime = FreshnessLifetime(*resource);
      if (lifetime && *lifetime >= kWeekSeconds) continue;
      result.findings.push_back(
          {resource->url(),
           lifetime ? "Expires after " + DurationText(*lifetime) + "." : std::string("Expiration not specified."), 0});
    }
  }
};

class SpecifyCacheValidator : public Rule {
 public:
  std::string_view Name() const override { return "SpecifyACacheValidator"; }
  std::string_view Title() const override { return "Specify a cache validator"; }
  uint32_t Needs() const override { return 0; }
  void Evaluate(const Input& input, RuleResult& result) const override {
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || !IsStatic(resource->Type())) continue;
      // Responses that must not be stored are skipped before counting, so they are neither
      // considered nor flagged.
      if (Contains(AsciiLower(resource->GetResponseHeader("Cache-Control")), "no-store")) continue;
      ++result.consideredCount;
      // Either validator is enough, and presence alone counts, so a header with an empty value
      // still passes.
      if (resource->HasResponseHeader("Last-Modified") || resource->HasResponseHeader("ETag")) continue;
      result.findings.push_back({resource->url(), "No Last-Modified or ETag header.", 0});
    }
  }
};

class MinimizeRedirects : public Rule {
 public:
  std::string_view Name() const override { return "MinimizeRedirects"; }
  std::string_view Title() const override { return "Minimize redirects"; }
  uint32_t Needs() const override { return 0; }
  void Evaluate(const Input& input, RuleResult& result) const override {
    // Every resource counts as considered; each redirect adds one saved request and one finding.
    result.consideredCount = static_cast<int32_t>(input.resources().size());
    for (const auto& resource : input.resources()) {
      if (resource->Type() != ResourceType::kRedirect) continue;
      ++result.savedRequests;
      const std::string_view location = resource->GetResponseHeader("Location");
      // The precision caps the Location text at 400 characters and bounds the read, since a
      // string_view need not end in a NUL; an absent Location prints as empty.
      result.findings.push_back({resource->url(),
                                 Printf("Redirects (%d) to %.*s.", resource->status(),
                                        static_cast<int>(std::min<size_t>(location.size(), 400)), location.data()),
                                 0});
    }
  }
};

class AvoidBadRequests : public Rule {
 public:
  std::string_view Name() const override { return "AvoidBadRequests"; }
  std::string_view Title() const override { return "Avoid bad requests"; }
  uint32_t Needs() const override { return 0; }
  void Evaluate(const Input& input, RuleResult& result) const override {
    result.consideredCount = static_cast<int32_t>(input.resources().size());
    for (const auto& resource : input.resources()) {
      // Statuses 400 through 599 inclusive count as bad; each one is one request that could be
      // avoided.
      if (resource->status() < 400 || resource->status() > 599) continue;
      ++result.savedRequests;
      result.findings.push_back({resource->url(), Printf("Responds with %d.", resource->status()), 0});
    }
  }
};

// Scripts or style sheets fetched from one host before onload could come as one file.
class CombineResources : public Rule {
 public:
  // Name and title are kept as views and kind as a raw pointer, so the strings passed in must
  // outlive the rule; StandardRules passes literals.
  CombineResources(ResourceType type, std::string_view name, std::string_view title, const char* kind)
      : type_(type), name_(name), title_(title), kind_(kind) {}
  std::string_view Name() const override { return name_; }
  std::string_view Title() const override { return title_; }
  uint32_t Needs() const override { return kOnload; }
  void Evaluate(const Input& input, RuleResult& result) const override {
    // std::map orders the groups by host, so findings come host by host in sorted order, and in
    // input order within a host.
    std::map<std::string, std::vector<const Resource*>> byHost;
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || resource->Type() != type_ || !input.RequestedBeforeOnload(*resource)) {
        continue;
      }
      ++result.consideredCount;
      byHost[resource->Host()].push_back(resource.get());
    }
    for (const auto& [host, resources] : byHost) {
      // A host with a single file has nothing to combine; three scripts from one host and one from
      // another give two saved requests and three findings, each reading "One of 3 scripts from"
      // that host.
      if (resources.size() < 2) continue;
      result.savedRequests += static_cast<int32_t>(resources.size() - 1);
      for (const Resource* resource : resources) {
        result.findings.push_back(
            {resource->url(), Printf("One of %zu %s from %s.", resources.size(), kind_, host.c_str()), 0});
      }
    }
  }

 private:
  ResourceType type_;
  std::string_view name_;
  std::string_view title_;
  const char* kind_;
};

class OptimizeImages : public Rule {
 public:
  std::string_view Name() const override { return "OptimizeImages"; }
  std::string_view Title() const override { return "Optimize images"; }
  uint32_t Needs() const override { return kResponseBodies; }
  // Only metadata removal is estimated, not pixel recompression; every 200 image counts toward
  // consideredBytes whether or not it is flagged.
  void Evaluate(const Input& input, RuleResult& result) const override {
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || resource->Type() != ResourceType::kImage) continue;
      const int64_t size = static_cast<int64_t>(resource->body().size());
      result.consideredBytes += size;
      const int64_t saved = RemovableImageMetadata(resource->body());
      if (saved <= 0) continue;
      result.savedBytes += saved;
      result.findings.push_back(
          {resource->url(), Printf("Removing metadata could save %s.", FormatBytes(saved).c_str()), saved});
    }
  }
};

class CookielessStaticResources : public Rule {
 public:
  std::string_view Name() const override { return "ServeStaticContentFromACookielessDomain"; }
  std::string_view Title() const override { return "Serve static content from a cookieless domain"; }
  uint32_t Needs() const override { return kRequestHeaders; }
  void Evaluate(const Input& input, RuleResult& result) const override {
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || !IsStatic(resource->Type())) continue;
      ++result.consideredCount;
      // Only the first Cookie header is measured; a request without one is considered but not
      // flagged.
      const std::string_view cookie = resource->GetRequestHeader("Cookie");
      if (cookie.empty()) continue;
      // A 90-byte cookie value is reported as 100 bytes, the saving being the whole header line.
      const int64_t headerBytes = static_cast<int64_t>(cookie.size()) + 10;  // "Cookie: " CR LF
      result.findings.push_back(
          {resource->url(), Printf("Sends %s of cookies.", FormatBytes(headerBytes).c_str()), headerBytes});
    }
  }
};

class SpecifyCharset : public Rule {
 public:
  std::string_view Name() const override { return "SpecifyCharsetEarly"; }
  std::string_view Title() const override { return "Specify a character set"; }
  uint32_t Needs() const override { return 0; }
  void Evaluate(const Input& input, RuleResult& result) const override {
    for (const auto& resource : input.resources()) {
      if (resource->status() != 200 || resource->Type() != ResourceType::kHtml) continue;
      ++result.consideredCount;
      // A charset parameter in Content-Type satisfies the rule without looking at the body.
      if (Contains(AsciiLower(resource->GetResponseHeader("Content-Type")), "charset=")) continue;
      // The first 1,024 bytes are searched lower-cased, a shorter body whole; both words must
      // appear, though not necessarily in the same tag.
      const std::string head = AsciiLower(std::string_view(resource->body()).substr(0, 1024));
      if (Contains(head, "<meta") && Contains(head, "charset")) continue;
      result.findings.push_back({resource->url(), "No character set in the Content-Type header.", 0});
    }
  }
};

}  // namespace

// Builds a new set of ten rules on each call, owned by the caller; five need more than headers and
// status (the compression and image rules need bodies, the two combine rules need onload, the
// cookieless rule needs request headers), so they are the ones RemoveIncompatibleRules can drop.
RuleList StandardRules() {
  RuleList rules;
  rules.push_back(std::make_unique<EnableCompression>());
  rules.push_back(std::make_unique<LeverageBrowserCaching>());
  rules.push_back(std::make_unique<SpecifyCacheValidator>());
  rules.push_back(std::make_unique<MinimizeRedirects>());
  rules.push_back(std::make_unique<AvoidBadRequests>());
  rules.push_back(std::make_unique<CombineResources>(ResourceType::kJavaScript, "CombineExternalJavaScript",
                                                     "Combine external JavaScript", "scripts"));
  rules.push_back(std::make_unique<CombineResources>(ResourceType::kCss, "CombineExternalCss", "Combine external CSS",
                                                     "style sheets"));
  rules.push_back(std::make_unique<OptimizeImages>());
  rules.push_back(std::make_unique<CookielessStaticResources>());
  rules.push_back(std::make_unique<SpecifyCharset>());
  return rules;
}

}  // namespace pagespeed

/*
 * Models a page's fetched resources, decides what kind each one is, runs the rules the supplied
 * data can support, scores them and writes the outcome as JSON. Resources go into an Input, which
 * keeps them in order and refuses duplicates. The primary URL and onload time are then set on it.
 * Engine::ComputeResults works only on a frozen Input: it compares each rule's Needs bits with
 * what Input::Capabilities reports, evaluates and scores the rules that fit, and averages their
 * scores. ResultsToJson then turns those Results into one JSON document.
 */
#include "pagespeed/pagespeed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "base/header_text.h"

namespace pagespeed {
namespace {

// Returns the first header whose name matches case-insensitively, so with repeated headers later
// ones are never seen; a missing header and an empty value both come back as an empty view.
std::string_view FindHeader(const std::vector<Resource::Header>& headers, std::string_view name) {
  for (const auto& [headerName, value] : headers) {
    if (EqualsIgnoringCase(headerName, name)) return value;
  }
  return {};
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

ResourceType TypeFromExtension(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t dot = url.rfind('.');
  const size_t slash = url.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return ResourceType::kOther;
  }
  // Matching ignores case: "/x/app.min.JS?v=2" yields "js" and so kJavaScript.
  const std::string extension = AsciiLower(url.substr(dot + 1));
  if (extension == "html" || extension == "htm") return ResourceType::kHtml;
  if (extension == "css") return ResourceType::kCss;
  if (extension == "js" || extension == "mjs") return ResourceType::kJavaScript;
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" || extension == "webp" ||
      extension == "ico" || extension == "svg") {
    return ResourceType::kImage;
  }
  if (extension == "woff" || extension == "woff2" || extension == "ttf" || extension == "otf" || extension == "eot") {
    return ResourceType::kFont;
  }
  if (extension == "txt" || extension == "json" || extension == "xml") return ResourceType::kText;
  return ResourceType::kOther;
}

const char* OnloadStateName(OnloadState state) {
  switch (state) {
    case OnloadState::kLoaded: return "loaded";
    case OnloadState::kNotLoaded: return "not_loaded";
    case OnloadState::kUnknown: break;
  }
  return "unknown";
}

// Byte-based rules score by the share of bytes saved, rounded to the nearest point: 333 saved of
// 1000 considered gives (33300 + 500) / 1000 = 33, so 67. Otherwise the flagged count
// (savedRequests, else the number of findings) is capped at consideredCount and used the same way.
// A rule that considered nothing scores 100.
int ScoreOf(const RuleResult& result) {
  if (result.consideredBytes > 0) {
    const int64_t saved = std::clamp<int64_t>(result.savedBytes, 0, result.consideredBytes);
    return static_cast<int>(100 - (saved * 100 + result.consideredBytes / 2) / result.consideredBytes);
  }
  if (result.consideredCount > 0) {
    const int64_t flagged = std::min<int64_t>(
        result.savedRequests > 0 ? result.savedRequests : static_cast<int64_t>(result.findings.size()),
        result.consideredCount);
    return static_cast<int>(100 - (flagged * 100 + result.consideredCount / 2) / result.consideredCount);
  }
  return 100;
}

// The first case that applies is used, so byte savings hide request savings. The percentage is
// truncated rather than rounded, and snprintf cuts text longer than the 128-byte buffer.
std::string Summary(const RuleResult& result) {
  char text[128];
  if (result.savedBytes > 0 && result.consideredBytes > 0) {
    std::snprintf(text, sizeof(text), "Fixing this could save %s (%d%% reduction).",
                  FormatBytes(result.savedBytes).c_str(),
                  static_cast<int>(result.savedBytes * 100 / result.consideredBytes));
  } else if (result.savedRequests > 0) {
    std::snprintf(text, sizeof(text), "Fixing this could save %d request%s.", result.savedRequests,
                  result.savedRequests == 1 ? "" : "s");
  } else if (!result.findings.empty()) {
    std::snprintf(text, sizeof(text), "%zu resource%s affected.", result.findings.size(),
                  result.findings.size() == 1 ? "" : "s");
  } else {
    return "Nothing to fix.";
  }
  return text;
}

}  // namespace

Version GetVersion() { return Version{1, 0}; }

void Resource::AddRequestHeader(std::string name, std::string value) {
  requestHeaders_.emplace_back(std::move(name), std::move(value));
}

void Resource::AddResponseHeader(std::string name, std::string value) {
  responseHeaders_.emplace_back(std::move(name), std::move(value));
}

std::string_view Resource::GetRequestHeader(std::string_view name) const { return FindHeader(requestHeaders_, name); }

std::string_view Resource::GetResponseHeader(std::string_view name) const { return FindHeader(responseHeaders_, name); }

bool Resource::HasResponseHeader(std::string_view name) const {
  return std::any_of(responseHeaders_.begin(), responseHeaders_.end(),
                     [&](const Header& header) { return EqualsIgnoringCase(header.first, name); });
}

ResourceType Resource::Type() const {
  // Redirect statuses win over any Content-Type, so a 302 carrying HTML is still kRedirect.
  if (status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308) {
    return ResourceType::kRedirect;
  }
  const std::string_view contentType = GetResponseHeader("Content-Type");
  // Parameters after ';' are dropped and case is ignored, so "Text/HTML; charset=utf-8" becomes
  // "text/html". With no Content-Type the URL extension decides instead.
  const std::string type = AsciiLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
  if (type.empty()) return TypeFromExtension(url_);
  if (Contains(type, "/html") || Contains(type, "/xhtml")) return ResourceType::kHtml;
  if (Contains(type, "/css")) return ResourceType::kCss;
  if (Contains(type, "javascript") || Contains(type, "ecmascript")) return ResourceType::kJavaScript;
  // This test comes before the "image/" prefix, so "image/svg+xml" counts as kText here, while the
  // extension fallback puts ".svg" under kImage.
  if (Contains(type, "svg")) return ResourceType::kText;  // compresses like text
  if (type.starts_with("image/")) return ResourceType::kImage;
  if (Contains(type, "font") || Contains(type, "woff")) return ResourceType::kFont;
  if (type.starts_with("text/") || Contains(type, "json") || Contains(type, "xml")) {
    return ResourceType::kText;
  }
  return ResourceType::kOther;
}

std::string Resource::Host() const {
  // A URL without "://" has no host, and AddResource then refuses it.
  const size_t scheme = url_.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t stop = url_.find_first_of("/?#", start);
  std::string_view host =
      std::string_view(url_).substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return AsciiLower(host);
}

bool Input::AddResource(std::unique_ptr<Resource> resource) {
  // Refused when the input is frozen, when the pointer is null, when the URL has no host, or when
  // an identical URL (exact, case-sensitive) is already present. The check is a linear scan over
  // all existing resources.
  if (frozen_ || resource == nullptr || resource->Host().empty()) return false;
  for (const auto& existing : resources_) {
    if (existing->url() == resource->url()) return false;
  }
  resources_.push_back(std::move(resource));
  return true;
}

bool Input::SetPrimaryResourceUrl(const std::string& url) {
  if (frozen_) return false;
  for (const auto& resource : resources_) {
    if (resource->url() == url) {
      // Non-owning pointer into resources_; it stays valid because resources are only ever
      // appended, and only a URL already added can become primary.
      primary_ = resource.get();
      return true;
    }
  }
  return false;
}

void Input::SetOnloadTimeMillis(int64_t ms) {
  onloadMs_ = ms;
  // Setting any time, 0 included, marks onload as loaded, which Capabilities then reports as
  // kOnload.
  onloadState_ = OnloadState::kLoaded;
}

bool Input::RequestedBeforeOnload(const Resource& resource) const {
  // When onload is not known or the resource has no start time (negative), the resource is treated
  // as requested before onload; a start equal to the onload time also counts as before.
  if (onloadState_ != OnloadState::kLoaded || resource.startMs() < 0) return true;
  return resource.startMs() <= onloadMs_;
}

uint32_t Input::Capabilities() const {
  uint32_t supplied = 0;
  // Start times are claimed only when there is at least one resource and every resource has one;
  // the header and body bits need just one resource that has them.
  bool startTimes = !resources_.empty();
  for (const auto& resource : resources_) {
    if (!resource->requestHeaders().empty()) supplied |= kRequestHeaders;
    if (!resource->body().empty()) supplied |= kResponseBodies;
    if (resource->startMs() < 0) startTimes = false;
  }
  if (startTimes) supplied |= kRequestStartTimes;
  if (onloadState_ != OnloadState::kUnknown) supplied |= kOnload;
  return supplied;
}

void RemoveIncompatibleRules(RuleList& rules, uint32_t supplied) {
  // Drops each rule that needs any capability bit missing from `supplied`.
  std::erase_if(rules, [&](const std::unique_ptr<Rule>& rule) { return (rule->Needs() & ~supplied) != 0; });
}

bool Engine::ComputeResults(const Input& input, Results& results) const {
  if (!input.frozen()) return false;
  // Reset only after the frozen check, so a refused call leaves the caller's Results untouched.
  results = Results{};
  results.resourceCount = static_cast<int32_t>(input.resources().size());
  results.primaryUrl = input.primary() != nullptr ? input.primary()->url() : std::string();
  results.onloadState = input.onloadState();
  results.onloadMs = input.onloadMs();
  const uint32_t supplied = input.Capabilities();
  int64_t scoreSum = 0;
  for (const auto& rule : rules_) {
    // The same capability test as RemoveIncompatibleRules, so rules that do not fit are skipped
    // rather than scored.
    if ((rule->Needs() & ~supplied) != 0) continue;
    RuleResult result;
    result.name = rule->Name();
    result.title = rule->Title();
    rule->Evaluate(input, result);
    result.score = ScoreOf(result);
    scoreSum += result.score;
    results.rules.push_back(std::move(result));
  }
  if (!results.rules.empty()) {
    // The overall score is the truncated mean of the rule scores: 100, 67 and 50 give 217 / 3 =
    // 72. With no rule run, it stays as Results{} leaves it.
    results.score = static_cast<int>(scoreSum / static_cast<int64_t>(results.rules.size()));
  }
  return true;
}

std::string FormatBytes(int64_t bytes) {
  char text[32];
  // Negative counts also take this branch. Larger sizes get one decimal: 1536 prints "1.5KiB".
  if (bytes < 1024) {
    std::snprintf(text, sizeof(text), "%lldB", static_cast<long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof(text), "%.1fKiB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof(text), "%.1fMiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}

std::string ResultsToJson(const Results& results) {
  using nlohmann::json;
  json rules = json::array();
  for (const RuleResult& rule : results.rules) {
    json urls = json::array();
    for (const Finding& finding : rule.findings) {
      urls.push_back({{"url", finding.url}, {"detail", finding.detail}, {"saved_bytes", finding.savedBytes}});
    }
    rules.push_back({{"name", rule.name},
                     {"title", rule.title},
                     {"score", rule.score},
                     {"summary", Summary(rule)},
                     {"saved_bytes", rule.savedBytes},
                     {"saved_requests", rule.savedRequests},
                     {"urls", std::move(urls)}});
  }
  const Version version = GetVersion();
  json onload = {{"state", OnloadStateName(results.onloadState)}};
  // "ms" is written only for a loaded onload, so a reader must treat it as optional.
  if (results.onloadState == OnloadState::kLoaded) onload["ms"] = results.onloadMs;
  // The version is written as "major.minor", giving "1.0" from GetVersion.
  const json document = {{"version", std::to_string(version.major) + "." + std::to_string(version.minor)},
                         {"score", results.score},
                         {"resources", results.resourceCount},
                         {"primary_url", results.primaryUrl},
                         {"onload", std::move(onload)},
                         {"rules", std::move(rules)}};
  // Bytes from the wire need not be UTF-8; bad sequences become U+FFFD.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pagespeed

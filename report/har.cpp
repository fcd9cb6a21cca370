/*
 * Builds a HAR log with one page and one entry per request with activity seen, using ordered JSON
 * so keys keep insertion order. Headers are parsed from the raw header blocks, cookies and query
 * parameters are derived from those headers and the object path, and HarTimingsOf splits each
 * request's measured times into HAR phases.
 */
#include "report/har.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/header_text.h"
#include "base/ticks.h"
#include "net/text_encoding.h"
#include "report/page_content.h"
#include "report/request_times.h"

namespace report {
namespace {

using Json = nlohmann::ordered_json;

// The first line of a header block is the request or status line when it has no colon
// before its first space ("GET /a:b HTTP/1.1", "HTTP/1.1 200 OK").
bool IsStartLine(std::string_view line) {
  // A line with no space counts only when it starts with HTTP/, so "Host:x" is treated as a header
  // line.
  const size_t space = line.find(' ');
  return line.starts_with("HTTP/") ||
         (space != std::string_view::npos && line.substr(0, space).find(':') == std::string_view::npos);
}

std::string_view StartLine(std::string_view block) {
  const std::string_view line = block.substr(0, block.find_first_of("\r\n"));
  // An empty view means the block opens with a header line, and callers then find no status text.
  return IsStartLine(line) ? line : std::string_view();
}

Json HeaderList(std::string_view block) {
  Json headers = Json::array();
  bool first = true;
  ForEachLine(block, [&](std::string_view line) {
    // Only the first line may be taken as a start line; later lines that SplitHeaderLine rejects
    // are dropped.
    const bool startLine = first && IsStartLine(line);
    first = false;
    std::string_view name;
    std::string_view value;
    if (!startLine && SplitHeaderLine(line, name, value)) {
      headers.push_back({{"name", Utf8FromRaw(name)}, {"value", Utf8FromRaw(value)}});
    }
  });
  return headers;
}

// "name=value" pairs of a Cookie header, or the first pair of each Set-Cookie header.
Json CookieList(const Json& headers, std::string_view headerName, bool responseCookies) {
  Json cookies = Json::array();
  for (const auto& header : headers) {
    if (!EqualsIgnoringCase(header["name"].get<std::string>(), headerName)) continue;
    const std::string value = header["value"].get<std::string>();
    std::string_view pairs(value);
    // Set-Cookie attributes after the first semicolon are cut off before splitting.
    if (responseCookies) pairs = pairs.substr(0, pairs.find(';'));
    ForEachToken(pairs, ";", [&](std::string_view pair) {
      pair = TrimSpace(pair);
      const size_t equals = pair.find('=');
      // Empty pieces and pieces starting with = are skipped; a piece without = becomes a cookie
      // with an empty value.
      if (pair.empty() || equals == 0) return;
      cookies.push_back(
          {{"name", std::string(pair.substr(0, equals))},
           {"value", equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1))}});
    });
  }
  return cookies;
}

Json QueryList(std::string_view object) {
  Json query = Json::array();
  const size_t mark = object.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view text = object.substr(mark + 1);
  // The fragment is left out: "?a=1&b#top" gives a=1 and b with an empty value.
  text = text.substr(0, text.find('#'));
  ForEachToken(text, "&", [&](std::string_view pair) {
    const size_t equals = pair.find('=');
    query.push_back(
        {{"name", Utf8FromRaw(pair.substr(0, equals))},
         {"value", equals == std::string_view::npos ? std::string() : Utf8FromRaw(pair.substr(equals + 1))}});
  });
  return query;
}

std::string HttpVersionText(double version) {
  if (version <= 0.0) return "";
  // From 2.0 up the minor digit is dropped: 2.0 gives HTTP/2 while 1.1 gives HTTP/1.1; zero or
  // below gives an empty string.
  if (version >= 2.0) return "HTTP/" + std::to_string(static_cast<int>(version));
  char text[16];
  snprintf(text, sizeof text, "HTTP/%.1f", version);
  return text;
}

// Bytes count as valid when Utf8FromRaw returns them unchanged.
bool IsValidUtf8(std::string_view bytes) { return Utf8FromRaw(bytes) == bytes; }

Json ContentOf(const CWinInetRequest& request, int64_t transferred) {
  const size_t kept = std::min<size_t>(request.bodyLength, request.body.size());
  // Size is the kept body length, or the transferred count when nothing was kept; a 3000-byte body
  // sent as 1000 bytes records compression 2000.
  const int64_t size = kept != 0 ? static_cast<int64_t>(kept) : std::max<int64_t>(transferred, 0);
  Json content = {{"size", size}};
  if (transferred >= 0 && size > transferred) content["compression"] = size - transferred;
  content["mimeType"] = Utf8FromRaw(request.contentType);
  // The bodies the archive keeps: text, script and JSON answers.
  if (request.activitySeen && request.statusSeen && ArchivesBody(request)) {
    const std::string_view body(request.body.data(), kept);
    if (IsValidUtf8(body)) {
      content["text"] = std::string(body);
    } else {
      // Non-UTF-8 bodies go in as base64 so the dump does not replace their invalid bytes.
      content["text"] = base::Base64Encode(body);
      content["encoding"] = "base64";
    }
  }
  return content;
}

Json EntryOf(const CWinInetRequest& request, const HarPage& page, int64_t startTime, int64_t ticksPerMs) {
  const HarTimings timings = HarTimingsOf(request, startTime, ticksPerMs);
  const std::string scheme = !request.scheme.empty() ? request.scheme : request.secure ? "https:" : "http:";
  const std::string url = Utf8FromRaw(scheme + "//" + request.host + request.object);

  const Json requestHeaders = HeaderList(request.requestHeaders);
  // -1 marks headers that were not recorded; the body size below clamps it to 0, so 500 bytes out
  // with 300 header bytes gives 200.
  const int64_t requestHeadersSize =
      request.requestHeaders.empty() ? -1 : static_cast<int64_t>(request.requestHeaders.size());
  const Json httpRequest = {
      {"method", request.verb},
      {"url", url},
      {"httpVersion", HttpVersionText(request.httpVersion)},
      {"cookies", CookieList(requestHeaders, "Cookie", false)},
      {"headers", requestHeaders},
      {"queryString", QueryList(request.object)},
      {"headersSize", requestHeadersSize},
      {"bodySize",
       std::max<int64_t>(0, static_cast<int64_t>(request.bytesOut) - std::max<int64_t>(requestHeadersSize, 0))},
  };

  // Network headers take precedence; the cached copy is used only when none arrived.
  const std::string& responseBlock =
      !request.responseHeaders.empty() ? request.responseHeaders : request.cachedResponseHeaders;
  const Json responseHeaders = HeaderList(responseBlock);
  const std::string_view statusLine = StartLine(responseBlock);
  // The text starts after the second space: "HTTP/1.1 200 OK" gives "OK", and a line with one
  // space or none gives an empty text.
  const size_t textAt = statusLine.find(' ', statusLine.find(' ') + 1);
  std::string redirectUrl;
  // Each Location header overwrites the previous one, so the last wins.
  for (const auto& header : responseHeaders) {
    if (EqualsIgnoringCase(header["name"].get<std::string>(), "Location"))
      redirectUrl = header["value"].get<std::string>();
  }
  // Sized from the network headers alone, so a response known only from the cache reports -1.
  const int64_t responseHeadersSize =
      request.responseHeaders.empty() ? -1 : static_cast<int64_t>(request.responseHeaders.size());
  // What came over the network after the headers; nothing for an answer from the cache.
  const int64_t bodySize =
      request.statusSeen
          ? std::max<int64_t>(0, static_cast<int64_t>(request.bytesIn) - std::max<int64_t>(responseHeadersSize, 0))
          : 0;
  const Json httpResponse = {
      {"status", std::max(request.status, 0)},
      {"statusText", textAt == std::string_view::npos ? std::string() : Utf8FromRaw(statusLine.substr(textAt + 1))},
      {"httpVersion", HttpVersionText(request.httpVersion)},
      {"cookies", CookieList(responseHeaders, "Set-Cookie", true)},
      {"headers", responseHeaders},
      {"content", ContentOf(request, bodySize)},
      {"redirectURL", redirectUrl},
      {"headersSize", responseHeadersSize},
      {"bodySize", bodySize},
  };

  Json cache = Json::object();
  if (!request.statusSeen) {
    // Filled only when no status was seen; its last access is the page start.
    cache["beforeRequest"] = {{"lastAccess", IsoUtcTime(page.startedEpochMs)}, {"eTag", request.etag}, {"hitCount", 1}};
  }
  Json timing = {{"blocked", timings.blocked}, {"dns", timings.dns},   {"connect", timings.connect},
                 {"send", timings.send},       {"wait", timings.wait}, {"receive", timings.receive},
                 {"ssl", timings.ssl}};
  // The entry start is the page's wall-clock start plus the request's milliseconds after
  // startTime.
  Json entry = {
      {"pageref", "page_1"},
      {"startedDateTime", IsoUtcTime(page.startedEpochMs + base::ClampedMs(startTime, request.start, ticksPerMs))},
      {"time", timings.Total()},
      {"request", httpRequest},
      {"response", httpResponse},
      {"cache", cache},
      {"timings", timing},
  };
  if (const in_addr address{request.PeerIpv4()}; address.s_addr != 0) {
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) entry["serverIPAddress"] = text;
  }
  if (request.socketId != 0) entry["connection"] = std::to_string(request.socketId);
  return entry;
}

}  // namespace

int32_t HarTimings::Total() const {
  const auto happened = [](int32_t ms) { return std::max(ms, 0); };
  // Phases recorded as -1 count as 0; wait and receive are added as stored.
  return happened(blocked) + happened(dns) + happened(connect) + happened(send) + wait + receive;
}

HarTimings HarTimingsOf(const CWinInetRequest& request, int64_t startTime, int64_t ticksPerMs) {
  HarTimings timings;
  timings.dns = request.dnsMs >= 0 ? request.dnsMs : -1;
  timings.ssl = request.sslMs >= 0 ? request.sslMs : -1;
  if (request.connectMs >= 0) {
    // Connect includes the TLS time: connectMs 40 and sslMs 25 give connect 65 with ssl still 25;
    // with no connect time, connect equals ssl.
    timings.connect = request.connectMs + std::max(timings.ssl, 0);
  } else if (timings.ssl >= 0) {
    timings.connect = timings.ssl;
  }
  const int32_t sendingMs = RequestStartMs(request, startTime, ticksPerMs);
  const int32_t startMs = base::ClampedMs(startTime, request.start, ticksPerMs);
  // Blocked is what remains before sending after lookup and connect: sending at 200 ms, start at
  // 100, dns 10 and connect 65 give 25; a negative rest becomes 0.
  timings.blocked = std::max(0, sendingMs - startMs - std::max(timings.dns, 0) - std::max(timings.connect, 0));
  timings.wait = request.ttfbMs;
  timings.receive = request.downloadMs;
  return timings;
}

int32_t ContentLoadedMs(int32_t onLoadMs, const NavigationTimings& timings) {
  if (onLoadMs < 0 || timings.loadEventStart <= 0 || timings.domContentLoadedStart <= 0) return -1;
  // Subtracts the gap between the two navigation events from onLoad: onLoad 2000, loadEventStart
  // 1800 and domContentLoadedStart 1500 give 1700; a missing input gives -1.
  return std::max(0, onLoadMs - std::max(0, timings.loadEventStart - timings.domContentLoadedStart));
}

std::string IsoUtcTime(int64_t epochMs) {
  // Negative times are clamped to the epoch start, and a failed conversion returns the fixed epoch
  // text.
  epochMs = std::max<int64_t>(epochMs, 0);
  const time_t seconds = static_cast<time_t>(epochMs / 1000);
  tm utc{};
  char date[32] = "";
  if (gmtime_r(&seconds, &utc) == nullptr || strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
    return "1970-01-01T00:00:00.000Z";
  }
  char millis[8];
  // Milliseconds are appended by hand since strftime has no field for them: 1500 ms gives seconds
  // :01 and suffix .500Z.
  snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(epochMs % 1000));
  return std::string(date) + millis;
}

std::string FormatHar(const HarPage& page, const std::vector<CWinInetRequest*>& requests, int64_t startTime,
                      int64_t ticksPerMs) {
  Json pageJson = {
      {"startedDateTime", IsoUtcTime(page.startedEpochMs)},
      {"id", "page_1"},
      {"title", Utf8FromRaw(page.title)},
      {"pageTimings", {{"onContentLoad", page.onContentLoadMs}, {"onLoad", page.onLoadMs}}},
  };
  for (const auto& [name, value] : page.extras) pageJson["_" + name] = value;
  // Set after the extras, so an extra with the same name, such as "plr", is overwritten.
  pageJson["_connectivity"] = page.connectivity;
  pageJson["_bwDown"] = page.bwDown;
  pageJson["_bwUp"] = page.bwUp;
  pageJson["_latency"] = page.latency;
  pageJson["_plr"] = page.plr;
  Json entries = Json::array();
  for (const CWinInetRequest* request : requests) {
    // Every entry refers to the single page, page_1; requests without activity seen get no entry.
    if (request->activitySeen) entries.push_back(EntryOf(*request, page, startTime, ticksPerMs));
  }
  const Json har = {{"log",
                     {{"version", "1.2"},
                      {"creator", {{"name", "loadprobe"}, {"version", page.creatorVersion}}},
                      {"browser", {{"name", page.browserName}, {"version", page.browserVersion}}},
                      {"pages", Json::array({pageJson})},
                      {"entries", entries}}}};
  // Indents with one tab per level, keeps non-ASCII characters unescaped, and replaces invalid
  // UTF-8 instead of throwing.
  return har.dump(1, '\t', false, Json::error_handler_t::replace);
}

}  // namespace report

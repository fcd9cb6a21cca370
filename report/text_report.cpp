/*
 * Builds a page's plain-text report: a summary block, the blocked request lists and a detail block
 * for each finished request. Every line is written with LF and turned into CR LF at the end. The
 * CVeltraneReporting methods at the bottom take engineLock, copy the page's figures into a
 * ReportSummary through SummaryOf, and pass it with the request list to the free formatters.
 */
#include "report/text_report.h"

#include <cstdarg>
#include <cstdio>

#include "base/header_text.h"
#include "base/url_credentials.h"
#include "report/veltrane_reporting.h"

namespace report {
namespace {

// Appends printf-style text of any length; the attribute lets the compiler check each format
// against its arguments.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  // Measuring the length consumes a va_list, so a copy is measured and the original is kept for
  // the real write.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A zero length appends nothing, and a negative result, which vsnprintf gives on an encoding
  // error, leaves the string unchanged.
  if (length > 0) {
    const size_t at = out.size();
    // One extra byte holds the NUL that vsnprintf writes, and the resize after it drops that byte
    // again. So "%d" of 42 grows the string by 3 and then keeps 2.
    out.resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(length) + 1, format, arguments);
    out.resize(at + static_cast<size_t>(length));
  }
  va_end(arguments);
}

// Every line of a header text, trimmed; blank lines are left out.
void AppendHeaderLines(std::string& out, const std::string& headers) {
  ForEachLine(headers, [&](std::string_view line) {
    line = TrimSpace(line);
    // Each kept line gets the same six-space indent as the detail lines.
    if (line.empty()) return;
    out += "      ";
    out += line;
    out += '\n';
  });
}

void AppendBlockedList(std::string& out, const char* title, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  Append(out, "\n%s:\n", title);
  for (const std::string& entry : entries) {
    // Empty entries are skipped, but a list holding only empty entries still prints its title and
    // a blank line.
    if (!entry.empty()) out += entry + '\n';
  }
  out += '\n';
}

// Computed in 64 bits and then narrowed, so headers longer than the byte count give a negative
// size: 200 bytes with 350 header bytes gives -150.
int32_t Difference(uint32_t bytes, size_t headerLength) {
  return static_cast<int32_t>(static_cast<int64_t>(bytes) - static_cast<int64_t>(headerLength));
}

}  // namespace

std::string FormatSummary(const ReportSummary& summary) {
  std::string out;
  Append(out, "Results for '%s':\n\n", summary.url.c_str());
  // A nonzero result code is shown in decimal and as eight hex digits of its unsigned bits, so -1
  // prints as -1 (0xFFFFFFFF).
  if (summary.resultCode != 0) {
    Append(out, "Error loading page: %d (0x%08X)\n", summary.resultCode, static_cast<uint32_t>(summary.resultCode));
  }
  Append(out, "Page load time: %0.3f seconds\n", summary.fullyLoaded);
  Append(out, "Time to first byte: %0.3f seconds\n", summary.firstByte);
  // Base page download time is shown only when positive.
  if (summary.basePageComplete > 0.0) {
    Append(out, "Time to Base Page Downloaded: %0.3f seconds\n", summary.basePageComplete);
  }
  Append(out, "Time to Start Render: %0.3f seconds\n", summary.startRender);
  if (!summary.domElementId.empty()) {
    Append(out, "Time to DOM Element(%s): %0.3f seconds\n", summary.domElementId.c_str(), summary.domElement);
  }
  Append(out, "Time to Document Complete: %0.3f seconds\n", summary.documentComplete);
  Append(out, "Time to Fully Loaded: %0.3f seconds\n", summary.fullyLoaded);
  Append(out, "Bytes sent out: %0.3f KB\n", summary.bytesOut / 1024.0);
  Append(out, "Bytes received: %0.3f KB\n", summary.bytesIn / 1024.0);
  Append(out, "DNS Lookups: %d\n", summary.dnsLookups);
  Append(out, "Connections: %d\n", summary.connections);
  Append(out, "Requests: %d\n", summary.requests);
  Append(out, "   OK Requests:  %d\n", summary.ok);
  Append(out, "   Redirects:    %d\n", summary.redirects);
  Append(out, "   Not Modified: %d\n", summary.notModified);
  Append(out, "   Not Found:    %d\n", summary.notFound);
  // With other responses, the codes seen follow in parentheses, comma separated, for example 2
  // (500, 503); with none, a plain 0 is printed.
  if (summary.other != 0) {
    Append(out, "   Other:        %d (", summary.other);
    for (size_t i = 0; i < summary.otherCodes.size(); ++i) {
      Append(out, i == 0 ? "%d" : ", %d", summary.otherCodes[i]);
    }
    out += ")\n";
  } else {
    Append(out, "   Other:        %d\n", 0);
  }
  // A base page result of -1 and zero redirects are left out; connectivity appears only when the
  // link profile is shaped.
  if (summary.basePageResult != -1) Append(out, "Base Page Response: %d\n", summary.basePageResult);
  if (summary.basePageRedirects != 0) Append(out, "Base Page Redirects: %d\n", summary.basePageRedirects);
  if (!summary.connectivity.empty()) Append(out, "Connectivity: %s\n", summary.connectivity.c_str());
  out += '\n';
  return out;
}

std::string FormatRequestDetails(const CWinInetRequest* request) {
  std::string out;
  // A null request yields an empty string.
  if (request == nullptr) return out;
  const CWinInetRequest& r = *request;
  Append(out, "      Action: %s\n", r.verb.c_str());
  Append(out, "      Url: %s//%s%s\n", r.scheme.c_str(), r.host.c_str(), r.object.c_str());
  Append(out, "      Host: %s\n", r.host.c_str());
  Append(out, "      Result code: %d\n", r.status);
  Append(out, "      Transaction time: %0.3f seconds\n", r.elapsedSeconds);
  // ttfbMs is held in ms and shown in seconds, so 80 becomes 0.080.
  Append(out, "      Time to first byte: %0.3f seconds\n", r.ttfbMs / 1000.0);
  Append(out, "      Document: %d\n", r.docId);
  Append(out, "      Socket: %d\n", r.socketId);
  Append(out, "      Request size (out): %d Bytes\n", static_cast<int32_t>(r.bytesOut));
  Append(out, "      Response size (in): %d Bytes\n", static_cast<int32_t>(r.bytesIn));
  Append(out, "      Request Object Size (out): %d Bytes\n", Difference(r.bytesOut, r.requestHeaders.size()));
  Append(out, "      Response Object Size (in): %d Bytes\n", Difference(r.bytesIn, r.responseHeaders.size()));
  Append(out, "      Response Object Size (bodylen): %d Bytes\n", static_cast<int32_t>(r.bodyLength));
  out += "  Request Headers:\n";
  AppendHeaderLines(out, r.requestHeaders);
  out += "  Response Headers:\n";
  AppendHeaderLines(out, r.responseHeaders);
  if (!r.cachedResponseHeaders.empty()) {
    out += "  Cached Response Headers:\n";
    AppendHeaderLines(out, r.cachedResponseHeaders);
  }
  return out;
}

std::string GenerateReport(const ReportSummary& summary, const std::vector<std::string>& blockedRequests,
                           const std::vector<std::string>& blockedAdRequests,
                           const std::vector<CWinInetRequest*>& requests) {
  std::string text = FormatSummary(summary);
  AppendBlockedList(text, "Blocked Requests", blockedRequests);
  AppendBlockedList(text, "Blocked Ad Requests", blockedAdRequests);
  text += "\nRequest details:\n\n";
  int number = 0;
  for (const CWinInetRequest* request : requests) {
    // Only requests with both activity and a status are listed, and only those are counted, so
    // skipped ones leave no gaps in the numbering.
    if (!request->activitySeen || !request->statusSeen) continue;
    Append(text, "Request %d:\n", ++number);
    text += FormatRequestDetails(request);
    text += '\n';
  }
  std::string report;
  // Reserves about one extra byte in sixteen for the CR characters added below.
  report.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    // Each LF gets a CR before it, which turns the report into CR LF lines.
    if (c == '\n') report += '\r';
    report += c;
  }
  return report;
}

}  // namespace report

namespace {

// Callers must hold engineLock; both methods below that call this take it first.
report::ReportSummary SummaryOf(const CVeltraneReporting& page) REQUIRES(page.engineLock) {
  report::ReportSummary summary;
  summary.url = base::UrlWithoutCredentials(page.url);
  summary.resultCode = page.resultCode;
  if (page.linkProfile.Shaped()) summary.connectivity = page.linkProfile.Description();
  summary.fullyLoaded = page.fullyLoadedSeconds;
  summary.firstByte = page.firstByteSeconds;
  summary.basePageComplete = page.basePageCompleteSeconds;
  summary.startRender = page.startRenderSeconds;
  summary.domElementId = page.domElement;
  summary.domElement = page.domElementSeconds;
  summary.documentComplete = page.documentCompleteSeconds;
  // Page byte totals are narrowed to 32 bits for the summary.
  summary.bytesOut = static_cast<uint32_t>(page.bytesOut);
  summary.bytesIn = static_cast<uint32_t>(page.bytesIn);
  summary.dnsLookups = page.counts.dnsLookups;
  summary.connections = page.counts.connections;
  summary.requests = page.counts.requests;
  summary.ok = page.counts.ok;
  summary.redirects = page.counts.redirects;
  summary.notModified = page.counts.notModified;
  summary.notFound = page.counts.notFound;
  summary.other = page.counts.other;
  summary.otherCodes = page.otherResponseCodes;
  summary.basePageResult = page.basePageResult;
  summary.basePageRedirects = page.basePageRedirects;
  return summary;
}

}  // namespace

void CVeltraneReporting::FormatSummary(std::string& summary) {
  EngineGuard lock(engineLock);
  summary = report::FormatSummary(SummaryOf(*this));
}

std::string CVeltraneReporting::FormatRequestDetails(CWinInetRequest* request) {
  EngineGuard lock(engineLock);
  return report::FormatRequestDetails(request);
}

void CVeltraneReporting::GenerateReport(std::string& text) {
  EngineGuard lock(engineLock);
  text = report::GenerateReport(SummaryOf(*this), blockedRequests, blockedAdRequests, WinInetRequests());
}

// The page record: one tab-separated line per measured page, and the event GUID.
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/base64.h"
#include "base/url_credentials.h"
#include "net/url.h"
#include "platform/system_figures.h"
#include "report/record_line.h"
#include "report/veltrane_reporting.h"

namespace {

// Header names of the page record; their order must match the order in which FormatPageRecord
// appends values, or every later column shifts.
constexpr std::array<const char*, 102> kPageColumns = {
    "Date",
    "Time",
    "Event Name",
    "URL",
    "Load Time (ms)",
    "Time to First Byte (ms)",
    "unused",
    "Bytes Out",
    "Bytes In",
    "DNS Lookups",
    "Connections",
    "Requests",
    "OK Responses",
    "Redirects",
    "Not Modified",
    "Not Found",
    "Other Responses",
    "Error Code",
    "Time to Start Render (ms)",
    "Segments Transmitted",
    "Segments Retransmitted",
    "Packet Loss (out)",
    "Activity Time(ms)",
    "Descriptor",
    "Lab ID",
    "Dialer ID",
    "Connection Type",
    "Cached",
    "Event URL",
    "Veltrane Build",
    "Measurement Type",
    "Experimental",
    "Doc Complete Time (ms)",
    "Event GUID",
    "Time to DOM Element (ms)",
    "Includes Object Data",
    "Cache Score",
    "Static CDN Score",
    "One CDN Score",
    "GZIP Score",
    "Cookie Score",
    "Keep-Alive Score",
    "DOCTYPE Score",
    "Minify Score",
    "Combine Score",
    "Bytes Out (Doc)",
    "Bytes In (Doc)",
    "DNS Lookups (Doc)",
    "Connections (Doc)",
    "Requests (Doc)",
    "OK Responses (Doc)",
    "Redirects (Doc)",
    "Not Modified (Doc)",
    "Not Found (Doc)",
    "Other Responses (Doc)",
    "Compression Score",
    "Host",
    "IP Address",
    "ETag Score",
    "Flagged Requests",
    "Flagged Connections",
    "Max Simultaneous Flagged Connections",
    "Time to Base Page Complete (ms)",
    "Base Page Result",
    "Gzip Total Bytes",
    "Gzip Savings",
    "Minify Total Bytes",
    "Minify Savings",
    "Image Total Bytes",
    "Image Savings",
    "Base Page Redirects",
    "Optimization Checked",
    "AFT (ms)",
    "DOM Elements",
    "Page Speed Version",
    "Page Title",
    "Time to Title",
    "Load Event Start",
    "Load Event End",
    "DOM Content Ready Start",
    "DOM Content Ready End",
    "Visually Complete (ms)",
    "Browser Name",
    "Browser Version",
    "Base Page Server Count",
    "Base Page Server RTT",
    "Base Page CDN",
    "Adult Site",
    "Fixed Viewport",
    "Progressive JPEG Score",
    "First Paint",
    "Peak Memory",
    "Process Count",
    "DOC CPU Time",
    "CPU Time",
    "Doc CPU Utilization",
    "CPU Utilization",
    "Memory Size(mb)",
    "OS Version",
    "Body Height",
    "Viewport Height",
    "FirstScreen",
};

}  // namespace

CpuUse CpuBetween(int64_t busyStart, int64_t totalStart, int64_t busyLater, int64_t totalLater) {
  CpuUse use;
  const int64_t busy = busyLater > busyStart ? busyLater - busyStart : 0;
  const int64_t total = totalLater > totalStart ? totalLater - totalStart : 0;
  use.busyMs = static_cast<double>(busy) / 10000;
  if (busy != 0 && total != 0) {
    // Rounded to nearest and capped at 100.
    use.percent = std::min(100, static_cast<int32_t>(static_cast<double>(busy) / total * 100 + 0.5));
  }
  return use;
}

// Truncates toward zero, so 1.2345 s gives 1234 ms.
int32_t SecondsToMs(double seconds) { return static_cast<int32_t>(seconds * 1000); }

std::string Ipv4Text(uint32_t networkOrderAddress) {
  // The bytes are read in memory order, and network order puts the most significant byte first, so
  // the text comes out the same on any host byte order.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&networkOrderAddress);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

// Takes the first PRETTY_NAME line whose value is still non-empty after unquoting; PRETTY_NAME="My
// OS 1.0" gives My OS 1.0. Returns "Linux" when the file cannot be read or has no such line.
std::string OperatingSystemText(const std::string& osReleasePath) {
  std::ifstream file(osReleasePath);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    // Quotes are stripped only when the same quote character opens and closes the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it is kept as written; a trailing backslash
      // stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;  // shell-style escapes
      text += value[i];
    }
    if (!text.empty()) return text;
  }
  return "Linux";
}

// wallClockStart is taken as seconds since 1970 in local time; the date is month/day/year. Both
// texts are empty if the conversion fails.
std::pair<std::string, std::string> CVeltraneReporting::StartDateAndTime() const {
  const time_t wallClock = static_cast<time_t>(wallClockStart);
  tm local{};
  if (localtime_r(&wallClock, &local) == nullptr) return {};
  char date[32] = "";
  char time[32] = "";
  if (strftime(date, sizeof date, "%m/%d/%Y", &local) == 0) date[0] = '\0';
  if (strftime(time, sizeof time, "%H:%M:%S", &local) == 0) time[0] = '\0';
  return {date, time};
}

void CVeltraneReporting::NewEventGuid() {
  // Cleared first, so a failed getrandom leaves the GUID empty for this page.
  eventGuid.clear();
  std::array<uint8_t, 16> guid{};
  if (getrandom(guid.data(), guid.size(), 0) != static_cast<ssize_t>(guid.size())) return;
  // A version-4 GUID as the platform generator lays it out in memory.
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
  // The top two bits of byte 8 are set to binary 10, the variant a version-4 GUID carries.
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  eventGuid = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(guid.data()), guid.size()));
  // 16 bytes encode to 24 Base64 characters ending in "=="; stripping the padding leaves 22.
  eventGuid.erase(eventGuid.find_last_not_of('=') + 1);
}

// Returns the header line (when asked) followed by one value line.
std::string CVeltraneReporting::FormatPageRecord(bool headerWanted) {
  std::string out = headerWanted ? report::HeaderLine(kPageColumns) : std::string();
  // Asked of the browser before the lock: its reader thread needs the lock to go on.
  const report::NavigationTimings timings = ReadNavigationTimings();
  const int32_t domElements = CountDomElements();
  // Every field below is read under the engine lock, so the line reflects one consistent state.
  EngineGuard lock(engineLock);

  const int32_t loadMs = MsFromStart(documentCompleteTime);
  // Activity time is never earlier than the load time, even when the last activity came before
  // document complete.
  const int32_t activityMs = std::max(loadMs, MsFromStart(lastActivityTime));
  const auto [date, time] = StartDateAndTime();
  const CpuUse docCpu = CpuBetween(cpuBusyStart, cpuTotalStart, cpuBusyDoc, cpuTotalDoc);
  const CpuUse endCpu = CpuBetween(cpuBusyStart, cpuTotalStart, cpuBusyEnd, cpuTotalEnd);
  uint32_t pageIpv4 = 0;
  // Four bytes from offset 4 of pageAddress, copied in memory order as the network-order IPv4
  // address.
  std::memcpy(&pageIpv4, pageAddress.data() + 4, sizeof pageIpv4);
  const int32_t firstScreenMs = SecondsToMs(firstScreenSeconds);

  report::RecordLine line;
  line.Text(date);
  line.Text(time);
  line.Text(base::TextWithoutUrlCredentials(eventName));  // named after the URL by default
  line.Text(base::UrlWithoutCredentials(pageUrl));
  line.Int(loadMs);
  line.Int(MsFromStart(firstByteTime));
  line.Int(0);
  line.Int(bytesOut);
  line.Int(bytesIn);
  line.Int(counts.dnsLookups);
  line.Int(counts.connections);
  line.Int(counts.requests);
  line.Int(counts.ok);
  line.Int(counts.redirects);
  line.Int(counts.notModified);
  line.Int(counts.notFound);
  line.Int(counts.other);
  line.Int(resultCode);
  line.Int(SecondsToMs(startRenderSeconds));
  line.Int(segmentsSent);
  line.Int(segmentsRetransmitted);
  line.Fixed3(packetLoss);
  line.Int(activityMs);
  line.Text(descriptor);
  line.Int(-1);  // lab
  line.Int(-1);  // dialer
  line.Int(linkProfile.connectionType);
  line.Int(cached);
  line.Text(base::UrlWithoutCredentials(eventUrl));
  line.Int(buildNumber);
  line.Int(static_cast<int32_t>(measurementType));
  line.Int(0);  // experimental
  line.Int(loadMs);
  line.Text(eventGuid);
  line.Int(SecondsToMs(domElementSeconds));
  line.Int(writeRequests ? 1 : 0);
  line.Int(optimization.cacheScore);
  line.Int(optimization.staticCdnScore);
  line.Int(-1);  // one CDN
  line.Int(optimization.gzipScore);
  line.Int(optimization.cookieScore);
  line.Int(optimization.keepAliveScore);
  line.Int(optimization.doctypeScore);
  line.Int(optimization.minifyScore);
  line.Int(optimization.combineScore);
  line.Int(bytesOutDoc);
  line.Int(bytesInDoc);
  line.Int(countsDoc.dnsLookups);
  line.Int(countsDoc.connections);
  line.Int(countsDoc.requests);
  line.Int(countsDoc.ok);
  line.Int(countsDoc.redirects);
  line.Int(countsDoc.notModified);
  line.Int(countsDoc.notFound);
  line.Int(countsDoc.other);
  line.Int(optimization.imageCompressionScore);
  line.Text(net::HostOfUrl(url));
  line.Text(Ipv4Text(pageIpv4));
  line.Int(optimization.etagScore);
  line.Int(flaggedRequests);
  line.Int(0);  // flagged connections
  line.Int(0);  // most simultaneous flagged connections
  line.Int(SecondsToMs(basePageCompleteSeconds));
  line.Int(basePageResult);
  line.Int(optimization.gzipTotal);
  // Savings are total minus target, so 10000 candidate bytes with a 7000-byte target report 3000.
  line.Int(optimization.gzipTotal - optimization.gzipTarget);
  line.Int(optimization.minifyTotal);
  line.Int(optimization.minifyTotal - optimization.minifyTarget);
  line.Int(optimization.imageTotal);
  line.Int(optimization.imageTotal - optimization.imageTarget);
  line.Int(basePageRedirects);
  line.Int(checkOptimizations);
  line.Int(0);  // AFT
  line.Int(domElements);
  line.Text(PageSpeedVersion());
  line.Text(pageTitle);
  line.Int(MsFromStart(titleTime));
  line.Int(timings.loadEventStart);
  line.Int(timings.loadEventEnd);
  line.Int(timings.domContentLoadedStart);
  line.Int(timings.domContentLoadedEnd);
  line.Int(visuallyCompleteMs);
  // An empty browser name is written as "Chromium".
  line.Text(browserName.empty() ? "Chromium" : browserName);
  line.Text(browserVersion);
  line.Int(basePageServerCount);
  line.Text(basePageRtt);
  line.Text(optimization.basePageCdn);
  line.Int(adultSiteScore);
  line.Int(-1);  // fixed viewport
  line.Int(optimization.progressiveJpegScore);
  line.Int(timings.firstPaint);
  line.Int(0);  // peak memory
  line.Int(0);  // process count
  line.Fixed3(docCpu.busyMs);
  line.Fixed3(endCpu.busyMs);
  line.Int(docCpu.percent);
  line.Int(endCpu.percent);
  // Bytes shifted right by 20 give whole MiB, truncated to 32 bits.
  line.Int(static_cast<int32_t>(static_cast<uint32_t>(platform::PhysicalMemoryBytes() >> 20)));
  line.Text(OperatingSystemText());
  line.Int(bodyHeight);
  line.Int(viewportHeight);
  // A zero first-screen time falls back to the activity time.
  line.Int(firstScreenMs != 0 ? firstScreenMs : activityMs);
  return out + std::move(line).Finish();
}

// The request record: one tab-separated line per browser request of the page.
#include <array>

#include "base/ticks.h"
#include "base/url_credentials.h"
#include "report/record_line.h"
#include "report/request_times.h"
#include "report/veltrane_reporting.h"

namespace {

// Header names, in the order FormatRequestRecords writes its fields; HeaderLine joins them for a
// file that is still empty.
constexpr std::array<const char*, 73> kRequestColumns = {
    "Date",
    "Time",
    "Event Name",
    "IP Address",
    "Action",
    "Host",
    "URL",
    "Response Code",
    "Time to Load (ms)",
    "Time to First Byte (ms)",
    "Start Time (ms)",
    "Bytes Out",
    "Bytes In",
    "Object Size",
    "Cookie Size (out)",
    "Cookie Count(out)",
    "Expires",
    "Cache Control",
    "Content Type",
    "Content Encoding",
    "Transaction Type",
    "Socket ID",
    "Document ID",
    "End Time (ms)",
    "Descriptor",
    "Lab ID",
    "Dialer ID",
    "Connection Type",
    "Cached",
    "Event URL",
    "Veltrane Build",
    "Measurement Type",
    "Experimental",
    "Event GUID",
    "Sequence Number",
    "Cache Score",
    "Static CDN Score",
    "GZIP Score",
    "Cookie Score",
    "Keep-Alive Score",
    "DOCTYPE Score",
    "Minify Score",
    "Combine Score",
    "Compression Score",
    "ETag Score",
    "Flagged",
    "Secure",
    "DNS Time",
    "Connect Time",
    "SSL Time",
    "Gzip Total Bytes",
    "Gzip Savings",
    "Minify Total Bytes",
    "Minify Savings",
    "Image Total Bytes",
    "Image Savings",
    "Cache Time (sec)",
    "Real Start Time (ms)",
    "Full Time to Load (ms)",
    "Optimization Checked",
    "CDN Provider",
    "DNS Start",
    "DNS End",
    "Connect Start",
    "Connect End",
    "SSL Start",
    "SSL End",
    "Initiator",
    "Initiator Line",
    "Initiator Column",
    "Server Count",
    "Server RTT",
    "Client Port",
};

// Decimal text, or empty for a phase that was not measured (negative).
std::string PhaseText(int32_t ms) { return ms < 0 ? std::string() : std::to_string(ms); }

}  // namespace

std::string CVeltraneReporting::FormatRequestRecords(bool headerWanted) {
  // With request records switched off nothing is returned, not even the header.
  if (!writeRequests) return {};
  std::string out = headerWanted ? report::HeaderLine(kRequestColumns) : std::string();
  // Held for the whole walk over the events and the page fields read with them.
  EngineGuard lock(engineLock);
  const auto [date, time] = StartDateAndTime();
  // Only written requests are numbered: a skipped event uses up no value, so the first written
  // line gets 0.
  int32_t sequence = 0;
  for (const auto& event : events) {
    // Only WinInet request events in which activity was seen become lines.
    if (event->type != kWinInetRequestType) continue;
    const auto& request = static_cast<const CWinInetRequest&>(*event);
    if (!request.activitySeen) continue;

    const int32_t startMs = report::RequestStartMs(request, startTime, ticksPerMs);
    // Time to Load is first-byte time plus download time. With start 250, ttfb 80 and download 120
    // it is 200, and End Time is 450.
    const int32_t loadMs = request.ttfbMs + request.downloadMs;
    const auto clientPort = clientPortBySocketId.find(request.socketId);
    // Both sizes are widened to 64 bits before subtracting, so headers longer than the bytes
    // received give a negative size instead of a wrapped one. For example, 1500 bytes in with 300
    // header bytes gives 1200.
    const int64_t objectSize =
        static_cast<int64_t>(request.bytesIn) - static_cast<int64_t>(request.responseHeaders.size());

    report::RecordLine line;
    line.Text(date);
    line.Text(time);
    line.Text(base::TextWithoutUrlCredentials(eventName));  // named after the URL by default
    line.Text(Ipv4Text(request.PeerIpv4()));
    line.Text(request.verb);
    line.Text(request.host);
    line.Text(request.object);
    line.Int(request.status);
    line.Int(loadMs);
    line.Int(request.ttfbMs);
    line.Int(startMs);
    line.Int(static_cast<int32_t>(request.bytesOut));
    line.Int(static_cast<int32_t>(request.bytesIn));
    line.Int(static_cast<int32_t>(objectSize));
    line.Int(request.cookieSize);
    line.Int(request.cookieCount);
    line.Text(request.expires);
    line.Text(request.cacheControl);
    line.Text(request.contentType);
    line.Text(request.contentEncoding);
    // Transaction Type is 3 when a status was seen for the request, otherwise 8.
    line.Int(request.statusSeen ? 3 : 8);
    line.Int(request.socketId);
    line.Int(request.docId);
    line.Int(startMs + loadMs);
    line.Text(descriptor);
    line.Int(-1);  // lab
    line.Int(-1);  // dialer
    line.Int(linkProfile.connectionType);
    line.Int(cached);
    line.Text(base::UrlWithoutCredentials(eventUrl));
    line.Int(buildNumber);
    line.Int(static_cast<int32_t>(measurementType));
    line.Int(0);  // experimental
    line.Text(eventGuid);
    line.Int(sequence++);
    line.Int(request.cacheScore);
    line.Int(request.staticCdnScore);
    line.Int(request.gzipScore);
    line.Int(request.cookieScore);
    line.Int(request.keepAliveScore);
    line.Int(request.doctypeScore);
    line.Int(request.minifyScore);
    line.Int(request.combineScore);
    line.Int(request.compressionScore);
    line.Int(request.etagScore);
    line.Int(request.flagged ? 1 : 0);
    line.Int(request.secure ? 1 : 0);
    // A phase with a negative time becomes an empty field rather than a number.
    line.Text(PhaseText(request.dnsMs));
    line.Text(PhaseText(request.connectMs));
    line.Text(PhaseText(request.sslMs));
    line.Int(request.gzipTotal);
    // Each savings column is total minus target: a gzip total of 10000 with a target of 7000
    // writes 3000.
    line.Int(request.gzipTotal - request.gzipTarget);
    line.Int(request.minifyTotal);
    line.Int(request.minifyTotal - request.minifyTarget);
    line.Int(request.imageTotal);
    line.Int(request.imageTotal - request.imageTarget);
    // A cache time of -1 becomes an empty field; any other value, 0 included, is written as a
    // number.
    line.Text(request.cacheTimeSeconds == -1 ? std::string() : std::to_string(request.cacheTimeSeconds));
    // Real Start Time is the plain offset of request.start, without the send time or phase
    // additions RequestStartMs makes.
    line.Int(MsFromStart(request.start));
    line.Int(base::ClampedMs(request.start, request.end, ticksPerMs));
    line.Int(checkOptimizations);
    line.Text(request.cdnProvider);
    // Nine empty fields, one for each column from DNS Start to Initiator Column.
    for (int unused = 62; unused <= 70; ++unused) line.Empty();
    line.Int(HostAddressCount(request.host));
    line.Text(GetServerRtt(request.PeerIpv4()));
    // A socket with no recorded client port writes 0.
    line.Int(clientPort != clientPortBySocketId.end() ? clientPort->second : 0);
    line.Int(request.jpegScanCount);
    // Finish is called on an rvalue, so the line's buffer is moved into the output.
    out += std::move(line).Finish();
  }
  return out;
}

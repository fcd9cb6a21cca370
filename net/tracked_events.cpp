/*
 * Implements the timeline records. Each record stamps its start from the platform clock when it is
 * built and its end in Done or Complete. CCapturedData keeps a capped prefix of one direction of
 * raw socket bytes and parses an HTTP head and a response status from it. For a browser request,
 * Complete fixes the end, the first byte and the millisecond totals. Process then derives the
 * phase times, takes status, headers and byte counts from the linked raw socket request, parses
 * the headers and inflates a gzip body.
 */
#include "net/tracked_events.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "base/header_text.h"
#include "base/integer_text.h"
#include "base/ticks.h"
#include "net/text_encoding.h"

CTrackedEvent::CTrackedEvent(int32_t eventType, int32_t documentId)
    : start(platform::NowTicks()), type(eventType), docId(documentId) {}

void CTrackedEvent::Done() { end = platform::NowTicks(); }

CDnsLookup::CDnsLookup(std::string hostName, int32_t documentId)
    : CTrackedEvent(kDnsLookupType, documentId), name(std::move(hostName)) {}

void CDnsLookup::AddAddress(const uint32_t* address) {
  // A null pointer and any address past kMaxAddresses are ignored, so addressCount never exceeds
  // 20.
  if (address == nullptr || addressCount >= kMaxAddresses) return;
  addresses[addressCount++] = *address;
}

CSocketConnect::CSocketConnect(SocketHandle connectedSocket, const sockaddr_in& peerAddress, int32_t documentId)
    : CTrackedEvent(kSocketConnectType, documentId), socket(connectedSocket), stampedStart(start) {
  // The whole sockaddr_in is kept as raw bytes in peer, and the static_assert ties its size to 16.
  // sin_addr is copied as is and stays in network byte order, while the port is converted to host
  // order.
  static_assert(sizeof(sockaddr_in) == sizeof(peer));
  std::memcpy(peer.data(), &peerAddress, sizeof(peer));
  std::memcpy(address.data(), &peerAddress.sin_addr, address.size());
  port = ntohs(peerAddress.sin_port);
}

void CCapturedData::Append(size_t count, const void* bytes) {
  // Once kMaxLength bytes are held, further appends are dropped, and a partial fit keeps the
  // leading part. Example: with 10,000 bytes held, appending 500 keeps 240.
  if (length >= kMaxLength || bytes == nullptr) return;
  const size_t kept = std::min<size_t>(count, kMaxLength - length);
  data.append(static_cast<const char*>(bytes), kept);
  length += static_cast<uint32_t>(kept);
}

void CCapturedData::Clear(bool freeData) {
  headers.clear();
  status = -1;
  headerLength = 0;
  if (freeData) {
    // Swapping with an empty string releases the buffer's memory. Without freeData the bytes stay
    // and only the parse results reset.
    std::string().swap(data);
    length = 0;
  }
}

namespace {

// Leading decimal digits of `text` as a number; 0 when there are none or it overflows.
int32_t LeadingNumber(std::string_view text) {
  const auto number = base::ParseLeadingInteger(text);
  // A value outside the int32 range gives 0, the same as having no digits.
  return number && number->value >= INT32_MIN && number->value <= INT32_MAX ? static_cast<int32_t>(number->value) : 0;
}

}  // namespace

void CCapturedData::Parse() {
  // Results are reset first, so a capture that is not a head ends with status -1 and empty
  // headers.
  Clear(false);
  const std::string_view captured(data.data(), length);
  if (length < 6) return;
  // Only captures starting with GET, HEAD, POST or HTTP are parsed. Other methods and encrypted
  // bytes leave the results reset.
  const bool headLike = captured.starts_with("GET") || captured.starts_with("HEAD") || captured.starts_with("HTTP") ||
                        captured.starts_with("POST");
  if (!headLike) return;
  const size_t blankLine = captured.find("\r\n\r\n");
  if (blankLine == std::string_view::npos) {
    // With no blank line yet, everything captured counts as head and headerLength stays 0.
    headers.assign(captured);
  } else {
    headerLength = static_cast<int32_t>(blankLine + 4);
    headers.assign(captured.substr(0, headerLength));
  }
  const std::string_view head(headers);
  const std::string_view firstLine = head.substr(0, head.find("\r\n"));
  // Only a line whose first token is HTTP, that is a response line, gives a status, taken from the
  // leading number of its second space-separated token. A request line leaves status -1.
  if (NthToken(firstLine, " /", 0) == "HTTP") status = LeadingNumber(NthToken(firstLine, " ", 1));
}

CSocketRequest::CSocketRequest(SocketHandle requestSocket, int32_t documentId)
    : CTrackedEvent(kSocketRequestType, documentId), socket(requestSocket), stampedStart(start), sendTimes{start} {}

void CSocketRequest::Done() {
  end = platform::NowTicks();
  // Only a response with some bytes, and fewer than kMaxLength of them so the capture holds all of
  // it, is re-parsed here.
  if (bytesIn > 0 && bytesIn < CCapturedData::kMaxLength) inData.Parse();
}

CWinInetRequest::CWinInetRequest(int32_t documentId)
    : CTrackedEvent(kWinInetRequestType, documentId), ticksPerMs(platform::TickFrequency() / 1000), openTime(start) {}

uint32_t CWinInetRequest::PeerIpv4() const {
  uint32_t address = 0;
  // Bytes 4 to 7 of peerAddress hold the IPv4 address; they are copied unchanged, so the result
  // stays in network order.
  std::memcpy(&address, peerAddress.data() + 4, sizeof(address));
  return address;
}

void CWinInetRequest::Complete(bool firstByteSeen) {
  end = platform::NowTicks();
  // A request with no open stamp takes its earliest phase: DNS start, else connect start, else
  // send start. If all three are 0, start stays 0 and totalMs is 0.
  if (start == 0) start = dnsStart ? dnsStart : connectStart ? connectStart : sendStart;
  // The first byte is fixed only once, and only when the send had started and data was seen;
  // ttfbMs then runs from send start to that end.
  if (firstByte == 0 && sendStart != 0 && firstByteSeen) {
    firstByte = end;
    ttfbMs = base::ClampedMs(sendStart, firstByte, ticksPerMs);
  }
  if (firstByte != 0) downloadMs = base::ClampedMs(firstByte, end, ticksPerMs);
  // A request that never got a start has no total to report.
  totalMs = start != 0 ? base::ClampedMs(start, end, ticksPerMs) : 0;
}

void CWinInetRequest::Process() {
  if (statusSeen) {
    // A connect end without its start would measure from the epoch of the clock.
    if (connectEnd != 0 && connectStart != 0) {
      connectMs = base::ClampedMs(connectStart, connectEnd, ticksPerMs);
    }
    // The SSL time runs from connect end to send start, and is computed for secure requests only.
    if (connectEnd != 0 && secure && sendStart != 0) {
      sslMs = base::ClampedMs(connectEnd, sendStart, ticksPerMs);
    }
    if (dnsStart != 0 && dnsEnd != 0) dnsMs = base::ClampedMs(dnsStart, dnsEnd, ticksPerMs);
    if (socketRequest != nullptr) {
      CSocketRequest& raw = *socketRequest;
      raw.ignored = ignored;
      raw.inData.Parse();
      if (raw.inData.length > 4 && raw.inData.data.compare(0, 4, "HTTP") != 0) {
        // Encrypted on the wire: the browser's own header texts stand in for the capture.
        raw.outData.Clear(true);
        raw.inData.Clear(true);
        raw.outData.Append(requestHeaders.size(), requestHeaders.data());
        raw.inData.Append(responseHeaders.size(), responseHeaders.data());
      }
      // Both directions are parsed again, so status and headers come from whichever bytes now fill
      // the captures.
      raw.outData.Parse();
      raw.inData.Parse();
      // This is the time in seconds from the raw start to the first byte. It is 0 when the first
      // byte is unset or not after the start.
      raw.ttfbSeconds = raw.firstByte > raw.start ? static_cast<double>(raw.firstByte - raw.start) /
                                                        static_cast<double>(platform::TickFrequency())
                                                  : 0.0;
      // A 100 Continue response never replaces the request's status or its response headers.
      if (raw.inData.status != -1 && raw.inData.status != 100) status = raw.inData.status;
      if (!raw.inData.headers.empty() && raw.inData.status != 100) {
        responseHeaders = Utf8FromRaw(raw.inData.headers);
      }
      bytesIn = raw.bytesIn;
      bytesOut = raw.bytesOut;
    }
  }
  // A request that ends with status 0 and was never closed is given 9999.
  if (status == 0 && closeTime == 0) status = 9999;
  ParseHeaders();
  DecompressBody();
}

void CWinInetRequest::ParseHeaders() {
  ForEachHeaderLine(requestHeaders, [&](std::string_view name, std::string_view value) {
    if (!EqualsIgnoringCase(name, "cookie")) return;
    cookieHeader.assign(value);
    cookieSize = static_cast<int32_t>(value.size());
    cookieCount = 0;
    // Only non-blank pieces count, so "a=1; b=2;" gives 2. A later Cookie line replaces what an
    // earlier one set.
    ForEachPiece(value, ';', [&](std::string_view piece) {
      if (!TrimSpace(piece).empty()) ++cookieCount;
    });
  });

  bool firstLine = true;
  ForEachLine(responseHeaders, [&](std::string_view line) {
    if (firstLine) {
      firstLine = false;
      const size_t marker = line.find("HTTP/");
      // Only the first line is searched for "HTTP/", and the number right after it becomes
      // httpVersion.
      if (marker != std::string_view::npos) httpVersion = LeadingDecimal(line.substr(marker + 5));
    }
    std::string_view name;
    std::string_view value;
    if (!SplitHeaderLine(line, name, value)) return;
    if (EqualsIgnoringCase(name, "content-type")) {
      // Parameters after ';' are cut, so "text/html; charset=utf-8" gives "text/html".
      contentType.assign(TrimSpace(value.substr(0, value.find(';'))));
      return;
    }
    const std::pair<std::string_view, std::string*> fields[] = {
        {"expires", &expires},
        {"cache-control", &cacheControl},
        {"content-encoding", &contentEncoding},
        {"connection", &connection},
        {"pragma", &pragma},
        {"etag", &etag},
        {"date", &date},
        {"age", &age},
    };
    for (const auto& [fieldName, field] : fields) {
      // Each matching line assigns, so when a header repeats, its last line wins.
      if (EqualsIgnoringCase(name, fieldName)) field->assign(value);
    }
  });
}

void CWinInetRequest::DecompressBody() {
  if (body.empty() || bodyLength == 0) return;
  if (AsciiLower(contentEncoding).find("gzip") == std::string::npos) return;

  z_stream stream{};
  // Window bits 31, that is 15 plus 16, tell zlib to expect a gzip wrapper.
  if (inflateInit2(&stream, 31) != Z_OK) return;
  std::string output;
  try {
    // The buffer starts at ten times the compressed size, capped at kMaxInflatedBytes, and doubles
    // whenever it fills. Example: a 1,000-byte body starts with 10,000 bytes.
    output.resize(std::min<size_t>(static_cast<size_t>(bodyLength) * 10, kMaxInflatedBytes));
    stream.next_in = reinterpret_cast<Bytef*>(body.data());
    stream.avail_in = std::min<uint32_t>(bodyLength, static_cast<uint32_t>(body.size()));
    for (;;) {
      // next_out is recomputed from total_out on each round because resize may have moved the
      // buffer.
      stream.next_out = reinterpret_cast<Bytef*>(output.data() + stream.total_out);
      stream.avail_out = static_cast<uInt>(output.size() - stream.total_out);
      // Z_STREAM_END, damaged data, or no progress possible: keep what came out.
      if (inflate(&stream, Z_NO_FLUSH) != Z_OK) break;
      if (stream.avail_out == 0) {
        // At the cap, inflation stops and the prefix already produced becomes the body.
        if (output.size() >= kMaxInflatedBytes) break;
        output.resize(std::min(output.size() * 2, kMaxInflatedBytes));
      } else if (stream.avail_in == 0) {
        break;  // a truncated stream: its readable prefix is the body
      }
    }
  } catch (const std::bad_alloc&) {
    // If allocation fails, the zlib state is freed and the body is left unchanged.
    inflateEnd(&stream);
    return;
  }
  const size_t produced = stream.total_out;
  inflateEnd(&stream);
  // When nothing inflated, the compressed body stays as it was.
  if (produced == 0) return;
  output.resize(produced);
  body = std::move(output);
  bodyLength = static_cast<uint32_t>(produced);
}

std::string CWinInetRequest::GetResponseHeader(const std::string& headerName) const {
  std::string result;
  ForEachLine(responseHeaders, [&](std::string_view line) {
    std::string_view name;
    std::string_view value;
    // Once a value is found, later lines are skipped, so the first match wins. A match with an
    // empty value leaves result empty, and the search goes on.
    if (!result.empty() || !SplitHeaderLine(TrimSpace(line), name, value)) return;
    if (EqualsIgnoringCase(name, headerName)) result.assign(value);
  });
  return result;
}

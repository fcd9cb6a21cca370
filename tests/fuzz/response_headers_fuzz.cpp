// A response as it comes off the wire (status line, header lines, a blank line, a body)
// through everything that reads its header text: the raw capture, the browser request's
// header fields, the cache index's expiry and the optimisation checks that grade them.
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/cache_index.h"
#include "net/tracked_events.h"
#include "report/optimization_checks.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// A fixed clock keeps every run of an input the same.
constexpr int64_t kNowSeconds = 1'700'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t blankLine = text.find("\r\n\r\n");
  const std::string_view head = text.substr(0, blankLine);
  const std::string_view body = blankLine == std::string_view::npos ? std::string_view() : text.substr(blankLine + 4);

  CSocketRequest raw(1, 1);
  raw.inData.Append(size, data);
  raw.bytesIn = static_cast<uint32_t>(size);
  CWinInetRequest request(1);
  request.socketRequest = &raw;
  request.statusSeen = true;
  request.activitySeen = true;
  request.status = 200;
  request.host = "www.example.com";
  request.requestHeaders = head;
  request.responseHeaders = head;
  request.body = body;
  request.bodyLength = static_cast<uint32_t>(body.size());
  request.Process();
  fuzz::Expect(raw.inData.headerLength >= 0 && static_cast<size_t>(raw.inData.headerLength) <= size,
               "the captured head lies within the capture", text);
  fuzz::Expect(request.bodyLength <= request.body.size(), "the body length counts stored bytes", text);
  for (const char* name : {"Content-Type", "Cache-Control", "Expires", "Date", "Age", "ETag", "Server"}) {
    request.GetResponseHeader(name);
  }

  browser::ComputeExpiry(request.responseHeaders, kNowSeconds * 1000);
  browser::ComputeExpiry(head, kNowSeconds * 1000);

  const report::RequestList requests{&request};
  report::PageOptimization page;
  report::CheckKeepAlive(requests, page);
  report::CheckCache(requests, kNowSeconds, page);
  report::CheckCookies(requests, page);
  report::CheckEtag(requests, page);
  report::CheckStaticCdn(requests, nullptr, page);
  fuzz::Expect(request.cacheTimeSeconds >= -1, "a cache lifetime is never negative", text);
  return 0;
}

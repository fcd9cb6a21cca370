#pragma once
// A page of browser requests built from header texts, as the trackers leave them after
// the page statistics: activity and status seen, headers parsed.
#include <memory>
#include <string>
#include <vector>

#include "net/tracked_events.h"

namespace page_fixture {

struct RequestSpec {
  int32_t status = 200;
  std::string headers = "";  // response header lines after the status line, CR LF separated
  std::string body = "";
  uint32_t bytesIn = 0;  // 0: headers and body
  std::string host = "www.example.com";
  std::string object = "/";
  std::string requestHeaders = "GET / HTTP/1.1\r\nHost: www.example.com\r\n";
  int32_t socketId = 1;
  bool onSocket = true;  // linked to a raw-socket request
  int64_t start = 100;
  bool basePage = false;
  bool ignored = false;
};

class Page {
 public:
  CWinInetRequest* Add(const RequestSpec& spec) {
    auto request = std::make_unique<CWinInetRequest>(1);
    request->status = spec.status;
    request->statusSeen = true;
    request->activitySeen = true;
    request->ignored = spec.ignored;
    request->scheme = "http:";
    request->verb = "GET";
    request->host = spec.host;
    request->object = spec.object;
    request->requestHeaders = spec.requestHeaders;
    request->responseHeaders = "HTTP/1.1 " + std::to_string(spec.status) + " X\r\n" + spec.headers + "\r\n";
    request->body = spec.body;
    request->bodyLength = static_cast<uint32_t>(spec.body.size());
    request->bytesIn =
        spec.bytesIn != 0 ? spec.bytesIn : static_cast<uint32_t>(request->responseHeaders.size() + spec.body.size());
    request->socketId = spec.socketId;
    request->start = spec.start;
    request->basePage = spec.basePage;
    if (spec.onSocket) {
      sockets_.push_back(std::make_unique<CSocketRequest>(spec.socketId, 1));
      request->socketRequest = sockets_.back().get();
    }
    request->ParseHeaders();
    requests.push_back(request.get());
    owned_.push_back(std::move(request));
    return requests.back();
  }

  std::vector<CWinInetRequest*> requests;

 private:
  std::vector<std::unique_ptr<CWinInetRequest>> owned_;
  std::vector<std::unique_ptr<CSocketRequest>> sockets_;
};

}  // namespace page_fixture

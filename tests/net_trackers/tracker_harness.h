/*
 * Fakes the per-request platform services and provides a fixture that installs the fake on an
 * engine measuring a page. A test fills FakeRequestServices::requests with canned answers for each
 * handle, drives a tracker, then reads added and closed to see what the tracker asked for. Query
 * methods answer from requests. Write methods record into requests or into the two vectors, so a
 * later query sees an earlier write.
 */
#pragma once
// The engine measuring a page, with a fake of the per-request platform services, so the
// trackers can be driven by hand-made call sequences.
#include <arpa/inet.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/request_services.h"
#include "tests/engine/engine_harness.h"

namespace net_test {

// Returns the address as s_addr holds it, in network byte order, so it compares directly with
// addresses held in that form.
inline uint32_t Ip(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

// What the adapter would answer about each request, and what the tracker asked of it.
class FakeRequestServices : public net::IRequestServices {
 public:
  struct Request {
    std::string requestHeaders;
    std::string responseHeaders;
    int32_t status = 0;  // 0: the query fails
    std::string host;
    std::string contentType;
    uint32_t securityFlags = 0;
    uint32_t requestFlags = 0;
    net::ConnectionKey connection;
  };
  struct Added {
    RequestHandle handle;
    std::string lines;
    net::HeaderMode mode;
  };

  // Indexing the map adds an empty Request for an unknown handle, so queries on it fail because
  // Answer refuses empty strings.
  bool RequestHeaders(RequestHandle h, std::string& out) override {
    return Answer(requests[h].requestHeaders, out);
  }
  bool ResponseHeaders(RequestHandle h, std::string& out) override {
    return Answer(requests[h].responseHeaders, out);
  }
  bool StatusCode(RequestHandle h, int32_t& status) override {
    if (requests[h].status == 0) return false;
    status = requests[h].status;
    return true;
  }
  bool HostHeader(RequestHandle h, std::string& out) override { return Answer(requests[h].host, out); }
  bool ContentType(RequestHandle h, std::string& out) override {
    return Answer(requests[h].contentType, out);
  }
  // Flag queries always succeed, and an untouched handle reads 0. SetSecurityFlags writes the same
  // field, so a later read returns what the tracker set.
  bool SecurityFlags(RequestHandle h, uint32_t& flags) override {
    flags = requests[h].securityFlags;
    return true;
  }
  bool SetSecurityFlags(RequestHandle h, uint32_t flags) override {
    requests[h].securityFlags = flags;
    return true;
  }
  bool RequestFlags(RequestHandle h, uint32_t& flags) override {
    flags = requests[h].requestFlags;
    return true;
  }
  bool AddHeaders(RequestHandle h, const std::string& lines, net::HeaderMode mode) override {
    added.push_back(Added{h, lines, mode});
    return true;
  }
  bool SplitUrl(const std::string& url, net::UrlParts& parts) override {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    parts.scheme = url.substr(0, scheme);
    const size_t hostStart = scheme + 3;
    const size_t pathStart = std::min(url.find('/', hostStart), url.size());
    parts.host = url.substr(hostStart, pathStart - hostStart);
    const size_t extraStart = std::min(url.find('?', pathStart), url.size());
    parts.path = url.substr(pathStart, extraStart - pathStart);
    parts.extra = url.substr(extraStart);
    return true;
  }
  void CloseHandle(RequestHandle h) override { closed.push_back(h); }
  net::ConnectionKey Connection(RequestHandle h) override { return requests[h].connection; }

  // Collects the lines added for one handle, in the order AddHeaders received them.
  std::vector<std::string> AddedLines(RequestHandle h) const {
    std::vector<std::string> lines;
    for (const Added& entry : added) {
      if (entry.handle == h) lines.push_back(entry.lines);
    }
    return lines;
  }

  std::map<RequestHandle, Request> requests;
  std::vector<Added> added;
  std::vector<RequestHandle> closed;

 private:
  // An empty canned value means the adapter has no answer, so out is left untouched.
  static bool Answer(const std::string& value, std::string& out) {
    if (value.empty()) return false;
    out = value;
    return true;
  }
};

class TrackerTest : public engine_test::EngineTest {
 protected:
  // Creates the engine and starts a page before installing services. If the assertion fails, SetUp
  // returns early and services is never installed.
  void SetUp() override {
    EngineTest::SetUp();
    CreateEngine();
    StartPage();
    ASSERT_TRUE(engine->active) << "the trackers record only while a page is measured";
    engine->requestServices = &services;
  }

  FakeRequestServices services;
};

}  // namespace net_test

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

inline uint32_t Ip(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

// What the adapter does with the tracker's commands to each request, recorded.
class FakeRequestServices : public net::IRequestServices {
 public:
  struct Added {
    RequestHandle handle;
    std::string lines;
    net::HeaderMode mode;
  };

  bool SecurityFlags(RequestHandle h, uint32_t& flags) override {
    flags = securityFlags[h];
    return true;
  }
  bool SetSecurityFlags(RequestHandle h, uint32_t flags) override {
    securityFlags[h] = flags;
    return true;
  }
  bool AddHeaders(RequestHandle h, const std::string& lines, net::HeaderMode mode) override {
    added.push_back(Added{h, lines, mode});
    return true;
  }
  void CloseHandle(RequestHandle h) override { closed.push_back(h); }
  // Each call delivers one owed body: the page-done check asks until none is left.
  bool DeliverHeldBodies() override {
    ++deliveryRequests;
    if (bodiesOwed > 0) --bodiesOwed;
    return bodiesOwed > 0;
  }

  std::vector<std::string> AddedLines(RequestHandle h) const {
    std::vector<std::string> lines;
    for (const Added& entry : added) {
      if (entry.handle == h) lines.push_back(entry.lines);
    }
    return lines;
  }

  std::map<RequestHandle, uint32_t> securityFlags;
  std::vector<Added> added;
  std::vector<RequestHandle> closed;
  int bodiesOwed = 0;
  int deliveryRequests = 0;
};

class TrackerTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CreateEngine();
    StartPage();
    ASSERT_TRUE(engine->active) << "the trackers record only while a page is measured";
    engine->SetRequestServices(&services);
  }

  FakeRequestServices services;
};

}  // namespace net_test

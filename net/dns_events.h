#pragma once
// Name lookup tracking: lookups on the timeline, name aliases and address overrides,
// the test's own name servers, and CDN recognition.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/veltrane_reporting.h"

// A host pattern: the name itself (ignoring case), or '*' followed by an optional
// suffix that the name must end with (ignoring case).
bool HostPatternMatches(std::string_view pattern, std::string_view name);

class CDNSEvents : public CVeltraneReporting {
 public:
  explicit CDNSEvents(const EngineServices& services);
  ~CDNSEvents() override;

  void AddHostAddress(const std::string& host, uint32_t address) override;
  int32_t HostAddressCount(const std::string& host) override;
  // True when the name was resolved through the test's name servers into `addresses`.
  virtual bool OnDnsLookupStart(std::string& name, CDnsLookup*& lookup, std::vector<uint32_t>& addresses);
  virtual void OnDnsLookupAddress(CDnsLookup* lookup, uint32_t& address);
  virtual void OnDnsCanonicalName(const std::string& name, const std::string& canonicalName);
  virtual void OnDnsLookupDone(CDnsLookup* lookup);
  virtual void QueryDnsServers(const std::string& name, CDnsLookup* lookup, std::vector<uint32_t>& addresses);
  virtual void DetectCdn(const std::string& host, const std::string& name);

  // Whether `lookup` is a record of this measurement, not one a reset has freed.
  bool TracksLookup(const CDnsLookup* lookup) const REQUIRES(engineLock) {
    return std::find(dnsLookups.begin(), dnsLookups.end(), lookup) != dnsLookups.end();
  }

  // Every distinct address (network byte order) each host resolved to in this run.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> addressesByHost;

  // Port the test's name servers answer on; only tests use another than 53.
  uint16_t dnsServerPort = 53;
  // Time-out of one query to one name server.
  int32_t dnsTimeoutMs = 2000;
};

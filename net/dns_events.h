#pragma once
// Name lookup tracking: lookups on the timeline, name aliases and address overrides,
// the test's own name servers, and CDN recognition.
#include <cstdint>
#include <string>
#include <vector>

#include "report/veltrane_reporting.h"

class CDNSEvents : public CVeltraneReporting {
 public:
  using CVeltraneReporting::CVeltraneReporting;

  void AddHostAddress(const std::string& host, uint32_t address) override;
  int32_t HostAddressCount(const std::string& host) override;
  // True when the name was resolved through the test's name servers into `addresses`.
  virtual bool OnDnsLookupStart(std::string& name, CDnsLookup*& lookup,
                                std::vector<uint32_t>& addresses);          // slot 38
  virtual void OnDnsLookupAddress(CDnsLookup* lookup, uint32_t& address);  // slot 39
  virtual void OnDnsCanonicalName(const std::string& name,
                                  const std::string& canonicalName);        // slot 40
  virtual void OnDnsLookupDone(CDnsLookup* lookup);                        // slot 41
  virtual void QueryDnsServers(const std::string& name, CDnsLookup* lookup,
                               std::vector<uint32_t>& addresses);           // slot 42
  virtual void DetectCdn(const std::string& host, const std::string& name);  // slot 43
};

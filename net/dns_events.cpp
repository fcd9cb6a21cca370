#include "net/dns_events.h"

void CDNSEvents::AddHostAddress(const std::string&, uint32_t) {}

int32_t CDNSEvents::HostAddressCount(const std::string&) { return 0; }

bool CDNSEvents::OnDnsLookupStart(std::string&, CDnsLookup*& lookup, std::vector<uint32_t>&) {
  lookup = nullptr;
  return false;
}

void CDNSEvents::OnDnsLookupAddress(CDnsLookup*, uint32_t&) {}

void CDNSEvents::OnDnsCanonicalName(const std::string&, const std::string&) {}

void CDNSEvents::OnDnsLookupDone(CDnsLookup*) {}

void CDNSEvents::QueryDnsServers(const std::string&, CDnsLookup*, std::vector<uint32_t>&) {}

void CDNSEvents::DetectCdn(const std::string&, const std::string&) {}

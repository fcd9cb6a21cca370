#pragma once
// Content delivery networks: the provider table that host names are recognised by, the
// response-header table, and the run-long list of hosts found to be served by a CDN.
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/tracked_events.h"

namespace report {

struct ProviderPattern {
  std::string_view pattern;  // fragment of the provider's delivery host names
  std::string_view provider;
};
// The provider table in its fixed order.
std::span<const ProviderPattern> CdnProviderTable();

// The provider of the first table row whose pattern occurs in `name` (case-sensitive).
std::optional<std::string_view> FindCdnProvider(std::string_view name);

// The provider of the first header-table row whose header is present in the response
// headers of the request and whose value substring is empty or occurs in the value (both lower-cased).
std::optional<std::string_view> FindCdnProviderByHeaders(const CWinInetRequest& request);

// Hosts recognised during name lookups. It grows for the whole run and guards itself.
class CdnHostList {
 public:
  struct Entry {
    std::string host;
    std::string provider;
    bool isCdn = true;
  };

  // An entry for a host already listed (same text) is not added: the first one stays.
  void Add(const std::string& host, const std::string& provider, bool isCdn = true);
  // The entry of `host`, compared without regard to case.
  std::optional<Entry> Find(std::string_view host) const;

 private:
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace report

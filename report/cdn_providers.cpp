/*
 * Matches host names and response headers against two fixed tables by linear scan, returning the
 * first matching row, and keeps a mutex-guarded list of recognised hosts that only grows.
 */
#include "report/cdn_providers.h"

#include <array>

#include "base/header_text.h"

namespace report {
namespace {

// Patterns are plain substrings, so row order decides between two that both occur in a name, and a
// pattern without a leading dot can also match inside a longer label.
constexpr ProviderPattern kProviders[] = {
    {".akamai.net", "Akamai"},
    {".akamaiedge.net", "Akamai"},
    {".llnwd.net", "Limelight"},
    {"edgecastcdn.net", "Edgecast"},
    {".systemcdn.net", "Edgecast"},
    {".transactcdn.net", "Edgecast"},
    {".v1cdn.net", "Edgecast"},
    {".v2cdn.net", "Edgecast"},
    {".v3cdn.net", "Edgecast"},
    {".v4cdn.net", "Edgecast"},
    {".v5cdn.net", "Edgecast"},
    {".hwcdn.net", "Highwinds"},
    {".simplecdn.net", "Simple CDN"},
    {".instacontent.net", "Mirror Image"},
    {".footprint.net", "Level 3"},
    {".yimg.", "Yahoo"},
    {".yahooapis.com", "Yahoo"},
    {".yahoodns.net", "Yahoo"},
    {".google.", "Google"},
    {"googlesyndication.", "Google"},
    {"youtube.", "Google"},
    {".googleusercontent.com", "Google"},
    {".googleapis.com", "Google"},
    {".insnw.net", "Instart Logic"},
    {".inscname.net", "Instart Logic"},
    {".internapcdn.net", "Internap"},
    {".cloudfront.net", "Amazon CloudFront"},
    {".netdna-cdn.com", "NetDNA"},
    {".netdna-ssl.com", "NetDNA"},
    {".netdna.com", "NetDNA"},
    {".cotcdn.net", "Cotendo CDN"},
    {".cachefly.net", "Cachefly"},
    {"bo.lt", "BO.LT"},
    {".cloudflare.com", "Cloudflare"},
    {".afxcdn.net", "afxcdn.net"},
    {".wscdns.com", "ChinaNetCenter"},
    {".att-dsa.net", "AT&T"},
    {".vo.msecnd.net", "Windows Azure"},
    {".voxcdn.net", "VoxCDN"},
    {".bluehatnetwork.com", "Blue Hat Network"},
    {".swiftcdn1.com", "SwiftCDN"},
    {".cdngc.net", "CDNetworks"},
    {".gccdn.net", "CDNetworks"},
    {".panthercdn.com", "CDNetworks"},
    {".fastly.net", "Fastly"},
    {".fastlylb.net", "Fastly"},
    {".tbcdn.cn", "Taobao"},
    {".alikunlun.com", "Alimama"},
    {".mirror-image.net", "Mirror Image"},
    {".cubecdn.net", "cubeCDN"},
    {".yottaa.net", "Yottaa"},
    {".cdn77.net", "CDN77"},
    {".incapdns.net", "Incapsula"},
    {".bitgravity.com", "BitGravity"},
    {".r.worldcdn.net", "OnApp"},
    {".r.worldssl.net", "OnApp"},
    {"tbcache.com", "Taobao"},
    {".taobaocdn.com", "Taobao"},
    {".ngenix.net", "NGENIX"},
    {".pagerain.net", "PageRain"},
    {".ccgslb.com", "ChinaCache"},
    {"cdn.sfr.net", "SFR"},
    {".azioncdn.net", "Azion"},
    {".azioncdn.com", "Azion"},
    {".azion.net", "Azion"},
    {".cdncloud.net.au", "MediaCloud"},
    {".rncdn1.com", "Reflected Networks"},
    {".cdnsun.net", "CDNsun"},
    {"mncdn.com", "Medianova"},
    {"mncdn.net", "Medianova"},
    {"mncdn.org", "Medianova"},
    {"cdn.jsdelivr.net", "jsDelivr"},
};
// Adding or removing a row must change this count, which pins the table length that callers of
// CdnProviderTable see.
static_assert(std::size(kProviders) == 72);

struct HeaderRule {
  std::string_view header;
  std::string_view valuePart;  // empty: any value
  std::string_view provider;
};

// A rule whose header is present but whose value lacks valuePart falls through to later rules, so
// several rows for one header are each tried in turn; rows with an empty valuePart match on
// presence alone.
constexpr HeaderRule kHeaderRules[] = {
    {"server", "cloudflare", "Cloudflare"},
    {"server", "ECS", "Edgecast"},
    {"server", "ECAcc", "Edgecast"},
    {"server", "ECD", "Edgecast"},
    {"server", "NetDNA", "NetDNA"},
    {"X-CDN-Geo", "", "OVH CDN"},
    {"X-Px", "", "CDNetworks"},
    {"Via", "CloudFront", "Amazon CloudFront"},
    {"X-Edge-IP", "", "CDN"},
    {"X-Edge-Location", "", "CDN"},
};

}  // namespace

std::span<const ProviderPattern> CdnProviderTable() { return kProviders; }

std::optional<std::string_view> FindCdnProvider(std::string_view name) {
  for (const ProviderPattern& row : kProviders) {
    // The first row in table order wins; with no row found the caller gets nullopt.
    if (name.find(row.pattern) != std::string_view::npos) return row.provider;
  }
  return std::nullopt;
}

std::optional<std::string_view> FindCdnProviderByHeaders(const CWinInetRequest& request) {
  for (const HeaderRule& rule : kHeaderRules) {
    const std::string value = request.GetResponseHeader(std::string(rule.header));
    // An empty value is treated like a missing header.
    if (value.empty()) continue;
    // Lower-casing both sides makes the value test case-insensitive, so a configured "ECS" also
    // matches "ecs".
    if (rule.valuePart.empty() || AsciiLower(value).find(AsciiLower(rule.valuePart)) != std::string::npos) {
      return rule.provider;
    }
  }
  return std::nullopt;
}

void CdnHostList::Add(const std::string& host, const std::string& provider, bool isCdn) {
  std::lock_guard guard(lock_);
  for (const Entry& entry : entries_) {
    // Because Find ignores case but this check does not, two hosts differing only in case are both
    // stored, and Find returns whichever was added first.
    if (entry.host == host) return;
  }
  entries_.push_back({host, provider, isCdn});
}

// Returns a copy made under the lock, so a later Add that grows the vector cannot invalidate what
// the caller holds.
std::optional<CdnHostList::Entry> CdnHostList::Find(std::string_view host) const {
  std::lock_guard guard(lock_);
  for (const Entry& entry : entries_) {
    if (EqualsIgnoringCase(entry.host, host)) return entry;
  }
  return std::nullopt;
}

}  // namespace report

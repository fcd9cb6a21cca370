/*
 * Hooks the engine's DNS lookups: each lookup is recorded under the engine lock, host names may be
 * rewritten by alias patterns and answered with override addresses from the network settings, and
 * every address seen is kept per host. CDN providers are detected from the looked-up name and from
 * canonical names. When DNS servers are configured, OnDnsLookupStart resolves the name itself
 * through c-ares with the engine lock released, and the caller then reports each address through
 * OnDnsLookupAddress and ends with OnDnsLookupDone. The c-ares library is initialised and cleaned
 * up with the object.
 */
#include "net/dns_events.h"

#include "report/cdn_providers.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/header_text.h"
#include "platform/clock.h"

// An exact match ignoring case, or a pattern starting with '*' that matches any name ending in the
// rest: "*.example.com" matches "a.example.com" but not "example.com", and "*" alone matches every
// name. The suffix test needs no dot before it.
bool HostPatternMatches(std::string_view pattern, std::string_view name) {
  if (EqualsIgnoringCase(pattern, name)) return true;
  if (pattern.empty() || pattern.front() != '*') return false;
  const std::string_view suffix = TrimSpace(pattern.substr(1));
  if (suffix.empty()) return true;
  return name.size() >= suffix.size() && EqualsIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
}

CDNSEvents::CDNSEvents(const EngineServices& services) : CVeltraneReporting(services) {
  ares_library_init(ARES_LIB_INIT_ALL);
}

CDNSEvents::~CDNSEvents() { ares_library_cleanup(); }

// Hosts are kept in first-seen order, and each host's addresses without duplicates, in the order
// they arrived.
void CDNSEvents::AddHostAddress(const std::string& host, uint32_t address) {
  EngineGuard lock(engineLock);
  for (auto& [knownHost, addresses] : addressesByHost) {
    if (knownHost != host) continue;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
    return;
  }
  addressesByHost.emplace_back(host, std::vector<uint32_t>{address});
}

// An unknown host gives 0.
int32_t CDNSEvents::HostAddressCount(const std::string& host) {
  EngineGuard lock(engineLock);
  for (const auto& [knownHost, addresses] : addressesByHost) {
    if (knownHost == host) return static_cast<int32_t>(addresses.size());
  }
  return 0;
}

// CDN detection sees the name before any alias rewrites it. When inactive it returns false with
// `lookup` null. Aliases apply in turn, each later pattern tested against the name already
// rewritten, and overrides test the final name, the last match winning. Newest lookups go to the
// front. True means `addresses` was filled by the query here, possibly with nothing.
bool CDNSEvents::OnDnsLookupStart(std::string& name, CDnsLookup*& lookup, std::vector<uint32_t>& addresses) {
  lookup = nullptr;
  DetectCdn(name, name);
  if (!active) return false;
  PingThreadWindows();
  bool askServers = false;
  {
    EngineGuard lock(engineLock);
    CDnsLookup* record = Track(std::make_unique<CDnsLookup>(name, currentDocument));
    for (const auto& [pattern, alias] : networkSettings.dnsAliases) {
      if (HostPatternMatches(pattern, name)) name = alias;
    }
    for (const auto& [pattern, address] : networkSettings.dnsOverrides) {
      if (HostPatternMatches(pattern, name)) record->overrideAddress = address;
    }
    dnsLookups.push_front(record);
    lookup = record;
    // A name without a dot is never sent to the configured servers.
    askServers = !dnsServers.empty() && name.find('.') != std::string::npos;
  }
  // The query may wait seconds on silent servers: every other tracked thread would stall
  // behind the engine lock, and the query touches no engine state.
  if (askServers) QueryDnsServers(name, lookup, addresses);
  return askServers;
}

void CDNSEvents::OnDnsLookupAddress(CDnsLookup* lookup, uint32_t& address) {
  if (!active || lookup == nullptr) return;
  EngineGuard lock(engineLock);
  // The host keeps the address the resolver gave; only the caller's copy, and the lookup's record,
  // get the override.
  AddHostAddress(lookup->name, address);
  if (lookup->overrideAddress != 0) address = lookup->overrideAddress;
  lookup->AddAddress(&address);
}

void CDNSEvents::OnDnsCanonicalName(const std::string& name, const std::string& canonicalName) {
  // Keyed by the looked-up name, so a CNAME pointing at a provider marks the original host.
  DetectCdn(name, canonicalName);
}

void CDNSEvents::OnDnsLookupDone(CDnsLookup* lookup) {
  if (!active || lookup == nullptr) return;
  PingThreadWindows();
  {
    EngineGuard lock(engineLock);
    lookup->Done();
  }
  // Called after the lock is released.
  UpdateStatus(100);
}

namespace {

// Only a successful IPv4 answer with 4-byte addresses is taken; anything else leaves the vector as
// it was. The addresses are copied raw, in network byte order.
void CollectAddresses(void* arg, int status, int, hostent* host) {
  auto* addresses = static_cast<std::vector<uint32_t>*>(arg);
  if (status != ARES_SUCCESS || host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
      host->h_addr_list == nullptr) {
    return;
  }
  for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
    uint32_t address = 0;
    std::memcpy(&address, *entry, sizeof(address));
    addresses->push_back(address);
  }
}

}  // namespace

void CDNSEvents::QueryDnsServers(const std::string& name, CDnsLookup*, std::vector<uint32_t>& addresses) {
  std::vector<in_addr> servers;
  {
    EngineGuard lock(engineLock);
    // The server list is copied under the lock so the query below runs with the lock released.
    for (uint32_t server : dnsServers) servers.push_back(in_addr{server});
  }
  if (servers.empty()) return;

  ares_options options{};
  options.servers = servers.data();
  options.nservers = static_cast<int>(servers.size());
  options.timeout = dnsTimeoutMs;
  // One attempt per server, no search domains and no hosts file: only the chosen
  // servers answer, each within the time-out.
  options.tries = 1;
  options.flags = ARES_FLAG_NOSEARCH;
  char lookups[] = "b";
  options.lookups = lookups;
  const int mask = ARES_OPT_SERVERS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return;
  // For a port other than 53, the list is replaced by a linked list of nodes carrying that port
  // for both UDP and TCP.
  if (dnsServerPort != 53) {
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      nodes[i].family = AF_INET;
      nodes[i].addr.addr4 = servers[i];
      nodes[i].udp_port = dnsServerPort;
      nodes[i].tcp_port = dnsServerPort;
    }
    ares_set_servers_ports(channel, nodes.data());
  }

  std::vector<uint32_t> found;
  // The callback runs from inside ares_process_fd below; its results go into `found` and join the
  // caller's addresses only once the channel is done.
  ares_gethostbyname(channel, name.c_str(), AF_INET, CollectAddresses, &found);
  // poll rather than select: descriptors past FD_SETSIZE must not overrun an fd_set.
  for (;;) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) continue;
      fds[count].fd = sockets[i];
      fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
      fds[count].revents = 0;
      ++count;
    }
    // No socket left to wait on means the query has finished.
    if (count == 0) break;
    timeval wait{};
    timeval* left = ares_timeout(channel, nullptr, &wait);
    const int waitMs =
        left == nullptr ? dnsTimeoutMs : static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000);
    const int ready = poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and learns of them.
      const ares_socket_t readFd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t writeFd = (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      if (readFd != ARES_SOCKET_BAD || writeFd != ARES_SOCKET_BAD) {
        ares_process_fd(channel, readFd, writeFd);
      }
    }
    // Time-outs are handled by a pass with no descriptor ready.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  ares_destroy(channel);
  addresses.insert(addresses.end(), found.begin(), found.end());
}

void CDNSEvents::DetectCdn(const std::string& host, const std::string& name) {
  // The reporting layer's list is the one the CDN checks read.
  if (auto provider = report::FindCdnProvider(name)) cdnHosts.Add(host, std::string(*provider));
}

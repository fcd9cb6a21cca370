// Name lookups: host patterns, name aliases, address overrides, the test's own name
// servers (against a name responder on the loopback address) and CDN recognition.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/header_text.h"
#include "net/dns_events.h"
#include "report/cdn_providers.h"
#include "tests/net/tracker_harness.h"

namespace net_test {
namespace {

// The cases show the matching rules. Names compare without regard to case. A lone "*" matches any
// name. A leading "*" matches any ending, even one without a dot, so "*example.test" matches
// "badexample.test". Spaces after the star are ignored. The ending must finish the name. A star
// anywhere but first matches nothing, and so does an empty pattern.
TEST(HostPatternTest, MatchesEqualNamesAndStarSuffixes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"www.example.test", "www.example.test", true},
      {"WWW.Example.TEST", "www.example.test", true},
      {"www.example.test", "example.test", false},
      {"*", "anything.test", true},
      {"* ", "anything.test", true},
      {"*.example.test", "cdn.EXAMPLE.test", true},
      {"* .example.test", "cdn.example.test", true},
      {"*.example.test", "example.test", false},
      {"*example.test", "badexample.test", true},
      {"*.example.test", "www.example.testing", false},
      {"", "www.example.test", false},
      {"example.*", "example.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostPatternMatches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

// Each run gives how many table rows in a row belong to one provider, in table order. A run with
// an empty name still counts its rows but skips their name check.
TEST(CdnTableTest, HasTheProvidersInOrderWithTheirRowCounts) {
  const auto table = report::CdnProviderTable();
  ASSERT_EQ(table.size(), 72u);
  const std::vector<std::pair<std::string, int>> runs = {{"Akamai", 2},
                                                         {"Limelight", 1},
                                                         {"Edgecast", 8},
                                                         {"Highwinds", 1},
                                                         {"Simple CDN", 1},
                                                         {"Mirror Image", 1},
                                                         {"Level 3", 1},
                                                         {"Yahoo", 3},
                                                         {"Google", 5},
                                                         {"Instart Logic", 2},
                                                         {"Internap", 1},
                                                         {"Amazon CloudFront", 1},
                                                         {"NetDNA", 3},
                                                         {"Cotendo CDN", 1},
                                                         {"Cachefly", 1},
                                                         {"", 1},
                                                         {"Cloudflare", 1},
                                                         {"", 1},
                                                         {"ChinaNetCenter", 1},
                                                         {"AT&T", 1},
                                                         {"Windows Azure", 1},
                                                         {"VoxCDN", 1},
                                                         {"Blue Hat Network", 1},
                                                         {"SwiftCDN", 1},
                                                         {"CDNetworks", 3},
                                                         {"Fastly", 2},
                                                         {"Taobao", 1},
                                                         {"Alimama", 1},
                                                         {"Mirror Image", 1},
                                                         {"cubeCDN", 1},
                                                         {"Yottaa", 1},
                                                         {"CDN77", 1},
                                                         {"Incapsula", 1},
                                                         {"BitGravity", 1},
                                                         {"OnApp", 2},
                                                         {"Taobao", 2},
                                                         {"NGENIX", 1},
                                                         {"PageRain", 1},
                                                         {"ChinaCache", 1},
                                                         {"SFR", 1},
                                                         {"Azion", 3},
                                                         {"MediaCloud", 1},
                                                         {"Reflected Networks", 1},
                                                         {"CDNsun", 1},
                                                         {"Medianova", 3},
                                                         {"jsDelivr", 1}};
  // row walks the whole table across all the runs. The assert stops indexing before it goes past
  // the end if the runs add up to more rows than the table has.
  size_t row = 0;
  for (const auto& [provider, count] : runs) {
    for (int i = 0; i < count; ++i, ++row) {
      ASSERT_LT(row, table.size());
      if (!provider.empty()) {
        EXPECT_EQ(table[row].provider, provider) << "row " << row;
      }
      EXPECT_FALSE(std::string(table[row].pattern).empty());
    }
  }
  // The runs must cover the table exactly, with no rows left over.
  EXPECT_EQ(row, 72u);
  // The providers named by their own domain carry a name that their pattern holds.
  EXPECT_NE(std::string(table[32].pattern).find(AsciiLower(table[32].provider)), std::string::npos);
  EXPECT_NE(std::string(table[34].pattern).find(table[34].provider), std::string::npos);
}

// The name is passed by reference because the engine may rename it. When the caller does not ask
// for addresses, they go to a scratch vector.
class DnsTrackerTest : public TrackerTest {
 protected:
  CDnsLookup* Lookup(std::string& name, std::vector<uint32_t>* addresses = nullptr) {
    std::vector<uint32_t> scratch;
    CDnsLookup* lookup = nullptr;
    engine->OnDnsLookupStart(name, lookup, addresses ? *addresses : scratch);
    return lookup;
  }
};

// Aliases apply in list order, each to the name as it stands at that point. So a→b followed by b→c
// chains to c. In the reverse order, b→c is checked before the name becomes b, which leaves b.
// Patterns and alias names compare without regard to case.
TEST_F(DnsTrackerTest, ChainedAliasesAndStarPatternsRenameTheLookup) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> aliases;
    std::string asked;
    std::string resolved;
  };
  const Case cases[] = {
      {{{"a.test", "b.test"}, {"b.test", "c.test"}}, "a.test", "c.test"},
      {{{"b.test", "c.test"}, {"a.test", "b.test"}}, "a.test", "b.test"},
      {{{"*", "all.test"}}, "www.example.test", "all.test"},
      {{{"*.example.test", "other.test"}}, "cdn.Example.Test", "other.test"},
      {{{"*.example.test", "other.test"}}, "example.org", "example.org"},
      {{{"A.TEST", "b.test"}}, "a.test", "b.test"},
  };
  for (const Case& c : cases) {
    engine->networkSettings.dnsAliases = c.aliases;
    std::string name = c.asked;
    CDnsLookup* lookup = Lookup(name);
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(name, c.resolved) << c.asked;
    EXPECT_EQ(lookup->name, c.asked) << "the record keeps the name the browser asked for";
    // The fixture keeps the engine across cases, so the newest lookup is expected at the front of
    // dnsLookups.
    EXPECT_EQ(engine->dnsLookups.front(), lookup);
  }
}

TEST_F(DnsTrackerTest, AddressOverrideReachesTheBrowserAndTheRecordButNotTheHostList) {
  engine->networkSettings.dnsOverrides = {{"*.example.test", Ip("10.0.0.1")}, {"www.example.test", Ip("10.0.0.2")}};
  std::string name = "www.example.test";
  CDnsLookup* lookup = Lookup(name);
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->overrideAddress, Ip("10.0.0.2")) << "the last matching pair wins";
  for (const char* real : {"192.0.2.1", "192.0.2.2", "192.0.2.1"}) {
    uint32_t address = Ip(real);
    engine->OnDnsLookupAddress(lookup, address);
    EXPECT_EQ(address, Ip("10.0.0.2"));
  }
  // All three reports are counted, the repeated one included, even though the host list drops the
  // duplicate.
  EXPECT_EQ(lookup->addressCount, 3u);
  EXPECT_EQ(lookup->addresses[0], Ip("10.0.0.2"));
  EXPECT_EQ(engine->HostAddressCount("www.example.test"), 2) << "distinct real addresses";
  EXPECT_EQ(engine->HostAddressCount("WWW.example.test"), 0) << "hosts compare case-sensitively";
  // The harness clock moves on 12 ms, and the lookup's end is stamped with the harness's now.
  Advance(12);
  engine->OnDnsLookupDone(lookup);
  EXPECT_EQ(lookup->end, now);
}

// With 25 distinct addresses reported, the record stops at 20 while the host list keeps all 25.
TEST_F(DnsTrackerTest, RecordKeepsTwentyAddressesWhileTheHostListKeepsAll) {
  std::string name = "many.example.test";
  CDnsLookup* lookup = Lookup(name);
  for (uint32_t i = 1; i <= 25; ++i) {
    uint32_t address = htonl(0xC0000200 + i);
    engine->OnDnsLookupAddress(lookup, address);
  }
  EXPECT_EQ(lookup->addressCount, 20u);
  EXPECT_EQ(engine->HostAddressCount(name), 25);
}

// While inactive, a lookup returns null, the name is not aliased and nothing is recorded. A
// canonical name still feeds CDN recognition, so the host is listed with Akamai.
TEST_F(DnsTrackerTest, IdleLookupsAreNeitherRecordedNorRenamedButStillSeenForCdns) {
  engine->networkSettings.dnsAliases = {{"*", "renamed.test"}};
  engine->active = false;
  std::string name = "img.example.test";
  EXPECT_EQ(Lookup(name), nullptr);
  EXPECT_EQ(name, "img.example.test");
  EXPECT_TRUE(engine->dnsLookups.empty());
  engine->OnDnsCanonicalName("img.example.test", "e123.a.akamaiedge.net");
  auto entry = engine->cdnHosts.Find("img.example.test");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->provider, "Akamai");
}

// The cases run in order on one engine. The second canonical name for static.example.test points
// elsewhere, but the CloudFront entry stays. A host whose canonical name is itself gets no entry,
// and so does an upper-case FASTLY name.
TEST_F(DnsTrackerTest, CdnEntryIsAddedOncePerHostAndOutlivesTheReset) {
  struct Case {
    const char* host;
    const char* canonical;
    const char* provider;  // null: not recognised
  };
  // The provider the host is listed with after the lookup; the first one found stays.
  const Case cases[] = {
      {"static.example.test", "d111111abcdef8.cloudfront.net", "Amazon CloudFront"},
      {"static.example.test", "static.example.test.edgekey.akamaiedge.net", "Amazon CloudFront"},
      {"fonts.example.test", "fonts.googleapis.com", "Google"},
      {"www.example.test", "www.example.test", nullptr},
      {"js.example.test", "cdn.jsdelivr.net", "jsDelivr"},
      {"other.example.test", "x.FASTLY.NET", nullptr},
  };
  for (const Case& c : cases) {
    engine->OnDnsCanonicalName(c.host, c.canonical);
    auto entry = engine->cdnHosts.Find(c.host);
    if (c.provider != nullptr) {
      ASSERT_TRUE(entry) << c.canonical;
      EXPECT_EQ(entry->provider, c.provider);
      EXPECT_TRUE(entry->isCdn);
    } else {
      EXPECT_FALSE(entry) << c.host << " / " << c.canonical;
    }
  }
  // Reset leaves cdnHosts in place, so a later answer for the same host finds the existing entry.
  engine->Reset();
  engine->OnDnsCanonicalName("static.example.test", "d2.cloudfront.net");
  auto kept = engine->cdnHosts.Find("static.example.test");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->provider, "Amazon CloudFront");
}

// A name responder on the loopback address: answers each query as told.
class NameResponder {
 public:
  // kAddresses answers with every configured address and kEmpty with none. kSilent never replies,
  // and kTruncated sends a reply cut short.
  enum class Mode { kAddresses, kEmpty, kSilent, kTruncated };

  // Binding with port zero lets the kernel choose a free port, which getsockname then reads back.
  // The serving thread starts last, after fd_ and port_ are set.
  NameResponder(Mode mode, std::vector<uint32_t> answer) : mode_(mode), answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join; the 20 ms poll bound in Serve limits how long the join waits.
  ~NameResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Every datagram of at least 12 bytes is counted, including those that get no reply.
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      // The short poll timeout lets the loop recheck stop_ regularly instead of blocking in
      // recvfrom.
      if (poll(&ready, 1, 20) <= 0) continue;
      uint8_t query[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t got = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      // A datagram shorter than the 12-byte DNS header is neither counted nor answered.
      if (got < 12) continue;
      ++queries_;
      if (mode_ == Mode::kSilent) continue;
      // The question name is walked label by label, each a length byte plus that many bytes, up to
      // the zero byte.
      size_t end = 12;
      while (end < static_cast<size_t>(got) && query[end] != 0) end += query[end] + 1;
      end += 5;  // the root label, type and class
      // A name that runs past the end of the datagram gets no reply.
      if (end > static_cast<size_t>(got)) continue;
      // Copying the query's header and question keeps the reply's ID and question equal to the
      // query's.
      std::vector<uint8_t> reply(query, query + end);
      // Flag bytes 0x81 0x80 mark a response with recursion desired and available and no error
      // code.
      reply[2] = 0x81;
      reply[3] = 0x80;
      // The answer count goes into header bytes 6 and 7 in big-endian order; kEmpty sends a count
      // of zero.
      const uint16_t count = mode_ == Mode::kEmpty ? 0 : static_cast<uint16_t>(answer_.size());
      reply[6] = static_cast<uint8_t>(count >> 8);
      reply[7] = static_cast<uint8_t>(count);
      // The authority and additional counts are zeroed, since the reply carries only answers.
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      for (size_t i = 0; i < count; ++i) {
        // Each record is a pointer to the name at offset 12, type A, class IN, a 60 second TTL and
        // a 4-byte length. The address bytes follow as they are stored in answer_.
        const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.insert(reply.end(), record, record + sizeof(record));
        const auto* bytes = reinterpret_cast<const uint8_t*>(&answer_[i]);
        reply.insert(reply.end(), bytes, bytes + 4);
      }
      // An answer cut off inside its records, as a faulty server might send.
      if (mode_ == Mode::kTruncated) reply.resize(reply.size() - 7);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  Mode mode_;
  std::vector<uint32_t> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // These two are atomic because both the test thread and the serving thread read or write them.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Each case gets a fresh responder. A full answer returns every address. An empty or cut-off
// answer returns none. Silence returns none after about two seconds. The responder sees exactly
// one query each time, and a lookup is recorded whatever the outcome.
TEST_F(DnsTrackerTest, ConfiguredServersAnswerWithEveryAddressOrNothing) {
  const std::vector<uint32_t> answer = {Ip("198.51.100.7"), Ip("198.51.100.8"), Ip("198.51.100.9")};
  struct Case {
    NameResponder::Mode mode;
    std::vector<uint32_t> expected;
    int minMs;
    int maxMs;
  };
  const Case cases[] = {
      {NameResponder::Mode::kAddresses, answer, 0, 1000},
      {NameResponder::Mode::kEmpty, {}, 0, 1000},
      {NameResponder::Mode::kTruncated, {}, 0, 2600},
      {NameResponder::Mode::kSilent, {}, 1900, 3000},
  };
  for (const Case& c : cases) {
    NameResponder responder(c.mode, answer);
    // Each responder has its own port, so the engine is pointed at it again for every case.
    engine->dnsServers = {Ip("127.0.0.1")};
    engine->dnsServerPort = responder.port();
    std::string name = "www.example.test";
    std::vector<uint32_t> addresses;
    CDnsLookup* lookup = nullptr;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine->OnDnsLookupStart(name, lookup, addresses));
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(addresses, c.expected) << static_cast<int>(c.mode);
    EXPECT_GE(tookMs, c.minMs);
    EXPECT_LE(tookMs, c.maxMs);
    EXPECT_EQ(responder.queries(), 1) << "one attempt, to the configured server only";
    ASSERT_NE(lookup, nullptr);
  }
}

// A single-label name with a server set, or a normal name with no servers, makes OnDnsLookupStart
// return false with no addresses. The responder is never queried, yet the lookup is still
// recorded.
TEST_F(DnsTrackerTest, SingleLabelNamesAndEmptyServerListsUseTheSystemResolver) {
  NameResponder responder(NameResponder::Mode::kAddresses, {Ip("198.51.100.7")});
  engine->dnsServerPort = responder.port();
  struct Case {
    std::vector<uint32_t> servers;
    const char* name;
  };
  const Case cases[] = {{{Ip("127.0.0.1")}, "intranet"}, {{}, "www.example.test"}};
  for (const Case& c : cases) {
    engine->dnsServers = c.servers;
    std::string name = c.name;
    std::vector<uint32_t> addresses;
    CDnsLookup* lookup = nullptr;
    EXPECT_FALSE(engine->OnDnsLookupStart(name, lookup, addresses)) << c.name;
    EXPECT_TRUE(addresses.empty());
    EXPECT_NE(lookup, nullptr) << "the lookup is recorded all the same";
  }
  EXPECT_EQ(responder.queries(), 0);
}

}  // namespace
}  // namespace net_test

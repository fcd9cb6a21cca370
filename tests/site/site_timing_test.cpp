// Timing of the test web server: first-byte delays, parallel delays, trickled bodies.
// Run serially (no other test of the build at the same time): the bounds are tight.

#include "site_test_util.h"

#include <algorithm>
#include <future>

namespace loadprobe::test_site {
namespace {

using namespace testing_util;

TEST_F(SiteTest, DelaysTheFirstByteByTheAskedTime) {
  FirstByteMs(site_.http_port(), "/");  // warm-up
  // Never before D; within D+20 ms at best of five tries (a late wake-up of this client on a
  // busy machine is not the server's).
  auto check = [&](const std::string& path, int d) {
    double best = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const double ms = FirstByteMs(site_.http_port(), path);
      EXPECT_GE(ms, d) << path;
      best = std::min(best, ms);
    }
    EXPECT_LE(best, d + 20) << path;
  };
  for (int d : {0, 50, 120, 300}) check("/delay/" + std::to_string(d) + "/x.js", d);
  // Composed: a delayed size, the delay applying to the whole first byte.
  check("/delay/80/bytes/5000.css", 80);
  auto res = Client().Get("/delay/10/bytes/5000.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 5000u);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css");
}

TEST_F(SiteTest, DelayedRequestsRunInParallel) {
  const auto start = Clock::now();
  std::vector<std::future<double>> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] {
      return FirstByteMs(site_.http_port(), "/delay/300/p" + std::to_string(i) + ".png");
    }));
  }
  // Twenty clients and twenty server threads wake at once here, on a machine of maybe two
  // busy cores: the +20 ms precision is for sequential requests (above). This is about
  // parallelism: one after the other would take 6 s, and a listen backlog too short for
  // twenty connections would add a SYN retransmit (1 s).
  std::vector<double> times;
  for (auto& f : all) times.push_back(f.get());
  std::sort(times.begin(), times.end());
  EXPECT_GE(times.front(), 300);
  EXPECT_LT(times.back(), 800);
  EXPECT_LT(MsSince(start), 900);
}

TEST_F(SiteTest, TricklesTheBodySlowly) {
  RawConnection conn(site_.http_port());
  const auto start = Clock::now();
  conn.Send(Get("/trickle/1000/50", site_.http_port()));
  std::string head = conn.ReceiveSome();
  const double first_ms = MsSince(start);
  EXPECT_LT(first_ms, 50);  // the headers at once, long before the first chunk
  EXPECT_NE(head.find("Content-Length: 1000"), std::string::npos);
  std::string all = head + conn.ReceiveAll();
  const double total_ms = MsSince(start);
  EXPECT_EQ(all.size() - (all.find("\r\n\r\n") + 4), 1000u);
  EXPECT_GE(total_ms, 10 * 50);  // ten chunks, each after 50 ms
  EXPECT_LT(total_ms, 10 * 50 + 200);
}

}  // namespace
}  // namespace loadprobe::test_site

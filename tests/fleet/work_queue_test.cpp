// The claim, dead-letter and publish-once rules against a real redis-server.
#include "fleet/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "redis_server.h"

namespace fleet {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The cases show the order of decisions. Below the bound an entry is left whatever else holds.
// From exactly 5000 ms, a published result means it is acknowledged even after 3 deliveries.
// Otherwise 3 deliveries send it to the dead letters, and fewer let it be claimed.
TEST(DecideAbandoned, NeedsTheBoundThenPrefersAPublishedResultThenCountsDeliveries) {
  struct Case {
    milliseconds idle;
    int deliveries;
    bool published;
    AbandonedTest expected;
  } cases[] = {
      {4999ms, 1, false, AbandonedTest::kLeave},      {4999ms, 3, true, AbandonedTest::kLeave},
      {5000ms, 1, false, AbandonedTest::kClaim},      {5000ms, 2, false, AbandonedTest::kClaim},
      {5000ms, 3, false, AbandonedTest::kDeadLetter}, {5000ms, 3, true, AbandonedTest::kAcknowledge},
      {5000ms, 1, true, AbandonedTest::kAcknowledge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideAbandoned(c.idle, c.deliveries, 5000ms, c.published), c.expected)
        << c.idle.count() << " ms, " << c.deliveries << " deliveries";
  }
}

class WorkQueueTest : public ::testing::Test {
 protected:
  // A test of one second's time-out: with the margin, abandoned after 1.2 s.
  static constexpr milliseconds kMargin{200};
  // The one-second Timeout of shortTest plus kMargin: the idle time after which ClaimAbandoned is
  // expected to act.
  static constexpr milliseconds kBound{1200};

  std::unique_ptr<RedisConnection> Connect(const fleet_test::RedisServer& server) {
    std::string error;
    // The callback returns false, so a command on a lost connection gives up instead of waiting
    // for the server.
    return std::make_unique<RedisConnection>(*ParseRedisUrl(server.Url(), error), [] { return false; });
  }
  std::string Queue(const Fields& fields) {
    // With *, the server chooses the entry id, which Queue returns for comparison with deliveries.
    std::vector<std::string> command = {"XADD", "tests", "*"};
    for (const auto& [name, value] : fields) command.insert(command.end(), {name, value});
    return ReplyText(redis->Command(command).get());
  }
  long long Count(const std::vector<std::string>& command) { return redis->Command(command)->integer; }
  long long Pending() {
    Reply summary = redis->Command({"XPENDING", "tests", "agents"});
    // The summary form of XPENDING has the count of pending entries as its first element.
    return summary->element[0]->integer;
  }

  // Members are built in declaration order. The server comes before the connection that uses its
  // Url, and the connection before the three queues that share it as consumers a, b and c of group
  // agents.
  fleet_test::RedisServer server{"pw-7316"};
  std::unique_ptr<RedisConnection> redis = Connect(server);
  WorkQueue a{*redis, "tests", "agents", "a"};
  WorkQueue b{*redis, "tests", "agents", "b"};
  WorkQueue c{*redis, "tests", "agents", "c"};
  // A one-second Timeout gives a 1.2 s bound, short enough to wait out in a test.
  const Fields shortTest = {{"url", "http://127.0.0.1/"}, {"set:Timeout", "REG_DWORD:1"}};
};

// The entry exists before the group, so the delivery below needs the group to read from the start
// of the stream.
TEST_F(WorkQueueTest, ATestQueuedBeforeTheGroupIsDeliveredOnceAndAcknowledged) {
  const std::string id = Queue(shortTest);
  ASSERT_TRUE(a.EnsureGroup());
  ASSERT_TRUE(b.EnsureGroup());  // already there: not an error
  const std::optional<Delivery> delivery = a.TakeNew(100ms);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->id, id);
  EXPECT_EQ(delivery->attempt, 1);
  EXPECT_EQ(delivery->fields, shortTest);
  // An entry goes to one consumer only: once a holds it pending, b gets nothing new.
  EXPECT_FALSE(b.TakeNew(100ms));
  EXPECT_EQ(Pending(), 1);
  EXPECT_TRUE(a.Acknowledge(id));
  EXPECT_EQ(Pending(), 0);
}

TEST_F(WorkQueueTest, AnAbandonedTestIsClaimedOnlyAfterItsTimeOutAndMargin) {
  ASSERT_TRUE(a.EnsureGroup());
  const std::string id = Queue(shortTest);
  ASSERT_TRUE(a.TakeNew(100ms));
  // Right after delivery, the idle time is far below 1.2 s, so nothing is claimed.
  EXPECT_FALSE(b.ClaimAbandoned(kMargin));
  // The extra 100 ms leave room for timer and server delays past the bound.
  std::this_thread::sleep_for(kBound + 100ms);
  const std::optional<Delivery> claimed = b.ClaimAbandoned(kMargin);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, id);
  // attempt counts deliveries, so the first claim is attempt 2.
  EXPECT_EQ(claimed->attempt, 2);
  EXPECT_EQ(claimed->fields, shortTest);
  // Claimed: its idle time starts again, so no third agent takes it at once.
  EXPECT_FALSE(c.ClaimAbandoned(kMargin));
}

TEST_F(WorkQueueTest, ALongerTimeOutKeepsItsTestLonger) {
  ASSERT_TRUE(a.EnsureGroup());
  Queue({{"url", "http://127.0.0.1/"}, {"set:Timeout", "REG_DWORD:30"}});
  ASSERT_TRUE(a.TakeNew(100ms));
  std::this_thread::sleep_for(kBound + 100ms);
  EXPECT_FALSE(b.ClaimAbandoned(kMargin));
}

TEST_F(WorkQueueTest, AThirdDeliveryWithoutAResultGoesToTheDeadLettersWithItsHistory) {
  ASSERT_TRUE(a.EnsureGroup());
  const std::string id = Queue(shortTest);
  // Each delivery is recorded with its consumer, giving the history the dead-letter entry carries.
  a.RecordAttempt(id, a.TakeNew(100ms)->attempt);
  for (WorkQueue* next : {&b, &c}) {
    std::this_thread::sleep_for(kBound + 100ms);
    const std::optional<Delivery> claimed = next->ClaimAbandoned(kMargin);
    ASSERT_TRUE(claimed);
    next->RecordAttempt(id, claimed->attempt);
  }
  std::this_thread::sleep_for(kBound + 100ms);
  // The third time past the bound, with 3 deliveries and no result, neither call returns the
  // entry. It moves to tests:dead instead, so nothing stays pending.
  EXPECT_FALSE(a.ClaimAbandoned(kMargin));
  EXPECT_FALSE(b.ClaimAbandoned(kMargin));
  EXPECT_EQ(Pending(), 0);
  Reply dead = redis->Command({"XRANGE", "tests:dead", "-", "+"});
  const std::vector<StreamEntry> entries = ParseEntries(dead.get());
  ASSERT_EQ(entries.size(), 1u);
  std::map<std::string, std::string> fields(entries[0].fields.begin(), entries[0].fields.end());
  EXPECT_EQ(fields["test"], id);
  EXPECT_EQ(fields["deliveries"], "3");
  EXPECT_EQ(fields["url"], "http://127.0.0.1/");
  for (const char* attempt : {"attempt 1 by a", "attempt 2 by b", "attempt 3 by c"}) {
    EXPECT_NE(fields["history"].find(attempt), std::string::npos) << fields["history"];
  }
  // A dead-lettered test gets no entry in the results stream.
  EXPECT_EQ(Count({"XLEN", "tests:results"}), 0);
}

TEST_F(WorkQueueTest, AResultIsPublishedOncePerTestAndItsLostAcknowledgementIsMadeGood) {
  ASSERT_TRUE(a.EnsureGroup());
  const std::string id = Queue(shortTest);
  ASSERT_TRUE(a.TakeNew(100ms));
  TestResult result;
  result.testId = id;
  result.agent = "a";
  ASSERT_TRUE(a.Publish(result));
  // A published result is visible to every consumer of the group, not only to the one that
  // published it.
  EXPECT_TRUE(b.IsPublished(id));
  // The agent died before its acknowledgement; the one that took over publishes again.
  result.agent = "b";
  result.attempt = 2;
  // A second Publish for the same test still reports success, but the stream keeps only the first
  // result, the one from a.
  EXPECT_TRUE(b.Publish(result));
  Reply results = redis->Command({"XRANGE", "tests:results", "-", "+"});
  const std::vector<StreamEntry> entries = ParseEntries(results.get());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(ResultFromFields(entries[0].fields)->agent, "a");
  // Past its bound nobody measures it again: it is only acknowledged.
  std::this_thread::sleep_for(kBound + 100ms);
  // Past the bound with a published result, the entry is acknowledged instead of being handed out,
  // so the pending count drops to 0.
  EXPECT_FALSE(b.ClaimAbandoned(kMargin));
  EXPECT_EQ(Pending(), 0);
}

TEST_F(WorkQueueTest, AGroupLostWithItsServersDataIsMadeAgain) {
  ASSERT_TRUE(a.EnsureGroup());
  // Deleting the stream also deletes its consumer group, as when the server loses its data.
  redis->Command({"DEL", "tests"});
  EXPECT_FALSE(a.TakeNew(100ms));
  const std::string id = Queue(shortTest);
  // The queue makes the group again by itself: no EnsureGroup call comes between the loss and this
  // delivery.
  const std::optional<Delivery> delivery = a.TakeNew(100ms);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->id, id);
}

TEST(RedisConnection, ACommandWaitsForARestartedServerAndAWrongPasswordIsAnError) {
  fleet_test::RedisServer server{"pw-7316"};
  std::string error;
  int attempts = 0;
  // The server comes back while the command waits for it (started from this thread: its
  // end takes the server down with it).
  RedisConnection redis(*ParseRedisUrl(server.Url(), error), [&] {
    // On the third wait the server is started again on the same port. Returning true up to attempt
    // 9 keeps the command retrying.
    if (++attempts == 3) server.Start();
    return attempts < 10;
  });
  ASSERT_EQ(ReplyText(redis.Command({"PING"}).get()), "PONG");
  // With the server stopped, the next PING finds no server and calls the callback until the
  // restart on its third call.
  server.Stop();
  Reply reply = redis.Command({"PING"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyText(reply.get()), "PONG");
  // Exactly three waits: the command goes through as soon as the server is back.
  EXPECT_EQ(attempts, 3);

  RedisAddress wrong = *ParseRedisUrl(server.Url(), error);
  wrong.password = "not-it";
  RedisConnection refused(wrong, [] { return false; });
  // A wrong password gives no reply, and the callback returning false means no retry.
  EXPECT_FALSE(refused.Command({"PING"}));
}

}  // namespace
}  // namespace fleet

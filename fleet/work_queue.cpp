/*
 * Runs the tests stream through a Redis consumer group, so a test whose agent dies is measured
 * again and each test gets a single result entry. An agent calls EnsureGroup first. It then takes
 * fresh entries with TakeNew and sweeps the pending list with ClaimAbandoned, which uses TestBound
 * and DecideAbandoned to leave, acknowledge, dead-letter or re-claim each stalled entry.
 * RecordAttempt appends to a per-test history list, and DeadLetter copies that list into the dead
 * entry. Publish and IsPublished share the published hash, which the Lua script updates in the
 * same step as the results stream.
 */
#include "fleet/work_queue.h"

#include <ctime>
#include <utility>

namespace fleet {

namespace {

// Used as the bound of a test whose time-out is 0, so such a test can still be reclaimed after a
// day.
constexpr auto kNoBound = std::chrono::hours(24);
// Script time-out used when a script entry names none; URL tests use timeoutSeconds instead.
constexpr uint32_t kDefaultScriptTimeoutSeconds = 600;
// Each ClaimAbandoned call examines at most this many pending entries; the rest wait for a later
// call.
constexpr int kPendingScanCount = 100;

// Publishes once per test id, atomically: a second agent that finishes the same test (its
// first agent only seemed dead) gets the id of the entry already there.
constexpr char kPublishOnce[] = R"(
local id = redis.call('HGET', KEYS[2], ARGV[1])
if id then return id end
id = redis.call('XADD', KEYS[1], '*', unpack(ARGV, 2))
redis.call('HSET', KEYS[2], ARGV[1], id)
return id
)";

// Pairs a flat name, value, name, value array into fields. The i + 1 bound drops an odd trailing
// element, and a nil or non-array reply gives no fields.
Fields FieldsOf(const redisReply* list) {
  Fields fields;
  if (list == nullptr || list->type != REDIS_REPLY_ARRAY) return fields;
  for (size_t i = 0; i + 1 < list->elements; i += 2) {
    fields.emplace_back(ReplyText(list->element[i]), ReplyText(list->element[i + 1]));
  }
  return fields;
}

// UTC time stamp for history lines. The 32-byte buffer holds its 20 characters plus the NUL.
std::string Now() {
  char text[32];
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// The order of the checks matters. While idle is under the bound the test is always left, even
// when it is published. A published result wins over the delivery count, so a test finished on its
// third delivery is acknowledged. Example: idle past the bound, unpublished, 3 deliveries gives
// kDeadLetter; with 2 deliveries it gives kClaim.
AbandonedTest DecideAbandoned(std::chrono::milliseconds idle, int deliveries, std::chrono::milliseconds bound,
                              bool published) {
  if (idle < bound) return AbandonedTest::kLeave;
  if (published) return AbandonedTest::kAcknowledge;
  if (deliveries >= kMostDeliveries) return AbandonedTest::kDeadLetter;
  return AbandonedTest::kClaim;
}

// A URL test uses timeoutSeconds (240 by default), and a script test uses scriptTimeoutSeconds or
// 600. Example: a URL test with Timeout 0 gets 86400 s.
std::chrono::seconds TestBound(const TestRequest& test) {
  const uint32_t seconds =
      test.script.empty() ? test.timeoutSeconds : test.scriptTimeoutSeconds.value_or(kDefaultScriptTimeoutSeconds);
  if (seconds == 0) return std::chrono::duration_cast<std::chrono::seconds>(kNoBound);
  return std::chrono::seconds(seconds);
}

std::vector<StreamEntry> ParseEntries(const redisReply* list) {
  std::vector<StreamEntry> entries;
  if (list == nullptr || list->type != REDIS_REPLY_ARRAY) return entries;
  for (size_t i = 0; i < list->elements; ++i) {
    const redisReply* entry = list->element[i];
    // A deleted entry comes back as nil, or with nil fields.
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2 || entry->element[1]->type != REDIS_REPLY_ARRAY) {
      continue;
    }
    entries.push_back({ReplyText(entry->element[0]), FieldsOf(entry->element[1])});
  }
  return entries;
}

WorkQueue::WorkQueue(RedisConnection& redis, std::string stream, std::string group, std::string consumer)
    : redis_(redis), stream_(std::move(stream)), group_(std::move(group)), consumer_(std::move(consumer)) {}

bool WorkQueue::EnsureGroup() {
  // From the start of the stream: tests queued before the first agent came are not skipped.
  Reply reply = redis_.Command({"XGROUP", "CREATE", stream_, group_, "0", "MKSTREAM"});
  if (reply == nullptr) return false;
  // BUSYGROUP means the group already exists, which counts as success, so every agent can call
  // this when it starts.
  if (IsError(reply.get()) && !IsError(reply.get(), "BUSYGROUP")) {
    fprintf(stderr, "loadprobe agent: the group %s of %s cannot be made: %s\n", group_.c_str(), stream_.c_str(),
            ReplyText(reply.get()).c_str());
    return false;
  }
  return true;
}

std::optional<Delivery> WorkQueue::TakeNew(std::chrono::milliseconds block) {
  // ">" asks only for entries never delivered to this group. The entry then stays pending under
  // this consumer until it is acknowledged.
  Reply reply = redis_.Command({"XREADGROUP", "GROUP", group_, consumer_, "COUNT", "1", "BLOCK",
                                std::to_string(block.count()), "STREAMS", stream_, ">"});
  // A restarted Redis that lost its data lost the group with it.
  if (IsError(reply.get(), "NOGROUP")) EnsureGroup();
  // A BLOCK that times out returns nil, so nullopt here means no new test rather than a failure.
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return std::nullopt;
  const redisReply* streamReply = reply->element[0];
  if (streamReply->type != REDIS_REPLY_ARRAY || streamReply->elements != 2) return std::nullopt;
  std::vector<StreamEntry> entries = ParseEntries(streamReply->element[1]);
  if (entries.empty()) return std::nullopt;
  // A first delivery is attempt 1; claimed tests continue from their pending delivery count.
  return Delivery{entries[0].id, std::move(entries[0].fields), 1};
}

// XRANGE with the same id as start and end fetches just that entry; nullopt when it was deleted.
std::optional<Fields> WorkQueue::EntryFields(const std::string& id) {
  Reply reply = redis_.Command({"XRANGE", stream_, id, id});
  std::vector<StreamEntry> entries = ParseEntries(reply.get());
  if (entries.empty()) return std::nullopt;
  return std::move(entries[0].fields);
}

// The claim succeeds only if the entry is still idle for at least minIdle. If another agent
// claimed it meanwhile, the idle time was reset and this returns false, so only one agent settles
// it.
bool WorkQueue::ClaimOwnership(const std::string& id, std::chrono::milliseconds minIdle) {
  // JUSTID: taking a test over to settle it is no delivery.
  Reply reply = redis_.Command({"XCLAIM", stream_, group_, consumer_, std::to_string(minIdle.count()), id, "JUSTID"});
  return reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements == 1;
}

std::optional<Delivery> WorkQueue::ClaimAbandoned(std::chrono::milliseconds margin) {
  // IDLE leaves out entries touched within the margin. Each item is id, consumer, idle ms and
  // delivery count.
  Reply pending = redis_.Command({"XPENDING", stream_, group_, "IDLE", std::to_string(margin.count()), "-", "+",
                                  std::to_string(kPendingScanCount)});
  if (pending == nullptr || pending->type != REDIS_REPLY_ARRAY) return std::nullopt;
  for (size_t i = 0; i < pending->elements; ++i) {
    const redisReply* item = pending->element[i];
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 4) continue;
    const std::string id = ReplyText(item->element[0]);
    const std::chrono::milliseconds idle(item->element[2]->integer);
    const int deliveries = static_cast<int>(item->element[3]->integer);
    std::optional<Fields> fields = EntryFields(id);
    if (!fields) {
      // Deleted from the stream: nothing is left to measure.
      Acknowledge(id);
      continue;
    }
    Refusal refusal;
    const std::optional<TestRequest> test = ParseTestEntry(id, *fields, refusal);
    // An entry that does not parse gets the margin alone as its bound. Example: Timeout 240 s with
    // a 60 s margin gives 300000 ms.
    const std::chrono::milliseconds bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(test ? TestBound(*test) : std::chrono::seconds(0)) +
        margin;
    switch (DecideAbandoned(idle, deliveries, bound, IsPublished(id))) {
      case AbandonedTest::kLeave: break;
      case AbandonedTest::kAcknowledge:
        // Acknowledged only after this agent won the claim, so two agents do not both settle it.
        if (ClaimOwnership(id, bound)) Acknowledge(id);
        break;
      case AbandonedTest::kDeadLetter:
        if (ClaimOwnership(id, bound)) DeadLetter(id, *fields, deliveries);
        break;
      case AbandonedTest::kClaim: {
        // Only one agent gets it: the claim resets its idle time below the bound.
        Reply claimed = redis_.Command({"XCLAIM", stream_, group_, consumer_, std::to_string(bound.count()), id});
        std::vector<StreamEntry> entries = ParseEntries(claimed.get());
        if (entries.empty()) break;
        // XCLAIM without JUSTID counts one more delivery, hence deliveries + 1.
        return Delivery{id, std::move(entries[0].fields), deliveries + 1};
      }
    }
  }
  return std::nullopt;
}

// The history lines are joined with newlines, and the test's own fields follow test, deliveries
// and history, so the dead entry can be read without the tests stream. The entry is acknowledged
// only after XADD succeeded; a failed add leaves it pending for a later sweep.
void WorkQueue::DeadLetter(const std::string& id, const Fields& fields, int deliveries) {
  std::string history;
  Reply lines = redis_.Command({"LRANGE", HistoryKey(id), "0", "-1"});
  if (lines != nullptr && lines->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < lines->elements; ++i) history += (i == 0 ? "" : "\n") + ReplyText(lines->element[i]);
  }
  std::vector<std::string> command = {"XADD",       DeadLetterStream(),         "*",       "test", id,
                                      "deliveries", std::to_string(deliveries), "history", history};
  for (const auto& [name, value] : fields) {
    command.push_back(name);
    command.push_back(value);
  }
  Reply added = redis_.Command(command);
  if (added == nullptr || IsError(added.get())) return;
  fprintf(stderr, "loadprobe agent: test %s was delivered %d times without a result: moved to %s\n", id.c_str(),
          deliveries, DeadLetterStream().c_str());
  Acknowledge(id);
}

void WorkQueue::RecordAttempt(const std::string& id, int attempt) {
  redis_.Command({"RPUSH", HistoryKey(id), "attempt " + std::to_string(attempt) + " by " + consumer_ + " at " + Now()});
}

bool WorkQueue::IsPublished(const std::string& id) {
  Reply reply = redis_.Command({"HEXISTS", PublishedKey(), id});
  return reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

// The script gets two keys, then ARGV with the test id first and the result's name and value pairs
// after it. A string reply is an entry id, new or already there, so publishing a second time still
// returns true.
bool WorkQueue::Publish(const TestResult& result) {
  std::vector<std::string> command = {"EVAL", kPublishOnce, "2", ResultsStream(), PublishedKey(), result.testId};
  for (const auto& [name, value] : ResultFields(result)) {
    command.push_back(name);
    command.push_back(value);
  }
  Reply reply = redis_.Command(command);
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
    if (reply != nullptr) {
      fprintf(stderr, "loadprobe agent: the result of %s was refused: %s\n", result.testId.c_str(),
              ReplyText(reply.get()).c_str());
    }
    return false;
  }
  return true;
}

// XACK returns an integer count even when it is 0, so this is also true for an entry already
// acknowledged.
bool WorkQueue::Acknowledge(const std::string& id) {
  Reply reply = redis_.Command({"XACK", stream_, group_, id});
  return reply != nullptr && reply->type == REDIS_REPLY_INTEGER;
}

}  // namespace fleet

#pragma once
// The fleet's streams and the rules that keep a test from being lost or measured in vain:
// the tests stream with its consumer group, the results stream, the dead-letter stream,
// the record of published results and each test's history of attempts.
//
//   <stream>             queued tests (test id = entry id), read by the group
//   <stream>:results     one result entry per test id, never two
//   <stream>:dead        tests delivered three times without a result, with their history
//   <stream>:published   hash: test id -> its result entry's id
//   <stream>:history:ID  list: one line per attempt at the test
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/redis_connection.h"
#include "fleet/test_entry.h"

namespace fleet {

// How many deliveries a test gets; the next one sends it to the dead-letter stream.
inline constexpr int kMostDeliveries = 3;

// What an agent does with a test another consumer holds and has not acknowledged.
enum class AbandonedTest {
  kLeave,        // its agent may still be at it
  kAcknowledge,  // its result is out: only the acknowledgement was lost
  kDeadLetter,   // it had its deliveries
  kClaim,        // measured again, here
};
// `idle`: since its last delivery; `bound`: its own time-out plus the margin.
AbandonedTest DecideAbandoned(std::chrono::milliseconds idle, int deliveries, std::chrono::milliseconds bound,
                              bool published);

// How long a test may run: its "Timeout", or for a script its "Script Timeout" (600 s
// when not given); a bound of 0 ("none") counts as a day.
std::chrono::seconds TestBound(const TestRequest& test);

struct Delivery {
  std::string id;
  Fields fields;
  int attempt = 1;
};

struct StreamEntry {
  std::string id;
  Fields fields;
};
// The entries of an XRANGE, XCLAIM or XREADGROUP stream list; deleted ones left out.
std::vector<StreamEntry> ParseEntries(const redisReply* list);

class WorkQueue {
 public:
  WorkQueue(RedisConnection& redis, std::string stream, std::string group, std::string consumer);

  const std::string& stream() const { return stream_; }
  std::string ResultsStream() const { return stream_ + ":results"; }
  std::string DeadLetterStream() const { return stream_ + ":dead"; }

  // Creates the stream and the group when missing; false when Redis refuses or is out of reach.
  bool EnsureGroup();
  // The next test never delivered, waiting at most `block`.
  std::optional<Delivery> TakeNew(std::chrono::milliseconds block);
  // A test abandoned by its agent, claimed for this one; tests whose result is out are
  // acknowledged and tests out of deliveries dead-lettered on the way.
  std::optional<Delivery> ClaimAbandoned(std::chrono::milliseconds margin);

  // Notes an attempt in the test's history.
  void RecordAttempt(const std::string& id, int attempt);
  bool IsPublished(const std::string& id);
  // Publishes the result unless one was published for its test; true when the results
  // stream holds one for it now.
  bool Publish(const TestResult& result);
  bool Acknowledge(const std::string& id);

 private:
  std::optional<Fields> EntryFields(const std::string& id);
  bool ClaimOwnership(const std::string& id, std::chrono::milliseconds minIdle);
  void DeadLetter(const std::string& id, const Fields& fields, int deliveries);
  std::string HistoryKey(const std::string& id) const { return stream_ + ":history:" + id; }
  std::string PublishedKey() const { return stream_ + ":published"; }

  RedisConnection& redis_;
  std::string stream_;
  std::string group_;
  std::string consumer_;
};

}  // namespace fleet

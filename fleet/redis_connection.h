#pragma once
// One connection of a fleet member to its Redis server, over hiredis. A command that
// finds the server gone reconnects with a growing pause, saying so on standard error,
// until it gets an answer or the caller's wish to stop ends the wait.
#include <hiredis.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

// "redis://[:password@]host[:port][/db]". The password is kept for AUTH only: `Describe`
// never names it.
struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string password;
  int database = 0;

  // "host:port/db", the form every log line uses.
  std::string Describe() const;
};
// nullopt with `error` set when the URL is not of that form; `error` never holds the URL.
std::optional<RedisAddress> ParseRedisUrl(const std::string& url, std::string& error);

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Text of a string, status or error reply; empty for any other.
std::string ReplyText(const redisReply* reply);
bool IsError(const redisReply* reply, const char* prefix = "");

class RedisConnection {
 public:
  // `keepTrying` is asked before each pause: false gives up (the command returns null).
  RedisConnection(RedisAddress address, std::function<bool()> keepTrying);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // The server's reply, an error reply included; null only when the caller gave up.
  Reply Command(const std::vector<std::string>& arguments);
  // One attempt, no reconnection: null when the server cannot be reached.
  Reply CommandOnce(const std::vector<std::string>& arguments);

  const RedisAddress& address() const { return address_; }

 private:
  bool Connect(std::string& error);
  void Drop();

  RedisAddress address_;
  std::function<bool()> keepTrying_;
  redisContext* context_ = nullptr;
};

}  // namespace fleet

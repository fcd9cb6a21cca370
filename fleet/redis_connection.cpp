#include "fleet/redis_connection.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace fleet {

namespace {

constexpr char kScheme[] = "redis://";
// Longer than any blocking read the fleet asks for.
constexpr timeval kSocketTimeout = {10, 0};
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{8000};

// At most nine digits, and no sign, so stoi can neither throw nor overflow before the range check.
bool ParseNumber(const std::string& text, int low, int high, int& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(text);
  if (number < low || number > high) return false;
  out = number;
  return true;
}

}  // namespace

std::string RedisAddress::Describe() const {
  return host + ":" + std::to_string(port) + "/" + std::to_string(database);
}

std::optional<RedisAddress> ParseRedisUrl(const std::string& url, std::string& error) {
  if (url.rfind(kScheme, 0) != 0) {
    error = "the Redis URL must begin with redis://";
    return std::nullopt;
  }
  std::string rest = url.substr(sizeof(kScheme) - 1);
  RedisAddress address;
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Only the password form: ACL user names are not used by the fleet.
    const size_t colon = userInfo.find(':');
    // Without a colon the whole user part is taken as the password.
    address.password = colon == std::string::npos ? userInfo : userInfo.substr(colon + 1);
  }
  std::string hostPort = rest;
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    hostPort = rest.substr(0, slash);
    const std::string database = rest.substr(slash + 1);
    // A trailing slash with nothing after it keeps database 0.
    if (!database.empty() && !ParseNumber(database, 0, 65535, address.database)) {
      error = "the Redis URL's database is not a number";
      return std::nullopt;
    }
  }
  // The last colon separates the port, so "host:" fails with an empty port instead of becoming
  // host "host".
  if (const size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
    if (!ParseNumber(hostPort.substr(colon + 1), 1, 65535, address.port)) {
      error = "the Redis URL's port is not a number from 1 to 65535";
      return std::nullopt;
    }
    hostPort = hostPort.substr(0, colon);
  }
  if (hostPort.empty()) {
    error = "the Redis URL names no host";
    return std::nullopt;
  }
  address.host = hostPort;
  return address;
}

std::string ReplyText(const redisReply* reply) {
  if (reply == nullptr) return {};
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return std::string(reply->str, reply->len);
    default: return {};
  }
}

// The default empty prefix matches every error reply.
bool IsError(const redisReply* reply, const char* prefix) {
  return reply != nullptr && reply->type == REDIS_REPLY_ERROR && ReplyText(reply).rfind(prefix, 0) == 0;
}

RedisConnection::RedisConnection(RedisAddress address, std::function<bool()> keepTrying)
    : address_(std::move(address)), keepTrying_(std::move(keepTrying)) {}

RedisConnection::~RedisConnection() { Drop(); }

void RedisConnection::Drop() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

// Any earlier context is freed first, so a reconnect never leaks one.
bool RedisConnection::Connect(std::string& error) {
  Drop();
  context_ = redisConnectWithTimeout(address_.host.c_str(), address_.port, kSocketTimeout);
  if (context_ == nullptr || context_->err != 0) {
    error = context_ != nullptr ? context_->errstr : "out of memory";
    Drop();
    return false;
  }
  // The connect timeout covers only the connect; this sets the same bound on every later read and
  // write.
  redisSetTimeout(context_, kSocketTimeout);
  std::vector<std::vector<std::string>> greeting;
  if (!address_.password.empty()) greeting.push_back({"AUTH", address_.password});
  if (address_.database != 0) greeting.push_back({"SELECT", std::to_string(address_.database)});
  // AUTH and SELECT are per connection on the server, so they are sent again after each reconnect.
  for (const auto& command : greeting) {
    Reply reply = CommandOnce(command);
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      // The server's own words, which never repeat the password.
      error = reply ? ReplyText(reply.get()) : "the connection was lost";
      Drop();
      return false;
    }
  }
  return true;
}

Reply RedisConnection::CommandOnce(const std::vector<std::string>& arguments) {
  if (context_ == nullptr) return nullptr;
  // Arguments are passed with explicit lengths, so script bytes holding NUL or binary data are
  // sent unchanged.
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(arguments.size()), pointers.data(), lengths.data()));
  // The context is freed on a null reply.
  if (reply == nullptr) Drop();  // hiredis cannot use a context after an I/O error
  return Reply(reply);
}

// Pauses run 250, 500, 1000, 2000, 4000, 8000, then 8000 ms between attempts. An error reply is
// not null, so it is returned at once without a retry.
Reply RedisConnection::Command(const std::vector<std::string>& arguments) {
  auto pause = kFirstPause;
  for (;;) {
    std::string error;
    if (context_ != nullptr || Connect(error)) {
      if (Reply reply = CommandOnce(arguments)) return reply;
      error = "the connection was lost";
    }
    // keepTrying is asked after each failed attempt and before the pause, so giving up never costs
    // a full sleep.
    if (!keepTrying_()) return nullptr;
    fprintf(stderr, "loadprobe: Redis at %s unreachable (%s): retrying in %lld ms\n", address_.Describe().c_str(),
            error.c_str(), static_cast<long long>(pause.count()));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace fleet

/*
 * Implements `loadprobe submit` and `loadprobe results`. Submit builds one XADD command from a URL
 * or a script file plus any `--set` fields, then sends that same command once per run and prints
 * each new entry id. Results reads the results stream and the dead-letter stream together with
 * blocking XREAD. It keeps the last id seen in each stream, so no entry is printed twice. It
 * either follows until a signal or ends once every awaited test has an entry. Both commands
 * install the stop-signal handlers before connecting, so a signal also ends any wait for Redis.
 */
#include "fleet/client_commands.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "fleet/command_line.h"
#include "fleet/redis_connection.h"
#include "fleet/test_entry.h"
#include "fleet/work_queue.h"
#include "platform/stop_request.h"

namespace fleet {

const char kSubmitUsage[] =
    "Usage: loadprobe submit --redis URL (URL | --script FILE) [options]\n"
    "  --stream NAME             the tests stream (default loadprobe:tests)\n"
    "  --script FILE             a text script, or an XML script (.xml, or text beginning with <)\n"
    "  --set NAME=TYPE:VALUE     a value a controller writes (TYPE REG_SZ or REG_DWORD)\n"
    "  --runs N                  queue the test N times (1 to 100, default 1)\n";

const char kResultsUsage[] =
    "Usage: loadprobe results --redis URL [--stream NAME] [--json] [--wait ID...]\n"
    "  prints each result entry as it comes, one line each (--json: a JSON object each);\n"
    "  with --wait, only those of the tests named, and ends once each has one\n";

namespace {

// A command a person runs waits this long for Redis before it gives up.
constexpr auto kPatience = std::chrono::seconds(30);
// Each XREAD blocks at most this long, so the results loop checks for a stop request about once a
// second. It stays below the connection's ten-second socket timeout, so a quiet stream is never
// mistaken for a lost server.
constexpr auto kReadBlock = std::chrono::milliseconds(1000);

// The deadline is fixed when this is called, not per attempt. Submit calls it once for its
// connection, so the 30 seconds cover every retry of every run together, and a stop request ends
// the wait sooner.
std::function<bool()> WithPatience() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  return [deadline] { return !platform::StopRequested() && std::chrono::steady_clock::now() < deadline; };
}

// A case-insensitive ".xml" extension decides on its own. Otherwise the first non-whitespace
// character must be '<'. For example, "plan.XML" is XML, "plan.txt" holding "  <steps>" is XML,
// and an empty file is text.
bool LooksLikeXml(const std::string& file, const std::string& text) {
  const std::string extension = std::filesystem::path(file).extension().string();
  if (strcasecmp(extension.c_str(), ".xml") == 0) return true;
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '<';
}

// The message is prefixed with the command name, and it comes from ParseRedisUrl, whose error
// never holds the URL, so a password in it is never printed.
std::optional<RedisAddress> AddressOf(const std::string& url, const char* command) {
  std::string error;
  std::optional<RedisAddress> address = ParseRedisUrl(url, error);
  if (!address) fprintf(stderr, "loadprobe %s: %s\n", command, error.c_str());
  return address;
}

// A missing field is shown as empty. The `replace` handler turns invalid UTF-8 from the stream
// into replacement characters instead of throwing from dump.
std::string DeadLetterLine(const Fields& fields, bool json) {
  std::string test, deliveries, history;
  for (const auto& [name, value] : fields) {
    if (name == "test") test = value;
    if (name == "deliveries") deliveries = value;
    if (name == "history") history = value;
  }
  if (json) {
    return nlohmann::ordered_json{
        {"test", test}, {"dead_letter", true}, {"deliveries", deliveries}, {"history", history}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return test + ": dead-lettered after " + deliveries + " deliveries without a result";
}

}  // namespace

// The first argument that is not an option becomes the URL, and a second one is reported by
// Unknown. Each `--set` is checked here through SettingField, so a bad setting fails before Redis
// is contacted.
bool ParseSubmitOptions(const std::vector<std::string>& args, SubmitOptions& options, std::string& error) {
  CommandLine line(args, error);
  while (line.Next()) {
    std::string text;
    long runs = 0;
    if (line.Is("--redis")) {
      if (!line.Value(options.redisUrl)) return false;
    } else if (line.Is("--stream")) {
      if (!line.Value(options.stream)) return false;
    } else if (line.Is("--script")) {
      if (!line.Value(options.scriptFile)) return false;
    } else if (line.Is("--set")) {
      if (!line.Value(text)) return false;
      std::optional<std::pair<std::string, std::string>> field = SettingField(text, error);
      if (!field) return false;
      options.settingFields.push_back(std::move(*field));
    } else if (line.Is("--runs")) {
      if (!line.Number(1, 100, runs)) return false;
      options.runs = static_cast<int>(runs);
    } else if (!line.IsOption() && options.url.empty()) {
      options.url = line.Current();
    } else {
      return line.Unknown();
    }
  }
  if (!line.RedisUrl(options.redisUrl)) return false;
  // Exactly one of the URL and the script must be given. Giving neither fails here too, because
  // both are then empty.
  if (options.url.empty() == options.scriptFile.empty()) {
    error = "give a URL or --script FILE, not both";
    return false;
  }
  return true;
}

// Each run queues the same fields as a separate stream entry. The "*" id makes Redis assign every
// entry its own id.
int RunSubmitCommand(const SubmitOptions& options) {
  const std::optional<RedisAddress> address = AddressOf(options.redisUrl, "submit");
  if (!address) return 1;
  std::vector<std::string> command = {"XADD", options.stream, "*"};
  if (!options.url.empty()) {
    command.insert(command.end(), {kUrlField, options.url});
  } else {
    // The whole file is read as bytes before the check. The raw bytes go into the entry, so a
    // UTF-16 text script keeps its encoding.
    std::ifstream file(options.scriptFile, std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.is_open() || file.bad()) {
      fprintf(stderr, "loadprobe submit: the script %s cannot be read\n", options.scriptFile.c_str());
      return 1;
    }
    const bool xml = LooksLikeXml(options.scriptFile, script);
    command.insert(command.end(), {kScriptField, script, kScriptKindField, xml ? kXmlScriptKind : "text"});
  }
  // Settings go after the URL or script fields, already in the "set:NAME" and "TYPE:VALUE" form
  // that SettingField returned.
  for (const auto& [name, value] : options.settingFields) command.insert(command.end(), {name, value});
  // Installed before the connection exists, so SIGINT during a reconnect pause ends the retries
  // through WithPatience.
  HandleStopSignals();
  RedisConnection redis(*address, WithPatience());
  for (int run = 0; run < options.runs; ++run) {
    Reply reply = redis.Command(command);
    // An error reply stops the remaining runs, but entries queued by earlier runs stay in the
    // stream.
    if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
      fprintf(stderr, "loadprobe submit: the test was not queued: %s\n",
              reply ? ReplyText(reply.get()).c_str() : "Redis cannot be reached");
      return 1;
    }
    printf("%s\n", ReplyText(reply.get()).c_str());
    // Flushed per id, so a program reading the output through a pipe sees each id as soon as it is
    // queued.
    fflush(stdout);
  }
  return 0;
}

// Every non-option argument after `--wait` is a test id, and other options may still follow it. A
// bare argument before `--wait` is unexpected.
bool ParseResultsOptions(const std::vector<std::string>& args, ResultsOptions& options, std::string& error) {
  CommandLine line(args, error);
  bool waiting = false;
  while (line.Next()) {
    if (line.Is("--redis")) {
      if (!line.Value(options.redisUrl)) return false;
    } else if (line.Is("--stream")) {
      if (!line.Value(options.stream)) return false;
    } else if (line.Is("--json")) {
      options.json = true;
    } else if (line.Is("--wait")) {
      waiting = true;
    } else if (waiting && !line.IsOption()) {
      options.waitFor.push_back(line.Current());
    } else {
      return line.Unknown();
    }
  }
  if (!line.RedisUrl(options.redisUrl)) return false;
  if (waiting && options.waitFor.empty()) {
    error = "--wait needs test ids";
    return false;
  }
  return true;
}

int RunResultsCommand(const ResultsOptions& options) {
  const std::optional<RedisAddress> address = AddressOf(options.redisUrl, "results");
  if (!address) return 1;
  HandleStopSignals();
  // There is no deadline here: the command waits for Redis until a signal, as it does for results.
  RedisConnection redis(*address, [] { return !platform::StopRequested(); });
  // Empty group and consumer names: the queue is used here only for the names of its results and
  // dead-letter streams.
  WorkQueue queue(redis, options.stream, "", "");
  std::set<std::string> waiting(options.waitFor.begin(), options.waitFor.end());
  const bool following = waiting.empty();
  bool deadLettered = false;
  // Starting at id "0" reads each stream from its beginning, so results that arrived before the
  // command started are printed too.
  std::string lastResult = "0", lastDead = "0";
  while (!platform::StopRequested() && (following || !waiting.empty())) {
    Reply reply = redis.Command({"XREAD", "COUNT", "100", "BLOCK", std::to_string(kReadBlock.count()), "STREAMS",
                                 queue.ResultsStream(), queue.DeadLetterStream(), lastResult, lastDead});
    // Null comes back only once a stop request ended the retries.
    if (reply == nullptr) break;
    // A BLOCK that times out returns a nil reply, which simply starts another read.
    if (reply->type != REDIS_REPLY_ARRAY) continue;
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* streamReply = reply->element[i];
      if (streamReply->type != REDIS_REPLY_ARRAY || streamReply->elements != 2) continue;
      // Each element is a pair of stream name and entries; the name decides which cursor the
      // entries advance.
      const bool dead = ReplyText(streamReply->element[0]) == queue.DeadLetterStream();
      for (const StreamEntry& entry : ParseEntries(streamReply->element[1])) {
        (dead ? lastDead : lastResult) = entry.id;
        std::string test, line;
        if (dead) {
          for (const auto& [name, value] : entry.fields) {
            if (name == "test") test = value;
          }
          line = DeadLetterLine(entry.fields, options.json);
        } else if (std::optional<TestResult> result = ResultFromFields(entry.fields)) {
          test = result->testId;
          line = options.json ? FormatResultJson(*result) : FormatResultLine(*result);
        }
        // While waiting, entries of other tests are skipped. Erasing the id also means a second
        // result for the same test is not printed. Entries ResultFromFields cannot read give no
        // line and are skipped.
        if (line.empty() || (!following && waiting.erase(test) == 0)) continue;
        deadLettered = deadLettered || dead;
        printf("%s\n", line.c_str());
        fflush(stdout);
      }
    }
  }
  // Following always exits 0. Waiting exits 1 when a signal ended it before every test had an
  // entry, or when any awaited test was dead-lettered.
  return !following && (!waiting.empty() || deadLettered) ? 1 : 0;
}

}  // namespace fleet

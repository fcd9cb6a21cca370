// A fleet of real agents, each running its tests in the real program with Chromium,
// against a redis-server of the test's own and the project's test site: every result is
// published once and acknowledged, whatever happens to an agent or to Redis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fleet/agent_command.h"
#include "fleet/redis_connection.h"
#include "fleet/test_entry.h"
#include "fleet/work_queue.h"
#include "redis_server.h"
#include "test_site.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fleet::Reply;
using loadprobe::test_site::TestSite;

constexpr char kPassword[] = "fleet-pw-7316";
constexpr char kStream[] = "loadprobe:tests";
constexpr char kGroup[] = "loadprobe";
// A test's time-out and the margin after which an agent that went silent loses it.
constexpr int kTimeoutSeconds = 20;
constexpr int kClaimMarginSeconds = 5;
// Long enough for the program's start, its page and its end on a busy machine.
constexpr auto kTestBound = std::chrono::seconds(kTimeoutSeconds + 30);

// Polls every 100 ms and returns true as soon as the condition holds, or false once the bound has
// passed with it still false. The condition runs first, so one that already holds returns at once
// without sleeping.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, so a search in it simply finds nothing.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Unlike the single-program tests, this fixture gives the test only a folder of its own: each
// agent gives the programs it starts their own stores.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds the process id and the test's name, and remove_all clears what an earlier
    // failed run of the same test left behind.
    root = fs::temp_directory_path() / ("loadprobe-fleet-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "redis");
    unsetenv("DISPLAY");  // always the program's own display
  }
  void TearDown() override {
    // An entry is 0 once StopAgent has run, so only agents the test left running are killed here.
    for (const auto& [name, pid] : agents) {
      if (pid > 0) StopAgent(name, SIGKILL);
    }
    // On failure the folder stays, with the agents' logs and the results, for inspection.
    if (!HasFailure()) fs::remove_all(root);
  }

  void StartRedis(bool persistent = false) {
    // With `persistent`, Redis keeps its data under root/redis, so it survives Stop and Start;
    // PasswordWritten skips the files in that folder.
    redisServer = std::make_unique<fleet_test::RedisServer>(kPassword, persistent ? root / "redis" : fs::path());
    std::string error;
    // The fixture's own connection, which Results, Pending and HolderOf use to read the streams
    // directly, beside the agents.
    redis = std::make_unique<fleet::RedisConnection>(*fleet::ParseRedisUrl(redisServer->Url(), error),
                                                     [] { return false; });
  }

  // `loadprobe` started with the words, its output to `output`.
  pid_t Spawn(std::vector<std::string> words, const fs::path& output) {
    // The program's path becomes the first word, so `words` holds only the subcommand and its
    // options.
    words.insert(words.begin(), LOADPROBE_PATH);
    const pid_t child = e2e_test::SpawnWithOutput(std::move(words), output);
    // SpawnWithOutput returns 0 when the program could not start, which fails the test here.
    EXPECT_NE(child, 0);
    return child;
  }

  // Returns the exit code, or 128 plus the signal: an agent killed with SIGKILL (9) gives 137.
  // After the bound the process is killed, the test fails, and -1 is returned.
  static int WaitExit(pid_t child, std::chrono::seconds bound) {
    int status = 0;
    if (!Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, bound)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "process " << child << " did not exit within " << bound.count() << " s";
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // `urlInEnvironment`: the URL, password and all, from LOADPROBE_REDIS_URL, not --redis.
  void StartAgent(const std::string& name, bool urlInEnvironment = false) {
    std::vector<std::string> words = {"agent",
                                      "--name",
                                      name,
                                      "--results",
                                      (root / "results").string(),
                                      "--claim-margin",
                                      std::to_string(kClaimMarginSeconds)};
    // The variable is set only for this one spawn and unset right after it, so later agents and
    // `submit` still get the URL as an argument.
    if (urlInEnvironment) {
      setenv("LOADPROBE_REDIS_URL", redisServer->Url().c_str(), 1);
    } else {
      words.insert(words.end(), {"--redis", redisServer->Url()});
    }
    // The agent's output goes to root/<name>.log, where the tests later look for its messages.
    agents[name] = Spawn(words, root / (name + ".log"));
    unsetenv("LOADPROBE_REDIS_URL");
  }
  // The agent's exit code.
  int StopAgent(const std::string& name, int signal) {
    // The entry is zeroed before the signal, so TearDown does not signal this process again. After
    // SIGTERM the wait must cover a test the agent still finishes.
    const pid_t pid = agents[name];
    agents[name] = 0;
    kill(pid, signal);
    return WaitExit(pid, kTestBound);
  }

  // `loadprobe submit` of the URL; the test ids it printed.
  std::vector<std::string> Submit(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"submit", "--redis", redisServer->Url()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const fs::path output = root / "submit.out";
    // SpawnWithOutput appends, so without this the ids of the previous submit would be read again.
    fs::remove(output);
    EXPECT_EQ(WaitExit(Spawn(words, output), 30s), 0) << ReadFile(output);
    std::vector<std::string> ids;
    std::istringstream lines(ReadFile(output));
    // Each printed line is taken as one id, in the order printed.
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
    return ids;
  }

  std::vector<fleet::TestResult> Results() {
    std::vector<fleet::TestResult> results;
    // XRANGE from "-" to "+" reads the whole results stream; entries ResultFromFields does not
    // accept are left out.
    Reply reply = redis->Command({"XRANGE", std::string(kStream) + ":results", "-", "+"});
    for (const fleet::StreamEntry& entry : fleet::ParseEntries(reply.get())) {
      if (auto result = fleet::ResultFromFields(entry.fields)) results.push_back(*result);
    }
    return results;
  }
  // "At least", so that Eventually stops at the first publication; the tests then wait a little
  // more and check the exact count, which catches a second publication of the same test.
  bool ResultsCount(size_t count) { return Results().size() >= count; }
  long long Pending() {
    Reply summary = redis->Command({"XPENDING", kStream, kGroup});
    // In the summary form of XPENDING, element 0 is the number of entries delivered but not
    // acknowledged; -1 stands for a missing or unexpected reply.
    return summary && summary->type == REDIS_REPLY_ARRAY ? summary->element[0]->integer : -1;
  }
  // The agent a test was delivered to, once it was.
  std::string HolderOf(const std::string& id) {
    // The extended form, with the id as both start and end and a count of 1, yields at most one
    // entry whose element 1 is the consumer, that is, the agent's name; it is empty while the test
    // is still undelivered.
    Reply pending = redis->Command({"XPENDING", kStream, kGroup, id, id, "1"});
    if (!pending || pending->type != REDIS_REPLY_ARRAY || pending->elements == 0) return {};
    return fleet::ReplyText(pending->element[0]->element[1]);
  }

  // Whether any file of the results or any agent's log holds the Redis password.
  bool PasswordWritten() {
    // Files directly in root/redis are Redis's own data and are skipped. The first file that holds
    // the password fails the test and ends the search.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().parent_path() != root / "redis" &&
          ReadFile(entry.path()).find(kPassword) != std::string::npos) {
        ADD_FAILURE() << entry.path() << " holds the password";
        return true;
      }
    }
    return false;
  }

  // The profiles of the browsers the agent's programs run: each names its store, which
  // names the agent.
  std::set<std::string> ProfilesOf(const std::string& name) {
    // The store's name holds the agent's process id, taken from `agents`, so this must be called
    // while the entry is still set, before StopAgent zeroes it.
    const std::string store = "loadprobe-agent-store-" + std::to_string(agents[name]) + "-";
    std::set<std::string> profiles;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream file(entry.path() / "cmdline", std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      std::istringstream words(text.str());
      // A command line is a list of NUL-separated words; only a --user-data-dir= word that names
      // the agent's store counts.
      for (std::string word; std::getline(words, word, '\0');) {
        if (word.rfind("--user-data-dir=", 0) == 0 && word.find(store) != std::string::npos) profiles.insert(word);
      }
    }
    return profiles;
  }
  // The one browser waiting for the agent's next test, once there is one.
  std::string WaitingProfile(const std::string& name, const std::string& other = {}) {
    std::string profile;
    Eventually(
        [&] {
          const std::set<std::string> profiles = ProfilesOf(name);
          // Exactly one profile, other than `other`, must be there; while an old browser is ending
          // and a new one starting there are two, and the wait goes on. Empty if the bound passes.
          profile = profiles.size() == 1 && *profiles.begin() != other ? *profiles.begin() : "";
          return !profile.empty();
        },
        kTestBound);
    return profile;
  }

  TestSite site;
  fs::path root;
  std::unique_ptr<fleet_test::RedisServer> redisServer;
  std::unique_ptr<fleet::RedisConnection> redis;
  std::map<std::string, pid_t> agents;
  // A value handed to each test through `--set`, so every test runs with the short time-out.
  const std::string timeout = "Timeout=REG_DWORD:" + std::to_string(kTimeoutSeconds);
};

TEST_F(FleetTest, TwoAgentsPublishEveryResultOnceAndAcknowledgeIt) {
  StartRedis();
  StartAgent("a1");
  StartAgent("a2", true);
  // a2 got its URL from the environment, so its command line must not show the password.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(agents["a2"]) + "/cmdline").find(kPassword), std::string::npos);
  std::vector<std::string> ids = Submit({site.HttpUrl("/"), "--set", timeout, "--runs", "3"});
  // A URL of a scheme the program refuses still gets an id and a published result, checked below
  // as code 12006 with a reason that names the scheme.
  const std::vector<std::string> refused = Submit({"ftp://127.0.0.1/file.txt"});
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(refused.size(), 1u);
  ids.push_back(refused[0]);
  // Four tests on two agents; the bound allows for them running one after another.
  ASSERT_TRUE(Eventually([&] { return ResultsCount(4); }, 4 * kTestBound)) << Results().size() << " results";
  std::this_thread::sleep_for(2s);  // time for a second publication, were there one

  std::map<std::string, fleet::TestResult> byTest;
  for (const fleet::TestResult& result : Results()) {
    // emplace fails for a test id seen before, which would mean a second publication.
    EXPECT_TRUE(byTest.emplace(result.testId, result).second) << result.testId << " published twice";
  }
  ASSERT_EQ(byTest.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    const fleet::TestResult& result = byTest.at(ids[i]);
    EXPECT_EQ(result.resultCode, 0) << fleet::FormatResultLine(result);
    EXPECT_EQ(result.attempt, 1);
    EXPECT_GT(std::stoi(result.loadTimeMs), 0);
    // Each test's folder is named after its id under the agents' --results folder.
    EXPECT_EQ(result.folder, (root / "results" / ids[i]).string());
    const std::vector<e2e_test::Record> pages = e2e_test::ReadRecords(fs::path(result.folder) / "loadprobe_ORBPG.txt");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(result.requests, pages[0].at("Requests"));
    EXPECT_EQ(pages[0].at("Load Time (ms)"), result.loadTimeMs);
    EXPECT_TRUE(fs::exists(fs::path(result.folder) / fleet::kPublishedResultFile));
  }
  EXPECT_EQ(byTest.at(ids[3]).resultCode, 12006);
  EXPECT_NE(byTest.at(ids[3]).reason.find("scheme"), std::string::npos);
  // Zero pending entries means every delivered test was acknowledged.
  EXPECT_EQ(Pending(), 0);

  const fs::path printed = root / "results.out";
  EXPECT_EQ(
      WaitExit(Spawn({"results", "--redis", redisServer->Url(), "--json", "--wait", ids[0], ids[3]}, printed), 30s), 0);
  std::istringstream lines(ReadFile(printed));
  std::vector<fleet::TestResult> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(*fleet::ParseResultJson(line));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], byTest.at(ids[0]));
  EXPECT_EQ(listed[1], byTest.at(ids[3]));

  EXPECT_EQ(StopAgent("a1", SIGTERM), 0);
  EXPECT_EQ(StopAgent("a2", SIGTERM), 0);
  // Checked once both agents have stopped, so their logs are complete.
  EXPECT_FALSE(PasswordWritten());
}

TEST_F(FleetTest, ATestOfAnAgentKilledMidTestIsFinishedByTheOther) {
  StartRedis();
  StartAgent("a1");
  StartAgent("a2");
  const std::vector<std::string> ids = Submit({site.HttpUrl("/delay/8000/"), "--set", timeout});
  ASSERT_EQ(ids.size(), 1u);
  std::string holder;
  // The lambda stores the holder it finds, so the agent to kill is known once the test is
  // delivered.
  ASSERT_TRUE(Eventually([&] { return !(holder = HolderOf(ids[0])).empty(); }, 30s));
  // Mid-test: its browser has started, and waits for the held-back document.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(StopAgent(holder, SIGKILL), 128 + SIGKILL);
  const std::string other = holder == "a1" ? "a2" : "a1";

  ASSERT_TRUE(Eventually([&] { return ResultsCount(1); }, 3 * kTestBound));
  std::this_thread::sleep_for(2s);
  const std::vector<fleet::TestResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].testId, ids[0]);
  EXPECT_EQ(results[0].agent, other);
  // The second delivery, to the other agent, once the killed agent's claim margin has passed.
  EXPECT_EQ(results[0].attempt, 2);
  EXPECT_EQ(results[0].resultCode, 0) << fleet::FormatResultLine(results[0]);
  // The site holds the document back for 8000 ms, so a finished measurement cannot be shorter.
  EXPECT_GE(std::stoi(results[0].loadTimeMs), 8000);
  // The cut-short attempt's records stay apart from the finished one's.
  EXPECT_EQ(e2e_test::ReadRecords(fs::path(results[0].folder) / "loadprobe_ORBPG.txt").size(), 1u);
  // The cut-short attempt's files are kept beside the test's folder, under this suffix.
  EXPECT_TRUE(fs::exists(results[0].folder + ".before-attempt-2"));
  EXPECT_EQ(Pending(), 0);
  EXPECT_EQ(StopAgent(other, SIGTERM), 0);
}

TEST_F(FleetTest, SigtermEndsTheAgentAfterItsTestWithExitCodeZero) {
  StartRedis();
  StartAgent("a1");
  const std::vector<std::string> ids = Submit({site.HttpUrl("/delay/4000/"), "--set", timeout});
  // This test is submitted second and is to be left untouched by a1 after the signal.
  const std::vector<std::string> later = Submit({site.HttpUrl("/"), "--set", timeout});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return HolderOf(ids[0]) == "a1"; }, 30s));
  // SIGTERM once the first test is delivered: the agent finishes it, publishes it, and exits with
  // 0 without taking the later one.
  EXPECT_EQ(StopAgent("a1", SIGTERM), 0);
  const std::vector<fleet::TestResult> results = Results();
  ASSERT_EQ(results.size(), 1u) << "no new test after the signal";
  EXPECT_EQ(results[0].testId, ids[0]);
  EXPECT_EQ(results[0].resultCode, 0) << fleet::FormatResultLine(results[0]);
  EXPECT_EQ(Pending(), 0);
  Reply length = redis->Command({"XLEN", kStream});
  // XLEN counts every entry of the stream, acknowledged or not: the first test's entry and the
  // queued one make 2.
  EXPECT_EQ(length->integer, 2) << "the later test stays queued";
}

TEST_F(FleetTest, ARedisRestartBetweenATestsEndAndItsPublicationLosesNoResult) {
  StartRedis(true);
  StartAgent("a1");
  const std::vector<std::string> ids = Submit({site.HttpUrl("/delay/4000/"), "--set", timeout});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return HolderOf(ids[0]) == "a1"; }, 30s));
  // Redis goes away while the test runs; the agent is expected to keep the finished result in a
  // file until it can publish it.
  redisServer->Stop();
  const fs::path kept = root / "results" / ids[0] / fleet::kUnpublishedResultFile;
  ASSERT_TRUE(Eventually([&] { return fs::exists(kept); }, kTestBound)) << "the finished test's result is kept";
  std::this_thread::sleep_for(1s);
  redisServer->Start();

  ASSERT_TRUE(Eventually([&] { return ResultsCount(1); }, 60s));
  std::this_thread::sleep_for(2s);
  const std::vector<fleet::TestResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].testId, ids[0]);
  EXPECT_EQ(results[0].resultCode, 0);
  EXPECT_EQ(Pending(), 0);
  // After publication the unpublished file is gone and the published file is in its place.
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(kept.parent_path() / fleet::kPublishedResultFile));
  EXPECT_NE(ReadFile(root / "a1.log").find("unreachable"), std::string::npos) << "the wait is said in the log";
  EXPECT_EQ(StopAgent("a1", SIGTERM), 0);
  EXPECT_FALSE(PasswordWritten());
}

// Between tests a program waits with its browser started: a test that comes is measured in
// it, fully, and the next one in another browser with a profile of its own.
TEST_F(FleetTest, EachTestIsMeasuredInTheFreshBrowserThatWaitedForIt) {
  StartRedis();
  StartAgent("a1");
  // A browser is started and waiting before any test has been submitted.
  std::string waiting = WaitingProfile("a1");
  ASSERT_FALSE(waiting.empty()) << "a browser waits before any test comes";
  std::set<std::string> used;
  for (size_t test = 1; test <= 2; ++test) {
    SCOPED_TRACE(test);
    // Settled and waiting, not starting.
    std::this_thread::sleep_for(2s);
    // Only the waiting browser belongs to the agent at this point; no second one is starting.
    EXPECT_EQ(ProfilesOf("a1"), std::set<std::string>{waiting});
    used.insert(waiting);
    const std::vector<std::string> ids = Submit({site.HttpUrl("/"), "--set", timeout});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(Eventually([&] { return ResultsCount(test); }, kTestBound));
    const fleet::TestResult result = Results().back();
    EXPECT_EQ(result.resultCode, 0) << fleet::FormatResultLine(result);
    const std::vector<e2e_test::Record> pages = e2e_test::ReadRecords(fs::path(result.folder) / "loadprobe_ORBPG.txt");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_GT(e2e_test::Number(pages[0], "Load Time (ms)"), 0);
    EXPECT_EQ(pages[0].at("Requests"), result.requests);
    EXPECT_GT(e2e_test::ReadRecords(fs::path(result.folder) / "loadprobe_ORBTR.txt").size(), 1u);
    const std::string log = ReadFile(fs::path(result.folder) / "loadprobe.log");
    EXPECT_NE(log.find("A test was handed over"), std::string::npos) << "the waiting program took it";
    // The next waiting browser must have a different profile from the one just used.
    waiting = WaitingProfile("a1", waiting);
    ASSERT_FALSE(waiting.empty()) << "another browser waits for the next test";
  }
  EXPECT_EQ(used.size(), 2u);
  // The browser waiting after the second test was used by neither test.
  EXPECT_EQ(used.count(waiting), 0u);
  EXPECT_EQ(StopAgent("a1", SIGTERM), 0);
}

// A waiting program whose browser died is replaced, and the next test is measured.
TEST_F(FleetTest, AWaitingProgramWhoseBrowserDiedIsReplaced) {
  StartRedis();
  StartAgent("a1");
  const std::string first = WaitingProfile("a1");
  ASSERT_FALSE(first.empty());
  // The profile folder: the part of the --user-data-dir= word after '='.
  const std::string folder = first.substr(first.find('=') + 1);
  // Every process whose command line names this profile is killed: the browser and its helpers.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (ReadFile(entry.path() / "cmdline").find(first) != std::string::npos) {
      kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }
  const std::string second = WaitingProfile("a1", first);
  ASSERT_FALSE(second.empty()) << "another program waits";
  // When the waiting program ended, its store was removed along with it.
  EXPECT_FALSE(fs::exists(folder)) << "the ended program's store is removed";
  const std::vector<std::string> ids = Submit({site.HttpUrl("/"), "--set", timeout});
  ASSERT_TRUE(Eventually([&] { return ResultsCount(1); }, kTestBound));
  EXPECT_EQ(Results()[0].resultCode, 0) << fleet::FormatResultLine(Results()[0]);
  EXPECT_NE(ReadFile(root / "a1.log").find("the program waiting for a test ended: starting another"),
            std::string::npos);
  EXPECT_EQ(StopAgent("a1", SIGTERM), 0);
}

// SIGTERM to an agent whose program waits for a test ends that program, its browser and
// its display, and removes its store.
TEST_F(FleetTest, SigtermWhileAProgramWaitsLeavesNothingBehind) {
  StartRedis();
  StartAgent("a1");
  // Saved before StopAgent zeroes the entry, since the store's name is built from this id.
  const pid_t agent = agents["a1"];
  const std::string waiting = WaitingProfile("a1");
  ASSERT_FALSE(waiting.empty());
  const std::string store = "loadprobe-agent-store-" + std::to_string(agent) + "-";
  EXPECT_EQ(StopAgent("a1", SIGTERM), 0);
  // LeftRunning matches any command line that holds the prefix, which covers the browser and the
  // display of every program the agent started.
  EXPECT_FALSE(e2e_test::LeftRunning(store)) << "no browser or display of the agent's is left";
  // No folder or file in the temporary folder may start with the agent's store prefix.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(store, 0), std::string::npos) << entry.path();
  }
}

// `measure --runs 2` prepares the second run's program once the first's results are
// written: both runs are measured.
TEST_F(FleetTest, MeasureRunsEachRunInTheProgramPreparedForIt) {
  // `measure` runs without Redis or an agent and writes each run's records into its own subfolder
  // of `out`.
  const fs::path out = root / "measure";
  const fs::path printed = root / "measure.out";
  // The bound allows for two whole runs, one after the other.
  EXPECT_EQ(
      WaitExit(Spawn({"measure", site.HttpUrl("/"), "--runs", "2", "--timeout", "20", "--out", out.string()}, printed),
               2 * kTestBound),
      0)
      << ReadFile(printed);
  for (const char* run : {"run1", "run2"}) {
    const std::vector<e2e_test::Record> pages = e2e_test::ReadRecords(out / run / "loadprobe_ORBPG.txt");
    ASSERT_EQ(pages.size(), 1u) << run;
    EXPECT_EQ(pages[0].at("Error Code"), "0") << run;
    EXPECT_GT(e2e_test::Number(pages[0], "Load Time (ms)"), 0) << run;
  }
  // The printed summary covers both runs.
  EXPECT_NE(ReadFile(printed).find("median (min-max) of 2 runs"), std::string::npos) << ReadFile(printed);
}

}  // namespace

// The commands that set how the coming traffic is treated, the cache and cookie commands,
// and intervals shared by the test processes of a machine.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/machine_lock.h"
#include "script/script_engine.h"
#include "tests/script/script_harness.h"

namespace script_test {
namespace {

// Fixture with one engine created in SetUp. RunAndHold ends every script with a sleep so its
// settings can be read before the script's end resets them.
class ScriptCommandsTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    CreateScriptEngine();
  }
  // Runs the lines and keeps the script waiting, so its settings can be looked at.
  void RunAndHold(const std::string& lines) { ASSERT_TRUE(Run(lines + "\nsleep\t1")); }
  // Reads the script's own error flag, not the hand-off value.
  bool Failed() const { return script->scriptError; }
};

TEST_F(ScriptCommandsTest, NetworkSettings) {
  RunAndHold(
      "block\t  ads.test   /track  \n"
      "setHeader\tX-A: 1\t*\n"
      "addHeader\tX-B: 2\n"
      "setUserAgent\tAgent/1\n"
      "modifyUserAgent\t0\n"
      "basicAuth\tuser:pw\n"
      "setDNS\twww.test\t 10.0.0.1 \n"
      "setDnsName\tcdn.test\tother.test\n"
      "setDNSServers\t1.1.1.1, 8.8.8.8 ,bogus,0.0.0.0,9.9.9.9\n"
      "overrideHost\twww.test\tstaging.test\n"
      "overrideHost\tWWW.TEST\tsecond.test\n"
      "overrideHostUrl\t*\tproxy.test\n"
      "requireRequest\t/a.js\n"
      "setABM\t0\n"
      "addCustomRule\t name = text/html \t body \n"
      "addCustomRule\tnoequals\tx\n"
      "addCustomRule\t=x\ty");
  EXPECT_FALSE(Failed());
  EXPECT_EQ(engine->networkSettings.blockList, (std::vector<std::string>{"ads.test", "/track"}));
  // setHeader keeps its second field as a pattern, and addHeader stores an empty one.
  EXPECT_EQ(script->networkSettings.setHeaders, (std::vector<std::pair<std::string, std::string>>{{"X-A: 1", "*"}}));
  EXPECT_EQ(script->networkSettings.addHeaders, (std::vector<std::pair<std::string, std::string>>{{"X-B: 2", ""}}));
  EXPECT_EQ(engine->networkSettings.userAgent, "Agent/1");
  EXPECT_FALSE(script->networkSettings.modifyUserAgent);
  EXPECT_EQ(script->networkSettings.scriptBasicAuth, "user:pw");
  ASSERT_EQ(script->networkSettings.dnsOverrides.size(), 1u);
  EXPECT_EQ(script->networkSettings.dnsOverrides[0].second, htonl(0x0A000001));
  EXPECT_EQ(script->networkSettings.dnsAliases,
            (std::vector<std::pair<std::string, std::string>>{{"cdn.test", "other.test"}}));
  EXPECT_EQ(engine->dnsServers, (std::vector<uint32_t>{htonl(0x01010101), htonl(0x08080808), htonl(0x09090909)}));
  // Only the first override remains, so a host that matches an existing one regardless of case
  // adds no entry.
  EXPECT_EQ(script->networkSettings.hostOverrides,
            (std::vector<std::pair<std::string, std::string>>{{"www.test", "staging.test"}}));
  EXPECT_EQ(script->networkSettings.hostUrlOverrides,
            (std::vector<std::pair<std::string, std::string>>{{"*", "proxy.test"}}));
  EXPECT_EQ(engine->requiredRequests, (std::vector<std::string>{"/a.js"}));
  EXPECT_EQ(engine->abmOverride, 0);
  // Name, MIME type and pattern are all trimmed.
  ASSERT_EQ(engine->customRules.size(), 1u);
  EXPECT_EQ(engine->customRules[0].name, "name");
  EXPECT_EQ(engine->customRules[0].mimeType, "text/html");
  EXPECT_EQ(engine->customRules[0].pattern, "body");

  // The script's end puts the script settings back.
  loop.Fire(kScriptSleepTimer);
  // Firing the sleep timer ends the script. The script settings then return to their defaults,
  // with modifyUserAgent back to true and abmOverride back to -1.
  EXPECT_FALSE(engine->scripted);
  EXPECT_TRUE(engine->networkSettings.userAgent.empty());
  EXPECT_TRUE(engine->dnsServers.empty());
  EXPECT_TRUE(script->networkSettings.dnsOverrides.empty());
  EXPECT_TRUE(script->networkSettings.hostOverrides.empty());
  EXPECT_TRUE(script->networkSettings.scriptBasicAuth.empty());
  EXPECT_TRUE(script->networkSettings.modifyUserAgent);
  EXPECT_EQ(engine->abmOverride, -1);
}

TEST_F(ScriptCommandsTest, ResetAndClearingForms) {
  // The argument-less forms clear: resetHeaders empties set headers, overrideHost with only a host
  // removes that host, and overrideHostUrl or block with nothing clears its list.
  RunAndHold(
      "setHeader\tX-A: 1\nresetHeaders\n"
      "overrideHost\ta.test\tb.test\noverrideHost\ta.test\n"
      "overrideHostUrl\ta.test\tb.test\noverrideHostUrl\n"
      "block\tx\nblock");
  EXPECT_TRUE(script->networkSettings.setHeaders.empty());
  EXPECT_TRUE(script->networkSettings.hostOverrides.empty());
  EXPECT_TRUE(script->networkSettings.hostUrlOverrides.empty());
  EXPECT_TRUE(engine->networkSettings.blockList.empty());
}

// The hook library shows request heads to the program, and makes the browser wait for
// the answer, only while a host override may rewrite them.
TEST_F(ScriptCommandsTest, RequestHeadsAreWantedExactlyWhileAHostOverrideIsSet) {
  std::vector<bool> told;
  // Records each change the script reports. Adding the first override reports true, removing it
  // reports false, and adding another reports true again.
  script->requestHeadsWanted = [&](bool wanted) { told.push_back(wanted); };
  RunAndHold("overrideHost\ta.test\tb.test\noverrideHost\ta.test\noverrideHost\tc.test\td.test");
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  script->FinishScript();
  EXPECT_EQ(told.back(), false) << "the end of the script clears its overrides";
}

// Each failing line writes Result 88888 and logs exactly one "Script error". Passing cases include
// "NAVIGATE", so command names match regardless of case. setValue fails because no page element
// has id q.
TEST_F(ScriptCommandsTest, CommandsThatFail) {
  const struct {
    std::string line;
    bool fails;
  } cases[] = {
      {"setDNS\twww.test\t0.0.0.0", true},
      {"setDNS\twww.test\tnot-an-address", true},
      {"setDNS\twww.test\t192.168.1.2", false},
      {"setDnsName\twww.test", true},
      {"setDnsName\twww.test\tother.test", false},
      {"setCookie\thttp://a.test/\tid=1", false},
      {"loadFile\tabsent.txt\t%X%", true},
      {"loadVariables\tabsent.txt", true},
      {"noSuchCommand", true},
      {"setValue\tid=q\tx", true},
      {"NAVIGATE\thttp://a.test/", false},
  };
  for (const auto& c : cases) {
    // A fresh engine per case, so an earlier failure has not already ended the script.
    CreateScriptEngine();
    log.clear();
    platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey)->DeleteValue("Result");
    ASSERT_TRUE(Run(c.line + "\nsleep\t1")) << c.line;
    // Result may be absent when the script is still holding at its sleep, hence the fallback to 0.
    EXPECT_EQ(HandOffValue("Result").value_or(0) == 88888u, c.fails) << c.line;
    EXPECT_EQ(LogCount("[Veltrane] - Script error\n"), c.fails ? 1u : 0u) << c.line;
  }
}

TEST_F(ScriptCommandsTest, FailedStepWithErrorsIgnoredGoesOnSilently) {
  // The failing setDnsName neither logs nor stops the script; the rule after it is still added.
  RunAndHold("ignoreErrors\t1\nsetDnsName\twww.test\naddCustomRule\tafter=t\tp");
  EXPECT_FALSE(LogHas("Script error"));
  EXPECT_EQ(engine->customRules.size(), 1u);
}

TEST_F(ScriptCommandsTest, CookiesGoToTheBrowserUntrimmed) {
  // The cookie text reaches the browser with its surrounding spaces intact, and the URL is passed
  // alongside it.
  RunAndHold("setCookie\thttp://a.test/\t id=1; path=/ ");
  EXPECT_EQ(browser->cookies, (std::vector<std::pair<std::string, std::string>>{{"http://a.test/", " id=1; path=/ "}}));

  // A browser that refuses the cookie fails the step.
  browser->refuseCookies = true;
  CreateScriptEngine();
  ASSERT_TRUE(Run("setCookie\thttp://a.test/\tid=1\nsleep\t1"));
  EXPECT_EQ(HandOffValue("Result"), 88888u);
}

TEST_F(ScriptCommandsTest, ExpireCacheCountsTenthsOfASecond) {
  // No argument and -3 both give 0, while 0 and 150 pass through unchanged.
  RunAndHold("expireCache\nexpireCache\t0\nexpireCache\t150\nexpireCache\t-3");
  EXPECT_EQ(cache.expiries, (std::vector<uint32_t>{0, 0, 150, 0}));
}

// The interval's last run is stored under a machine-wide key as 8 little-endian bytes of
// wall-clock seconds, named after the interval.
class IntervalTest : public ScriptCommandsTest {
 protected:
  static constexpr const char* kIntervalKey = "SOFTWARE\\Talvor\\Veltrane\\Interval";
  // The block ran when its marker rule was added.
  bool BlockRan(const std::string& minutes) {
    // Cleared so that two rules afterwards means the block's rule was added as well as the
    // trailing one.
    engine->customRules.clear();
    Run("minInterval\tnightly\t" + minutes + "\naddCustomRule\tinside=t\tp\nendInterval\naddCustomRule\tafter=t\tp");
    // The rule after endInterval is added whether or not the block ran.
    EXPECT_EQ(engine->customRules.back().name, "after");
    return engine->customRules.size() == 2;
  }
  void StoreLastRun(int64_t secondsAgo) {
    int64_t when = platform::WallClockSeconds() - secondsAgo;
    platform::RegValue value{platform::RegType::Binary, std::vector<uint8_t>(8)};
    // Byte i holds bits 8i to 8i+7 of the time, least significant byte first.
    for (int i = 0; i < 8; ++i) value.data[i] = static_cast<uint8_t>(static_cast<uint64_t>(when) >> (8 * i));
    platform::RegistryKey::Create(platform::RegRoot::LocalMachine, kIntervalKey)->WriteValue("nightly", value);
  }
};

// The first run stores its time, so a second 60-minute run skips. A period of 0 never skips.
// Skipping is not a failure, so Result stays 0.
TEST_F(IntervalTest, SecondRunWithinThePeriodSkipsTheBlock) {
  EXPECT_TRUE(BlockRan("60"));
  EXPECT_FALSE(BlockRan("60"));
  EXPECT_TRUE(BlockRan("0"));
  EXPECT_TRUE(BlockRan("0"));
  EXPECT_EQ(HandOffValue("Result"), 0u);
}

// Whole minutes are counted from the stored time. For example, 3600 s ago is 60 minutes and runs
// for a 60-minute period, while 3590 s is 59 minutes and skips. A time 30 s in the future, or the
// current second, skips for a 1-minute period.
TEST_F(IntervalTest, PeriodCountsWholeMinutesSinceTheStoredRun) {
  const struct {
    int64_t secondsAgo;
    const char* minutes;
    bool runs;
  } cases[] = {// 59 whole minutes, with room for the clock to tick on before the block looks
               {3600, "60", true},
               {3590, "60", false},
               {120, "2", true},
               {-30, "1", false},
               {0, "1", false}};
  for (const auto& c : cases) {
    StoreLastRun(c.secondsAgo);
    EXPECT_EQ(BlockRan(c.minutes), c.runs) << c.secondsAgo << " s ago, " << c.minutes << " min";
  }
}

TEST_F(IntervalTest, IsHeldUntilEndIntervalAndReleasedAtTheScriptEnd) {
  // While the block is open, the machine lock named after the interval is held, so a zero-wait
  // Acquire fails.
  RunAndHold("minInterval\tnightly\t0");
  EXPECT_EQ(platform::MachineLock::Acquire("Global\\nightly", 0), nullptr);
  // Ending the script releases the lock.
  loop.Fire(kScriptSleepTimer);
  EXPECT_NE(platform::MachineLock::Acquire("Global\\nightly", 0), nullptr);

  // endInterval releases the lock even though the script is still waiting.
  RunAndHold("minInterval\tnightly\t0\nendInterval");
  EXPECT_NE(platform::MachineLock::Acquire("Global\\nightly", 0), nullptr);
}

// Another test process runs the interval's block right now: this one waits for it, then
// finds the interval used up.
TEST_F(IntervalTest, TwoProcessesAtOnce) {
  // The pipe lets the child report whether it got the lock before the parent tries the interval.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    auto lock = platform::MachineLock::Acquire("Global\\nightly", 1000);
    char byte = lock ? 1 : 0;
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    // The child holds the lock for 300 ms, then records a run at the current time, so the parent
    // finds the period used up once it gets the lock.
    usleep(300 * 1000);
    StoreLastRun(0);
    _exit(0);  // the lock goes with the process
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(BlockRan("60"));
  // The parent blocks on the lock. The 200 ms bound is below the child's 300 ms to allow for time
  // spent between the write and the read.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace script_test

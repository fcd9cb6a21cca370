// The test configuration a controller writes, the hand-off of a test and its URL options.
#include "platform/named_event.h"
#include "tests/engine/engine_harness.h"

namespace engine_test {
namespace {

// Test fixture whose Start creates an engine only when none exists. A test that calls CreateEngine
// and then writes configuration keeps that engine, so the start reads what was just written. Start
// then begins a page, by default at a fixed example URL.
class ConfigurationTest : public EngineTest {
 protected:
  void Start(const std::string& url = "http://example.test/") {
    if (!engine) CreateEngine();
    StartPage(url);
  }
};

// Each case writes one value, or leaves it unwritten, and checks the member after a start. For
// imageQuality, an unwritten value, 10 and 0 all end up as 30, 75 stays 75, and 150 is held to
// 100.
TEST_F(ConfigurationTest, DwordValuesDefaultsAndClamps) {
  struct Case {
    const char* value;
    // No value here means the value is never written, so the case checks the member's default.
    std::optional<uint32_t> written;
    // Reads the member under test from the started engine, so one table covers members of
    // different names and nesting.
    std::function<int32_t(CWatchDlg&)> member;
    int32_t expected;
  } cases[] = {
      {"imageQuality", std::nullopt, [](CWatchDlg& e) { return e.imageQuality; }, 30},
      {"imageQuality", 10, [](CWatchDlg& e) { return e.imageQuality; }, 30},
      {"imageQuality", 0, [](CWatchDlg& e) { return e.imageQuality; }, 30},
      {"imageQuality", 75, [](CWatchDlg& e) { return e.imageQuality; }, 75},
      {"imageQuality", 150, [](CWatchDlg& e) { return e.imageQuality; }, 100},
      {"Include Object Data", std::nullopt, [](CWatchDlg& e) { return e.includeObjectData; }, 1},
      {"Include Object Data", 0, [](CWatchDlg& e) { return e.includeObjectData; }, 0},
      {"Check Optimizations", std::nullopt, [](CWatchDlg& e) { return e.checkOptimizations; }, 1},
      {"Save Everything", 1, [](CWatchDlg& e) { return e.saveEverything; }, 1},
      {"Capture Video", 1, [](CWatchDlg& e) { return e.captureVideo; }, 1},
      {"minimumDuration", 12, [](CWatchDlg& e) { return e.minimumDuration; }, 12},
      {"clearShortTermCacheSecs", 60, [](CWatchDlg& e) { return e.clearShortTermCacheSecs; }, 60},
      {"No Headers", 1, [](CWatchDlg& e) { return e.noHeaders; }, 1},
      {"keepua", 1, [](CWatchDlg& e) { return e.networkSettings.keepua; }, 1},
  };
  for (const auto& c : cases) {
    // Each case wipes the store and builds a new engine, so a value written by one case cannot
    // reach the next.
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    CreateEngine();
    if (c.written) WriteConfiguration(c.value, *c.written);
    Start();
    EXPECT_EQ(c.member(*engine), c.expected) << c.value << " " << c.written.value_or(-1);
    // Dropping the engine here lets the next case's CreateEngine begin from nothing.
    engine.reset();
  }
}

TEST_F(ConfigurationTest, OneShotValuesAreDeletedAndPersistentOnesKept) {
  CreateEngine();
  // These names are written as text values; the loop below writes the remaining names as DWORDs.
  for (const char* name : {"Links File", "404 File", "HTML File", "Cookies File", "HAR File", "Block", "Basic Auth",
                           "URL", "Descriptor", "Host", "DOM Element ID", "OrbiskLog", "EventName", "customRules"}) {
    WriteConfigurationText(name, "x");
  }
  for (const char* name : {"Cached", "Save Everything", "ignoreSSL", "Capture Video", "imageQuality"}) {
    WriteConfiguration(name, 1);
  }
  // One start reads every value. It should delete the one-shot ones, including the DWORDs
  // "Cached", "Save Everything" and "ignoreSSL", and keep the five names checked after it.
  Start();
  for (const char* gone : {"Links File", "404 File", "HTML File", "Cookies File", "HAR File", "Block", "Basic Auth",
                           "URL", "Descriptor", "Host", "DOM Element ID", "Cached", "Save Everything", "ignoreSSL"}) {
    EXPECT_FALSE(ConfigurationHas(gone)) << gone;
  }
  for (const char* kept : {"OrbiskLog", "EventName", "customRules", "Capture Video", "imageQuality"}) {
    EXPECT_TRUE(ConfigurationHas(kept)) << kept;
  }
}

TEST_F(ConfigurationTest, TextValuesReachTheirMembers) {
  CreateEngine();
  WriteConfigurationText("OrbiskLog", "/results/1_");
  // The block list is split on runs of whitespace, with the spaces at either end dropped, which
  // gives exactly two entries.
  WriteConfigurationText("Block", "  ads.example   tracker.js ");
  WriteConfigurationText("Basic Auth", "user:secret");
  WriteConfigurationText("Descriptor", "first view");
  WriteConfigurationText("URL", "http://reported.test/");
  Start();
  EXPECT_EQ(engine->resultBase, "/results/1_");
  EXPECT_EQ(engine->networkSettings.blockList, (std::vector<std::string>{"ads.example", "tracker.js"}));
  EXPECT_EQ(engine->networkSettings.basicAuth, "user:secret");
  // One "Basic Auth" value fills both the network and the script credentials.
  EXPECT_EQ(engine->networkSettings.scriptBasicAuth, "user:secret");
  EXPECT_EQ(engine->descriptor, "first view");
  EXPECT_EQ(engine->eventUrl, "http://reported.test/");
  // The whole captured log is searched for the password part of the credential.
  EXPECT_EQ(log.find("secret"), std::string::npos) << "credentials never reach the log";
}

// Without a configured name, the event name is the URL. A name with no XML step is used as it is.
// Each %STEP% is replaced by the step. A step with no placeholder is joined with an underscore,
// and an empty name with a step gives just the step.
TEST_F(ConfigurationTest, EventNameRules) {
  struct Case {
    std::optional<std::string> configured;
    std::string xmlStep;
    std::string expected;
  } cases[] = {
      {std::nullopt, "", "http://example.test/"},
      {"Home", "", "Home"},
      {"Home %STEP% and %STEP%", "login", "Home login and login"},
      {"Home", "login", "Home_login"},
      {"", "login", "login"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    CreateEngine();
    if (c.configured) WriteConfigurationText("EventName", *c.configured);
    // The XML mode follows the case: it is on only when the case gives a step name.
    engine->xmlActive = !c.xmlStep.empty();
    engine->currentStepName = c.xmlStep;
    Start();
    EXPECT_EQ(engine->eventName, c.expected);
    engine.reset();
  }
}

// "EventName" survives the start, so a second navigation reads "Home" again and is refused because
// the name has not changed.
TEST_F(ConfigurationTest, TheSameEventNameTwiceIsRefused) {
  CreateEngine();
  WriteConfigurationText("EventName", "Home");
  Start();
  ASSERT_TRUE(engine->active);
  // Clearing active and setting available stands for the end of the first measurement, so the next
  // navigation is allowed to try to start one.
  engine->active = false;
  engine->available = true;
  engine->BeforeNavigate("http://example.test/again");
  EXPECT_FALSE(engine->active);
  EXPECT_TRUE(engine->available);
  EXPECT_TRUE(LogHas("[Veltrane] *** Ingoring event, event name has not changed - 'Home'\n"));
}

// A refused startup must not change the engine's state. Here one startup has no configuration at
// all, and one has an engine marked unavailable.
TEST_F(ConfigurationTest, RefusalsLeaveTheEngineAsItWas) {
  CreateEngine();
  // Removing the whole store directory leaves no configuration key to read.
  std::filesystem::remove_all(storeDir);  // no configuration key at all
  engine->available = true;
  engine->DoStartup("http://example.test/", true);
  EXPECT_FALSE(engine->active);
  EXPECT_TRUE(engine->available);

  engine->available = false;
  // The second refusal comes from availability alone and is checked only through its log line.
  engine->DoStartup("http://example.test/", true);
  EXPECT_TRUE(LogHas("event dropped because we are already active or not available - 'http://example.test/'"));
}

// The "Cached" value read when the engine is built survives the start deleting it. A cached engine
// does not clear the cache, as the zero clear count shows.
TEST_F(ConfigurationTest, CachedKeepsTheValueReadAtConstruction) {
  WriteConfiguration("Cached", 1);
  CreateEngine();
  EXPECT_EQ(engine->cached, 1);
  Start();  // the start deletes "Cached" after reading it
  engine.reset();
  CreateEngine();
  WriteConfiguration("Cached", 1);
  // The value is set on the engine and then removed from the store, so the start finds nothing and
  // must keep the engine's own value.
  engine->cached = true;
  auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kConfigurationKey);
  key->DeleteValue("Cached");
  Start();
  EXPECT_EQ(engine->cached, 1);
  EXPECT_EQ(cache.clears, 0);
}

// The first view clears the cache once. A later navigation in the same process leaves the count at
// 1.
TEST_F(ConfigurationTest, FirstViewClearsTheCacheOncePerProcess) {
  CreateEngine();
  Start();
  EXPECT_EQ(cache.clears, 1);
  engine->active = false;
  engine->available = true;
  engine->BeforeNavigate("http://example.test/second");
  EXPECT_EQ(cache.clears, 1);
}

// A repeat view never clears the whole cache. It deletes entries that expire before the current
// time plus the configured seconds, here about now plus 600 s within 5 s.
TEST_F(ConfigurationTest, RepeatViewDeletesShortLivedEntries) {
  CreateEngine();
  WriteConfiguration("Cached", 1);
  WriteConfiguration("clearShortTermCacheSecs", 600);
  Start();
  ASSERT_EQ(cache.expiryLimits.size(), 1u);
  EXPECT_NEAR(static_cast<double>(cache.expiryLimits[0]), static_cast<double>(time(nullptr) + 600), 5);
  EXPECT_EQ(cache.clears, 0);
}

// Rules have the form name=MIME type, a tab, then a pattern. A line with no tab, an empty name or
// an empty pattern gives no rule. Spaces around each part, blank lines and CRLF endings are
// allowed.
TEST_F(ConfigurationTest, CustomRuleLines) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"Flash=application/x-shockwave-flash\tswf", {"Flash"}},
      {"NoTab=text/html swf", {}},
      {"=text/html\tx", {}},
      {"A=text/html\t", {}},
      {" A = text/html \t pat \n\nB=image/png\tq\r\n", {"A", "B"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& rule : ParseCustomRules(c.text)) names.push_back(rule.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
  // Trimming example: " A = text/html \t pat " gives the MIME type "text/html" and the pattern
  // "pat", with no spaces left.
  auto rules = ParseCustomRules(" A = text/html \t pat ");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].mimeType, "text/html");
  EXPECT_EQ(rules[0].pattern, "pat");
}

TEST_F(ConfigurationTest, TimeoutsAndHeaderFlagComeFromTheHandOffKeys) {
  CreateEngine();
  // The time-out comes from the current user's hand-off key. The header flag comes from the
  // machine-wide hand-off key, and the optimization check from a separate machine-wide key.
  platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey)->WriteDword("Timeout", 60);
  platform::RegistryKey::Create(platform::RegRoot::LocalMachine, kHandOffKey)->WriteDword("Include Header", 1);
  platform::RegistryKey::Create(platform::RegRoot::LocalMachine, "Software\\Talvorline\\Veltrane")
      ->WriteDword("Check Optimizations", 0);
  Start();
  EXPECT_EQ(engine->testTimeout, 60);
  EXPECT_EQ(engine->includeHeader, 1);
  EXPECT_EQ(engine->checkOptimizations, 0);
}

// DWORDs are unsigned: past the member's range a time-out is a long bound, not a negative
// one; a value the store lost keeps what was read at the program's start.
TEST_F(ConfigurationTest, HandOffBoundsAreUnsignedAndOutliveTheStore) {
  // A DWORD above 0x7fffffff must not turn negative. 0x80000000 and 0xfffffff6, which would be -10
  // as a signed value, are both held to 0x7fffffff.
  const struct {
    uint32_t written;
    int32_t expected;
  } cases[] = {{0, 0}, {60, 60}, {0x7fffffff, 0x7fffffff}, {0x80000000, 0x7fffffff}, {0xfffffff6, 0x7fffffff}};
  for (const auto& c : cases) {
    CreateEngine();
    auto handOff = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    handOff->WriteDword("Timeout", c.written);
    handOff->WriteDword("Script Timeout", c.written);
    // ReadHandOffBounds is checked on its own first; the start below must then give the engine the
    // same time-out.
    const HandOffBounds bounds = ReadHandOffBounds();
    EXPECT_EQ(bounds.testTimeout, c.expected) << c.written;
    EXPECT_EQ(bounds.scriptTimeLimit, c.expected) << c.written;
    Start();
    EXPECT_EQ(engine->testTimeout, c.expected) << c.written;
    engine.reset();
  }
  CreateEngine();
  // Read before any script time-out is written, so 600 is the engine's built-in value.
  EXPECT_EQ(engine->scriptTimeLimit, 600) << "the default";
  auto handOff = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
  handOff->DeleteValue("Script Timeout");
  handOff->WriteDword("Timeout", 7);
  // The first apply reads a time-out of 7 with no script limit. The second apply runs after the
  // store is wiped and must keep both earlier values.
  engine->ApplyHandOffBounds(ReadHandOffBounds());
  std::filesystem::remove_all(storeDir);
  std::filesystem::create_directories(storeDir);
  engine->ApplyHandOffBounds(ReadHandOffBounds());
  EXPECT_EQ(engine->testTimeout, 7) << "a store that lost it keeps what was read";
  EXPECT_EQ(engine->scriptTimeLimit, 600);
}

// A "Request" prefix of End, Start or TTFB, in any letter case and with spaces around the equals
// sign, makes a request spec. The request stops at its next equals sign, so "/a=b" gives "/a".
// "RequestEnd=" with nothing after it, and any other text, stays a plain element spec with the End
// moment.
TEST_F(ConfigurationTest, DomElementRequestForms) {
  struct Case {
    std::string setting;
    std::string element;
    std::string request;
    RequestMoment moment;
  } cases[] = {
      {"RequestEnd=/api/data", "", "/api/data", RequestMoment::kEnd},
      {"requeststart = /api/data", "", "/api/data", RequestMoment::kStart},
      {"RequestTTFB=/a=b", "", "/a", RequestMoment::kFirstByte},
      {"RequestEnd=", "RequestEnd=", "", RequestMoment::kEnd},
      {"id=main", "id=main", "", RequestMoment::kEnd},
      {"content", "content", "", RequestMoment::kEnd},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    CreateEngine();
    WriteConfigurationText("DOM Element ID", c.setting);
    Start();
    EXPECT_EQ(engine->domElement, c.element) << c.setting;
    EXPECT_EQ(engine->domRequest, c.request) << c.setting;
    EXPECT_EQ(engine->domRequestMode, c.moment) << c.setting;
    // Every form is a one-shot value, so the start deletes it whatever it held.
    EXPECT_FALSE(ConfigurationHas("DOM Element ID"));
    engine.reset();
  }
}

TEST_F(ConfigurationTest, HeartbeatIsSignalledAtTheStartAndOnEveryCheck) {
  // The process id keeps the event name apart from that of any other test process running at the
  // same time.
  const std::string name = "loadprobe-heartbeat-" + std::to_string(getpid());
  // Removes an event left over from an earlier run before this test creates its own.
  platform::NamedEvent::Remove(name);
  auto controller = platform::NamedEvent::Create(name);
  ASSERT_TRUE(controller);
  CreateEngine();
  WriteConfigurationText("Heartbeat Event", name);
  Start();
  EXPECT_TRUE(controller->Wait(0));
  // The second zero wait finds the event unsignalled, which shows the start signalled it once and
  // nothing else did before the check.
  EXPECT_FALSE(controller->Wait(0));
  engine->CheckPageDone();
  EXPECT_TRUE(controller->Wait(0));
  engine->active = false;
  engine->CheckPageDone();  // also between measurements
  EXPECT_TRUE(controller->Wait(0));
  platform::NamedEvent::Remove(name);
}

TEST_F(ConfigurationTest, AMissingHeartbeatEventIsNotAnError) {
  CreateEngine();
  WriteConfigurationText("Heartbeat Event", "loadprobe-no-such-event");
  Start();
  EXPECT_TRUE(engine->active);
  // An event name that opens nothing leaves the engine without a heartbeat handle, and the
  // measurement still starts.
  EXPECT_FALSE(engine->heartbeatEvent);
}

// HandOff writes the test's "url", and optionally "File Download", to the hand-off key. It then
// reports the empty page complete, which is where the engine looks for a handed-off test.
class HandOffTest : public EngineTest {
 protected:
  void HandOff(const std::string& url, std::optional<uint32_t> fileDownload = std::nullopt) {
    CreateEngine();
    auto key = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    key->WriteString("url", url);
    if (fileDownload) key->WriteDword("File Download", *fileDownload);
    engine->DocumentComplete("about:blank", 0);
  }
};

TEST_F(HandOffTest, UrlOptionsAreSplitOffAndApplied) {
  HandOff("http://example.test/page??vtBlock=ads%20server&vtAds=none&bad&=x&vtUnknown=1");
  // Taking the test deletes "url", so the same test cannot be handed off twice.
  EXPECT_FALSE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey)->ReadValue("url"));
  EXPECT_EQ(engine->baseUrl, "http://example.test/page");
  EXPECT_EQ(engine->urlOptions, "vtBlock=ads%20server&vtAds=none&bad&=x&vtUnknown=1");
  ASSERT_TRUE(loop.Running(kHandOffTimer));
  // One firing of the hand-off timer is enough: it stops itself, navigates to the URL without its
  // options, and marks the program to exit when done.
  loop.Fire(kHandOffTimer);
  EXPECT_FALSE(loop.Running(kHandOffTimer));
  EXPECT_TRUE(engine->exitWhenDone);
  EXPECT_TRUE(engine->available);
  ASSERT_EQ(browser->navigations, (std::vector<std::string>{"http://example.test/page"}));
  engine->BeforeNavigate("http://example.test/page");
  ASSERT_TRUE(engine->active);
  // The options are applied only when the measurement starts, and "%20" decodes to a space.
  EXPECT_EQ(engine->networkSettings.blockList, (std::vector<std::string>{"ads server"}));
}

TEST_F(HandOffTest, MalformedEscapeSkipsOnlyItsOption) {
  // "%zz" is not a valid escape. Only the option holding it is skipped, and the later vtBlock is
  // still applied.
  HandOff("http://example.test/??vtBlock=%zz&vtBlock=good");
  loop.Fire(kHandOffTimer);
  engine->BeforeNavigate("http://example.test/");
  EXPECT_EQ(engine->networkSettings.blockList, (std::vector<std::string>{"good"}));
}

TEST_F(HandOffTest, NoUrlLeavesTheProgramIdle) {
  CreateEngine();
  engine->DocumentComplete("about:blank", 0);
  // With no "url" written, no timer starts; a later page completion is just logged as not active.
  EXPECT_FALSE(loop.Running(kHandOffTimer));
  engine->DocumentComplete("http://other.test/", 0);
  EXPECT_TRUE(LogHas("[Veltrane] * Document Complete (not active) - http://other.test/\n"));
}

// The browser saves a file it is sent to silently; the page waits for that download.
TEST_F(HandOffTest, AFileDownloadIsNavigatedToAndItsValueDeleted) {
  // With "File Download" set, the URL is navigated to like a page, no cache download is made, and
  // the value is deleted.
  HandOff("http://example.test/file.bin", 1);
  loop.Fire(kHandOffTimer);
  EXPECT_EQ(browser->navigations, (std::vector<std::string>{"http://example.test/file.bin"}));
  EXPECT_TRUE(browser->downloads.empty());
  EXPECT_FALSE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey)->ReadValue("File Download"));
}

// A download the browser gave up on is fetched into its cache in place of the request it
// made, and the program then closes.
TEST_F(HandOffTest, ACancelledDownloadIsFetchedIntoTheCacheAndTheProgramCloses) {
  HandOff("http://example.test/file.bin");
  // A content window is needed so there is a window for the program to close at the end.
  windows.contentWindow = 7;
  loop.Fire(kHandOffTimer);
  engine->BeforeNavigate("http://example.test/file.bin");
  ASSERT_TRUE(engine->active);
  engine->DownloadBegan();
  // False reports a download the browser gave up on. The engine then fetches the same URL into the
  // cache, posts one window close and clears the global download flag.
  engine->DownloadEnded("http://example.test/file.bin", false);
  EXPECT_EQ(browser->downloads, (std::vector<std::string>{"http://example.test/file.bin"}));
  EXPECT_EQ(windows.closed.size(), 1u);
  EXPECT_FALSE(engine_globals::downloadInProgress);
}

TEST_F(HandOffTest, WindowPlacementIsAppliedAndDeleted) {
  CreateEngine();
  windows.contentWindow = 7;
  auto key = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
  key->WriteDword("Window Left", 10);
  key->WriteDword("Window Top", 20);
  key->WriteDword("Window Width", 1024);
  key->WriteDword("Window Height", 768);
  // The fake reports the top window as 100 and treats only the content window as live. Setting 100
  // here makes the placement target a live window.
  windows.contentWindow = 100;  // the top window is live
  engine->DocumentComplete("about:blank", 0);
  ASSERT_EQ(windows.placements.size(), 1u);
  EXPECT_EQ(windows.placements[0].width, 1024);
  EXPECT_EQ(windows.placements[0].top, 20);
  EXPECT_FALSE(key->ReadValue("Window Width"));
}

// A program started before its test waits on its empty page, reading the store, and takes
// the test when its "url" comes: bounded from then on, navigated to at once.
TEST_F(HandOffTest, AProgramWaitingForItsTestTakesItWhenItsUrlComes) {
  // With awaitHandOff set, the empty page starts the hand-off timer at the poll interval. Each
  // firing reads the store, and firings with no "url" change nothing.
  CreateEngine();
  engine->awaitHandOff = true;
  int arrivals = 0;
  engine->handOffArrived = [&] { ++arrivals; };
  engine->DocumentComplete("about:blank", 0);
  for (int poll = 0; poll < 3; ++poll) {
    ASSERT_TRUE(loop.Running(kHandOffTimer));
    EXPECT_EQ(loop.timers[kHandOffTimer].intervalMs, CBrowserEvents::kHandOffPollMs);
    loop.Fire(kHandOffTimer);
  }
  EXPECT_EQ(arrivals, 0);
  EXPECT_FALSE(engine->available) << "no page may start a measurement before the test comes";
  EXPECT_TRUE(browser->navigations.empty());

  auto key = platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
  key->WriteDword("Window Width", 800);
  key->WriteDword("Window Height", 600);
  // The test arrives with its own window size and an option, and one more firing takes all of it.
  key->WriteString("url", "http://example.test/page??vtBlock=ads");
  windows.contentWindow = 100;
  loop.Fire(kHandOffTimer);
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(browser->navigations, (std::vector<std::string>{"http://example.test/page"}));
  EXPECT_TRUE(engine->exitWhenDone);
  EXPECT_FALSE(key->ReadValue("url"));
  ASSERT_EQ(windows.placements.size(), 1u) << "the test's own window placement";
  EXPECT_EQ(windows.placements[0].width, 800);
  EXPECT_FALSE(loop.Running(kHandOffTimer));
}

}  // namespace
}  // namespace engine_test

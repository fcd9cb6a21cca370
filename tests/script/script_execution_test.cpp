// Running scripts against the simulated browser: measured steps, their names, combining,
// failures, pauses and the values left for the controller.
#include <gtest/gtest.h>

#include "script/script_engine.h"
#include "tests/script/script_harness.h"

namespace script_test {
namespace {

// Fixture with one engine created in SetUp; cases that loop create their own engine each time.
class ScriptExecutionTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    CreateScriptEngine();
  }
};

// With no EventName, names are "Script Event_" plus the name set by setEventName, or StepN. The
// step number counts unnamed and named steps alike, so the step after "login" is Step2. %STEP% in
// the configured name is replaced by the step name. A plain name gets "_StepN", and an empty one
// leaves just "Step1".
TEST_F(ScriptExecutionTest, EachNavigateIsOneNamedEvent) {
  const struct {
    const char* name;
    std::optional<std::string> configured;
    std::string script;
    std::vector<std::string> events;
  } cases[] = {
      {"no EventName",
       std::nullopt,
       "navigate\thttp://a.test/\nnavigate\thttp://b.test/",
       {"Script Event_Step1", "Script Event_Step2"}},
      {"named step, then the step number",
       std::nullopt,
       "setEventName\tlogin\nnavigate\thttp://a.test/\nnavigate\thttp://b.test/",
       {"Script Event_login", "Script Event_Step2"}},
      {"placeholder", "Home %STEP% test", "setEventName\tlogin\nnavigate\thttp://a.test/", {"Home login test"}},
      {"plain EventName",
       "Portal",
       "navigate\thttp://a.test/\nnavigate\thttp://b.test/",
       {"Portal_Step1", "Portal_Step2"}},
      {"empty EventName", "", "navigate\thttp://a.test/", {"Step1"}},
  };
  for (const auto& c : cases) {
    CreateScriptEngine();
    browser->navigations.clear();
    // Removes a value left by an earlier case, so the no-EventName cases really have none.
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey)->DeleteValue("EventName");
    if (c.configured) WriteConfigurationText("EventName", *c.configured);
    ASSERT_TRUE(Run(c.script)) << c.name;
    // The size is read on every pass because loading one page lets the script issue its next
    // navigate.
    for (size_t page = 0; page < browser->navigations.size(); ++page) LoadPage(browser->navigations[page]);
    EXPECT_EQ(script->savedNames, c.events) << c.name;
    EXPECT_EQ(HandOffValue("Script Steps"), c.events.size()) << c.name;
    EXPECT_EQ(HandOffValue("Result"), 0u) << c.name;
    EXPECT_FALSE(engine->scripted) << c.name;
  }
}

TEST_F(ScriptExecutionTest, StepOpenedByAnEarlierCommandIsClosedByWaitForComplete) {
  // startMeasurement opens a step at the current time. setUserAgent does not close it, and
  // waitforComplete holds the script until a page completes, so the navigate is not yet sent.
  ASSERT_TRUE(Run("startMeasurement\nsetUserAgent\tagent\nwaitforComplete\nnavigate\thttp://b.test/"));
  int64_t opened = now;
  EXPECT_TRUE(engine->active);
  EXPECT_EQ(engine->startTime, opened);
  EXPECT_TRUE(browser->navigations.empty());  // waiting for the page of the open step
  LoadPage("http://a.test/");
  ASSERT_EQ(script->savedNames, (std::vector<std::string>{"Script Event_Step1"}));
  EXPECT_EQ(browser->navigations, (std::vector<std::string>{"http://b.test/"}));
  LoadPage("http://b.test/");
  EXPECT_EQ(script->savedNames.size(), 2u);
}

// Three navigations are always made. combineSteps 2 saves two steps, mergeSteps and combineSteps 0
// save one, and combineSteps 1 saves each navigation as its own step.
TEST_F(ScriptExecutionTest, CombinedSteps) {
  const struct {
    const char* combine;
    std::vector<std::string> events;
  } cases[] = {
      {"combineSteps\t2", {"Script Event_Step1", "Script Event_Step2"}},
      {"mergeSteps", {"Script Event_Step1"}},
      {"combineSteps\t0", {"Script Event_Step1"}},
      {"combineSteps\t1", {"Script Event_Step1", "Script Event_Step2", "Script Event_Step3"}},
  };
  for (const auto& c : cases) {
    CreateScriptEngine();
    browser->navigations.clear();
    ASSERT_TRUE(
        Run(std::string(c.combine) + "\nnavigate\thttp://a.test/\nnavigate\thttp://b.test/\nnavigate\thttp://c.test/"));
    for (size_t page = 0; page < browser->navigations.size(); ++page) LoadPage(browser->navigations[page]);
    EXPECT_EQ(browser->navigations.size(), 3u) << c.combine;
    EXPECT_EQ(script->savedNames, c.events) << c.combine;
  }
}

// An unknown command fails the step opened by startMeasurement. Without ignoreErrors the script
// ends there, and logErrors 0 only suppresses the log line. With ignoreErrors the script goes on
// and both pages are saved with code 0.
TEST_F(ScriptExecutionTest, FailedStep) {
  const struct {
    const char* name;
    std::string settings;
    bool scriptErrorLogged;
    bool continues;
  } cases[] = {
      {"errors logged", "", true, false},
      {"errors not logged", "logErrors\t0\n", false, false},
      {"errors ignored", "ignoreErrors\t1\n", false, true},
      {"errors ignored and not logged", "ignoreErrors\t1\nlogErrors\t0\n", false, true},
  };
  for (const auto& c : cases) {
    CreateScriptEngine();
    browser->navigations.clear();
    log.clear();
    ASSERT_TRUE(Run(c.settings + "startMeasurement\nnoSuchCommand\tx\nwaitforComplete\nnavigate\thttp://b.test/"));
    EXPECT_EQ(LogCount("[Veltrane] - Script error\n"), c.scriptErrorLogged ? 1u : 0u) << c.name;
    if (c.continues) {
      // Nothing is saved until the open step's page completes.
      EXPECT_TRUE(script->savedCodes.empty()) << c.name;
      LoadPage("http://a.test/");
      LoadPage("http://b.test/");
      EXPECT_EQ(script->savedCodes, (std::vector<int32_t>{0, 0})) << c.name;
      EXPECT_EQ(HandOffValue("Result"), 0u) << c.name;
    } else {
      // The open step is saved once with the script error and nothing after it runs.
      EXPECT_EQ(script->savedCodes, (std::vector<int32_t>{88888})) << c.name;
      EXPECT_TRUE(browser->navigations.empty()) << c.name;
      EXPECT_EQ(HandOffValue("Result"), 88888u) << c.name;
      EXPECT_EQ(HandOffValue("Script Steps"), 1u) << c.name;
      EXPECT_FALSE(engine->scripted) << c.name;
    }
  }
}

TEST_F(ScriptExecutionTest, FailedPageEndsTheScriptUnlessErrorsAreIgnored) {
  const struct {
    int32_t pageResult;
    bool ignore;
    uint32_t scriptResult;
    bool continues;
  } cases[] = {{404, false, 404, false}, {404, true, 404, true}, {99999, false, 0, true}, {0, false, 0, true}};
  for (const auto& c : cases) {
    CreateScriptEngine();
    browser->navigations.clear();
    ASSERT_TRUE(Run(std::string(c.ignore ? "ignoreErrors\t1\n" : "") + "sleep\t1\nnavigate\thttp://b.test/\nsleep\t1"));
    // Reports the page as finished with the given code. In these cases, 404 ends the script and
    // becomes the Result unless errors are ignored, while 99999 and 0 leave the script result at 0
    // and the script continues.
    script->ExecuteScript(true, c.pageResult);
    EXPECT_EQ(browser->navigations.size(), c.continues ? 1u : 0u) << c.pageResult;
    if (c.continues) {
      EXPECT_EQ(script->scriptResult, static_cast<int32_t>(c.scriptResult)) << c.pageResult;
    } else {
      EXPECT_EQ(HandOffValue("Result"), c.scriptResult) << c.pageResult;
    }
  }
}

TEST_F(ScriptExecutionTest, SleepIsClampedAndResumesOnItsTimer) {
  const struct {
    const char* seconds;
    uint32_t intervalMs;
  } cases[] = {{"0", 1000}, {"1", 1000}, {"300", 60000}, {"-5", 1000}, {"abc", 1000}, {"12", 12000}};
  for (const auto& c : cases) {
    CreateScriptEngine();
    browser->navigations.clear();
    ASSERT_TRUE(Run(std::string("sleep\t") + c.seconds + "\nnavigate\thttp://a.test/"));
    // The navigate waits for the sleep timer; firing it stops the timer and lets the script go on.
    ASSERT_TRUE(loop.Running(kScriptSleepTimer)) << c.seconds;
    EXPECT_EQ(loop.timers[kScriptSleepTimer].intervalMs, c.intervalMs) << c.seconds;
    EXPECT_TRUE(browser->navigations.empty());
    loop.Fire(kScriptSleepTimer);
    EXPECT_FALSE(loop.Running(kScriptSleepTimer));
    EXPECT_EQ(browser->navigations.size(), 1u) << c.seconds;
  }
}

TEST_F(ScriptExecutionTest, StepSettingsReachTheMeasurement) {
  const struct {
    std::string command;
    int32_t activityTimeout;
    int32_t testTimeout;
  } cases[] = {{"setActivityTimeout\t45000", 30000, 240},
               {"setActivityTimeout\t29999", 29999, 240},
               {"setActivityTimeout\t0", 2000, 240},
               {"setTimeout\t30", 2000, 30}};
  for (const auto& c : cases) {
    CreateScriptEngine();
    ASSERT_TRUE(Run(c.command + "\nnavigate\thttp://a.test/"));
    EXPECT_EQ(engine->activityTimeout, c.activityTimeout) << c.command;
    EXPECT_EQ(engine->testTimeout, c.testTimeout) << c.command;
  }
}

TEST_F(ScriptExecutionTest, OneStepSettingsApplyToTheNextStepOnly) {
  ASSERT_TRUE(Run(
      "setDOMRequest\tcdn.test/app.js\tttfb\nsetEndRequest\t/end\nnavigate\thttp://a.test/\nnavigate\thttp://b.test/"));
  EXPECT_EQ(engine->domRequest, "cdn.test/app.js");
  EXPECT_EQ(engine->domRequestMode, RequestMoment::kFirstByte);
  EXPECT_EQ(engine->endRequest, "/end");
  engine->domRequest.clear();  // the request never arrives; let the page end
  LoadPage("http://a.test/");
  EXPECT_TRUE(engine->domRequest.empty());
  EXPECT_TRUE(engine->endRequest.empty());
}

TEST_F(ScriptExecutionTest, FvOnlyInARepeatViewDropsTheRemainingSteps) {
  // In a repeat view, fvOnly ends the script. Commands before it have already run, but no step is
  // measured or counted.
  WriteConfiguration("Cached", 1);
  ASSERT_TRUE(Run("addCustomRule\tbefore=t\tp\nfvOnly\nnavigate\thttp://a.test/"));
  EXPECT_TRUE(browser->navigations.empty());
  EXPECT_EQ(engine->customRules.size(), 1u);
  EXPECT_EQ(HandOffValue("Script Steps"), 0u);
  EXPECT_FALSE(engine->scripted);

  WriteConfiguration("Cached", 0);
  ASSERT_TRUE(Run("fvOnly\nnavigate\thttp://a.test/"));
  EXPECT_EQ(browser->navigations.size(), 1u);
}

TEST_F(ScriptExecutionTest, SameEventNameTwiceFailsTheSecondStepAtOnce) {
  // Reusing a step name logs that the step is not measured, sends no second navigate, and ends the
  // script with 88888.
  ASSERT_TRUE(Run("setEventName\thome\nnavigate\thttp://a.test/\nsetEventName\thome\nnavigate\thttp://b.test/"));
  LoadPage("http://a.test/");
  EXPECT_TRUE(LogHas("Script step 'home' not measured"));
  EXPECT_EQ(browser->navigations, (std::vector<std::string>{"http://a.test/"}));
  EXPECT_EQ(HandOffValue("Result"), 88888u);
  EXPECT_FALSE(engine->scripted);
}

TEST_F(ScriptExecutionTest, RefusedNavigationDiscardsTheStepAndLaterStepsAreStillMeasured) {
  // A thread id that does not match makes the engine refuse to navigate. With errors ignored, the
  // step is dropped rather than left open, and the script continues to its sleep.
  engine->browsers.front().threadId += 1;  // the browser belongs to another thread
  ASSERT_TRUE(Run("ignoreErrors\t1\nnavigate\thttp://a.test/\nsleep\t1\nnavigate\thttp://b.test/"));
  EXPECT_FALSE(engine->active);
  EXPECT_TRUE(browser->navigations.empty());
  engine->browsers.front().threadId -= 1;
  loop.Fire(kScriptSleepTimer);
  EXPECT_TRUE(engine->active);
  EXPECT_EQ(browser->navigations, (std::vector<std::string>{"http://b.test/"}));
  LoadPage("http://b.test/");
  EXPECT_EQ(script->savedNames, (std::vector<std::string>{"Script Event_Step2"}));
  // The refused step still counts, so two steps are reported although only Step2 is saved.
  EXPECT_EQ(HandOffValue("Script Steps"), 2u);
}

TEST_F(ScriptExecutionTest, WaitForJSDoneHoldsThePageUntilThePageSaysSo) {
  // The page load alone does not end the step. Only the script-done binding lets the next page
  // check save it, and any other binding is ignored.
  ASSERT_TRUE(Run("waitForJSDone\nnavigate\thttp://a.test/"));
  LoadPage("http://a.test/");
  EXPECT_TRUE(script->savedNames.empty());
  engine->OnPageBinding("someOtherBinding");
  Advance(100);
  loop.Fire(kPageCheckTimer);
  EXPECT_TRUE(script->savedNames.empty());
  engine->OnPageBinding(browser::kScriptDoneBinding);
  Advance(100);
  loop.Fire(kPageCheckTimer);
  EXPECT_EQ(script->savedNames.size(), 1u);
}

TEST_F(ScriptExecutionTest, ControllerRunExitsAtTheEnd) {
  // When the engine is set to exit at the end, finishing the script quits the browser, closes the
  // top window and makes the engine unavailable.
  engine->exitWhenDone = true;
  ASSERT_TRUE(Run("navigate\thttp://a.test/"));
  LoadPage("http://a.test/");
  EXPECT_EQ(browser->quits, 1);
  EXPECT_EQ(windows.closed, (std::vector<browser::WindowHandle>{engine->topWindow}));
  EXPECT_FALSE(engine->available);
}

}  // namespace
}  // namespace script_test

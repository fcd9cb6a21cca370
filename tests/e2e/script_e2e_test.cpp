// Text scripts handed over by a controller, run by the real program in the real browser
// against the test site: named steps, cache expiry in a repeat view, the page's own
// script-done signal and cookies set by the script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "e2e_harness.h"
#include "platform/registry.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::kConfigurationKey;
using e2e_test::Record;
using loadprobe::test_site::LogEntry;
using loadprobe::test_site::TestSite;

std::string HeaderOf(const LogEntry& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

class ScriptTest : public e2e_test::LoadprobeTest {
 protected:
  ScriptTest() : LoadprobeTest("loadprobe-script-e2e") {}

  // Runs one test the way a controller hands it over: a URL or a script's text, each run
  // with its own result base name. Returns the program's exit status.
  int Run(const std::string& urlOrScript, uint32_t cached = 0, std::optional<std::string> eventName = std::nullopt) {
    ++runs;
    std::string url = urlOrScript;
    if (urlOrScript.find("://") == std::string::npos || urlOrScript.find('\n') != std::string::npos) {
      const fs::path script = root / ("script" + std::to_string(runs) + ".txt");
      std::ofstream(script, std::ios::binary) << urlOrScript;
      url = "script://" + script.string();
    }
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteDword("Include Object Data", 1);
    if (eventName) {
      configuration.WriteString("EventName", *eventName);
    } else {
      configuration.DeleteValue("EventName");
    }
    HandOff().DeleteValue("Script Steps");
    WriteHandOff(url, cached, 60);
    return WaitExit(Start(), std::chrono::seconds(120));
  }

  fs::path ResultBase() const override { return root / "results" / (std::to_string(runs) + "_"); }

  // The site's requests logged after the given count, for paths starting with `prefix`.
  static std::vector<LogEntry> RequestsSince(const TestSite& site, size_t seen, const std::string& prefix) {
    std::vector<LogEntry> found;
    const auto all = site.Requests();
    for (size_t i = seen; i < all.size(); ++i) {
      if (all[i].path.starts_with(prefix)) found.push_back(all[i]);
    }
    return found;
  }

  int runs = 0;
};

TEST_F(ScriptTest, TwoNavigationsAreTwoNamedSteps) {
  TestSite site;
  const std::string first = site.HttpUrl("/page?images=1&title=first");
  const std::string second = site.HttpUrl("/page?images=2&title=second");
  ASSERT_EQ(Run("navigate\t" + first + "\n// the second page\nnavigate\t" + second + "\n", 0, "Portal"), 0);
  EXPECT_EQ(HandOffValue("Result"), 0u);
  EXPECT_EQ(HandOffValue("Script Steps"), 2u);

  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].at("Event Name"), "Portal_Step1");
  EXPECT_EQ(pages[1].at("Event Name"), "Portal_Step2");
  EXPECT_EQ(pages[0].at("URL"), first) << "a script's results show its first navigated URL";
  for (const auto& page : pages) EXPECT_EQ(page.at("Error Code"), "0");

  // Each step has the requests of its own page, its document first.
  std::map<std::string, std::vector<std::string>> objectsByEvent;
  for (const auto& request : Requests()) objectsByEvent[request.at("Event Name")].push_back(request.at("URL"));
  ASSERT_EQ(objectsByEvent.size(), 2u);
  const auto& firstObjects = objectsByEvent["Portal_Step1"];
  const auto& secondObjects = objectsByEvent["Portal_Step2"];
  ASSERT_FALSE(firstObjects.empty());
  ASSERT_FALSE(secondObjects.empty());
  EXPECT_EQ(firstObjects.front(), "/page?images=1&title=first");
  EXPECT_EQ(secondObjects.front(), "/page?images=2&title=second");
  EXPECT_EQ(pages[0].at("Requests"), std::to_string(firstObjects.size()));
  EXPECT_EQ(pages[1].at("Requests"), std::to_string(secondObjects.size()));
}

TEST_F(ScriptTest, ExpiredCacheEntriesComeBackAsRevalidationsAndDeletedOnesAsDownloads) {
  TestSite site;
  const std::string page = site.HttpUrl("/page?images=2&scripts=1&cache=3600");
  const std::string resources = "/cache/3600/";
  ASSERT_EQ(Run(page, 0), 0);
  ASSERT_EQ(HandOffValue("Result"), 0u);
  EXPECT_TRUE(fs::exists(root / "profile" / "loadprobe-cache-index.txt"));
  const auto statusesOf = [&](const std::vector<Record>& requests) {
    std::vector<std::string> statuses;
    for (const auto& request : requests) {
      if (request.at("URL").starts_with(resources)) statuses.push_back(request.at("Response Code"));
    }
    return statuses;
  };
  ASSERT_EQ(statusesOf(Requests()).size(), 3u);

  // A plain repeat view takes them from the cache: the site sees none of them.
  size_t seen = site.Requests().size();
  ASSERT_EQ(Run(page, 1), 0);
  EXPECT_TRUE(RequestsSince(site, seen, resources).empty());
  EXPECT_EQ(statusesOf(Requests()), std::vector<std::string>(3, "200"));

  // Expired: each comes back as a conditional request answered 304.
  seen = site.Requests().size();
  ASSERT_EQ(Run("expireCache\t0\nnavigate\t" + page + "\n", 1), 0);
  EXPECT_EQ(HandOffValue("Result"), 0u);
  auto revalidations = RequestsSince(site, seen, resources);
  ASSERT_EQ(revalidations.size(), 3u);
  for (const auto& request : revalidations) EXPECT_FALSE(HeaderOf(request, "If-None-Match").empty()) << request.path;
  EXPECT_EQ(statusesOf(Requests()), std::vector<std::string>(3, "304"));

  // Revalidated entries are fresh again; entries expiring within the configured seconds
  // are deleted before the view and downloaded whole.
  seen = site.Requests().size();
  ASSERT_EQ(Run(page, 1), 0);
  EXPECT_TRUE(RequestsSince(site, seen, resources).empty());
  platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey)
      ->WriteDword("clearShortTermCacheSecs", 7200);
  seen = site.Requests().size();
  ASSERT_EQ(Run("navigate\t" + page + "\n", 1), 0);
  auto downloads = RequestsSince(site, seen, resources);
  ASSERT_EQ(downloads.size(), 3u);
  for (const auto& request : downloads) EXPECT_TRUE(HeaderOf(request, "If-None-Match").empty()) << request.path;
  EXPECT_EQ(statusesOf(Requests()), std::vector<std::string>(3, "200"));
}

TEST_F(ScriptTest, WaitForJSDoneKeepsTheStepOpenUntilThePageSaysSo) {
  TestSite site;
  constexpr int kDoneAfterMs = 3000;
  constexpr int kStepTimeoutSeconds = 40;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run("setTimeout\t" + std::to_string(kStepTimeoutSeconds) + "\nwaitForJSDone\nnavigate\t" +
                site.HttpUrl("/script-done/" + std::to_string(kDoneAfterMs)) + "\n"),
            0);
  // Ended by the page's call, not by the step's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kStepTimeoutSeconds - 10));
  EXPECT_EQ(HandOffValue("Result"), 0u);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].at("Error Code"), "0");
  // The late request belongs to the step, which ended only after it.
  bool late = false;
  for (const auto& request : Requests()) late = late || request.at("URL") == "/file/late.txt";
  EXPECT_TRUE(late);
  EXPECT_GE(std::stoi(pages[0].at("Activity Time(ms)")), kDoneAfterMs);
}

TEST_F(ScriptTest, NetworkCommandsOfAStepReachTheRequestsOfItsNavigation) {
  TestSite site;
  ASSERT_EQ(
      Run("setHeader\tX-Probe: step-one\nblock\t/png/\nnavigate\t" + site.HttpUrl("/page?images=3&scripts=1") + "\n"),
      0);
  EXPECT_EQ(HandOffValue("Result"), 0u);
  const auto pages = RequestsSince(site, 0, "/page");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(HeaderOf(pages[0], "X-Probe"), "step-one");
  EXPECT_TRUE(RequestsSince(site, 0, "/png/").empty()) << "blocked";
  EXPECT_EQ(RequestsSince(site, 0, "/bytes/").size(), 1u) << "the script is not blocked";
}

TEST_F(ScriptTest, SetCookieReachesTheServer) {
  TestSite site;
  const std::string url = site.HttpUrl("/cookie/get");
  ASSERT_EQ(Run("setCookie\t" + site.HttpUrl("/") + "\tflavour=ginger; Path=/\nnavigate\t" + url + "\n"), 0);
  EXPECT_EQ(HandOffValue("Result"), 0u);
  const auto requests = RequestsSince(site, 0, "/cookie/get");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HeaderOf(requests[0], "Cookie"), "flavour=ginger");

  // A text that is no cookie fails the step: the script ends with a script error.
  ASSERT_EQ(Run("setCookie\t" + site.HttpUrl("/") + "\tno cookie here\nnavigate\t" + url + "\n"), 0);
  EXPECT_EQ(HandOffValue("Result"), 88888u);
  EXPECT_EQ(RequestsSince(site, 0, "/cookie/get").size(), 1u);
}

}  // namespace

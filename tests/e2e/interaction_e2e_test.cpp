// Scripts that act on pages as a user would, handed over by a controller and run by the
// real program in the real browser against the test site: a login form, a disabled button,
// key, mouse and page events, a file upload, the DOM element wait in a frame of another
// origin, and XML scripts.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::TestSite;
using Json = nlohmann::json;

// Fixture for the interaction tests. Each test hands a script or URL to the program and then reads
// back the site's log and requests and the program's records. RunScript also stores the run's
// duration in elapsed.
class InteractionTest : public e2e_test::LoadprobeTest {
 protected:
  InteractionTest() : LoadprobeTest("loadprobe-interaction-e2e") {}

  // Hands the script's text over (a text script, or an XML one) and waits for the program.
  int RunScript(const std::string& text, bool xml = false, uint32_t timeoutSeconds = 60,
                std::chrono::seconds bound = std::chrono::seconds(150)) {
    // The script is written to script.xml or script.txt under root, so a second RunScript in the
    // same test replaces the first file.
    const fs::path script = root / (xml ? "script.xml" : "script.txt");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the program starts below.
    std::ofstream(script, std::ios::binary) << text;
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteDword("Include Object Data", 1);
    // The event name Portal is the prefix of every step name the tests expect, such as
    // Portal_Step1 and Portal_Login.
    configuration.WriteString("EventName", "Portal");
    WriteHandOff((xml ? "scriptXML://" : "script://") + script.string(), 0, timeoutSeconds);
    const auto started = std::chrono::steady_clock::now();
    const int status = WaitExit(Start(), bound);
    // elapsed covers both the start and the wait. Tests use it as a bound, for example at least 30
    // s for a chooser that never opens and under 60 s for the XML script.
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    return status;
  }

  // The site's "posted" log entries.
  static std::vector<Json> Posted(const TestSite& site) {
    std::vector<Json> posted;
    for (const auto& entry : site.ReadLog()) {
      // Each posted entry's line must be JSON: Json::parse throws on anything else, and the test
      // fails.
      if (entry.type == "posted") posted.push_back(Json::parse(entry.line));
    }
    return posted;
  }

  // The query of each report the events page made, by event type.
  static std::map<std::string, std::string> EventReports(const TestSite& site) {
    std::map<std::string, std::string> reports;
    for (const auto& request : site.Requests()) {
      const size_t at = request.target.find("/status/204?event=");
      // Only requests whose target contains /status/204?event= count as reports; every other
      // request is skipped.
      if (at == std::string::npos) continue;
      // query starts just after the question mark, so the target
      // /status/204?event=click&target=pad gives event=click&target=pad.
      const std::string query = request.target.substr(at + strlen("/status/204?"));
      // The key is the text between event= and the first '&'. In the example, find('&') is 11, so
      // the length is 11-6=5 and the key is click. If there is no '&', the length wraps to a huge
      // value and substr takes the rest. A later report of the same type overwrites an earlier
      // one.
      reports[query.substr(strlen("event="), query.find('&') - strlen("event="))] = query;
    }
    return reports;
  }

  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& page : Pages()) names.push_back(page.at("Event Name"));
    return names;
  }

  // Stays zero in tests that start the program themselves rather than through RunScript.
  std::chrono::seconds elapsed{0};
};

TEST_F(InteractionTest, ALoginFormIsPostedAndThePageAfterItIsAStepOfItsOwn) {
  TestSite site;
  ASSERT_EQ(RunScript("navigate\t" + site.HttpUrl("/login") +
                      "\n"
                      "setEventName\tLogin\n"
                      "setValue\tuser\talice\n"
                      "setValue\tid=password\ts3cret&x\n"
                      "setValue\ttextarea:name=note\ttwo words\n"
                      "selectValue\tchoice\tb\n"
                      "submitForm\tlogin\n"),
            0);
  EXPECT_EQ(Result(), 0u);
  const auto posted = Posted(site);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].value("target", ""), "/login/post");
  // The fields arrive in form order, with the '&' in the password sent as %26 and the space in the
  // note as +.
  EXPECT_EQ(posted[0].value("body", ""), "user=alice&password=s3cret%26x&note=two+words&choice=b");

  // The first step is the navigation; setEventName names the step that submitForm then makes.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"Portal_Step1", "Portal_Login"}));
  std::vector<std::string> loginRequests;
  for (const auto& request : Requests()) {
    if (request.at("Event Name") == "Portal_Login")
      loginRequests.push_back(request.at("Action") + " " + request.at("URL"));
  }
  ASSERT_FALSE(loginRequests.empty());
  EXPECT_EQ(loginRequests.front(), "POST /login/post");
  EXPECT_NE(std::find(loginRequests.begin(), loginRequests.end(), "GET /png/16x16/welcome.png"), loginRequests.end());
  // at(1) is the Portal_Login page, and its Requests count must equal the requests gathered above
  // for that step.
  EXPECT_EQ(Pages().at(1).at("Requests"), std::to_string(loginRequests.size()));
}

TEST_F(InteractionTest, ADisabledButtonFailsItsStepWhichIsDiscarded) {
  TestSite site;
  ASSERT_EQ(RunScript("navigate\t" + site.HttpUrl("/login") + "\nclick\toff\nnavigate\t" + site.HttpUrl("/")), 0);
  EXPECT_EQ(Result(), 88888u);
  EXPECT_EQ(LogCount("[Veltrane] - Element is disabled"), 1u);
  // No clicked=off request reached the site, so the click on the disabled element was never
  // dispatched.
  EXPECT_EQ(e2e_test::SiteRequestsFor(site, "clicked=off"), 0u);
  // The login page only: the click's step is gone and nothing after it ran.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"Portal_Step1"}));
}

TEST_F(InteractionTest, PageHandlersSeeTheKeysMouseAndEventsSentToThem) {
  TestSite site;
  ASSERT_EQ(RunScript("navigate\t" + site.HttpUrl("/events") +
                      "\n"
                      "sendKeyPress\tdefault\tCTRL+SHIFT+S\n"
                      "sendKeyDown\tfield\t+\n"
                      "sendClick\tpad\n"
                      "sendMouseUp\tpad\n"
                      "exec\tnew Image().src = '/status/204?global=' + pageGlobal;\n"
                      "sendCommand\tpad\tonpingme\n"
                      // The reports reach the site; the step ends with a page of its own.
                      "sleep\t1\n"
                      "navigate\t" +
                      site.HttpUrl("/file/onward.html") +
                      "\n"
                      // No key: nothing is fired and the script fails.
                      "sendKeyUp\tfield\tCTRL\n"),
            0);
  EXPECT_EQ(Result(), 88888u);
  auto reports = EventReports(site);
  // Key events report empty x and y and the ctrl, alt and shift flags of the keys sent, while
  // mouse events report x=100, y=100 and which=1.
  EXPECT_EQ(reports["keypress"], "event=keypress&target=field&code=83&which=83&ctrl=1&alt=0&shift=1&x=&y=");
  EXPECT_EQ(reports["keydown"], "event=keydown&target=field&code=43&which=43&ctrl=0&alt=0&shift=0&x=&y=");
  EXPECT_EQ(reports["click"], "event=click&target=pad&code=0&which=1&ctrl=0&alt=0&shift=0&x=100&y=100");
  EXPECT_EQ(reports["mouseup"], "event=mouseup&target=pad&code=0&which=1&ctrl=0&alt=0&shift=0&x=100&y=100");
  EXPECT_EQ(reports["pingme"], "event=pingme&target=pad&code=0&which=0&ctrl=0&alt=0&shift=0&x=&y=");
  // sendKeyUp with CTRL alone fires nothing, which is also why the result above is the failing
  // one.
  EXPECT_EQ(reports.count("keyup"), 0u);
  // The code ran in the page's own world, where its globals are.
  EXPECT_EQ(e2e_test::SiteRequestsFor(site, "global=global7316"), 1u);
  // The page, and the events' step with the page it went on to.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"Portal_Step1", "Portal_Step2"}));
}

TEST_F(InteractionTest, AFileChosenForAnUploadReachesTheSiteByteForByte) {
  TestSite site;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // All 256 byte values plus CRLF and a boundary-like line make sure the multipart upload alters
  // no byte.
  bytes += "\r\n--boundary-like line\r\n";
  std::ofstream(root / "upload.bin", std::ios::binary) << bytes;
  ASSERT_EQ(RunScript("navigate\t" + site.HttpUrl("/upload") + "\nfileDialog\tfile\tupload.bin\nsubmitForm\tupform\n"),
            0);
  EXPECT_EQ(Result(), 0u);
  const auto posted = Posted(site);
  ASSERT_EQ(posted.size(), 1u);
  // value() with empty-object defaults turns a missing files or upload entry into a failed
  // filename check rather than an exception.
  const Json file = posted[0].value("files", Json::object()).value("upload", Json::object());
  EXPECT_EQ(file.value("filename", ""), "upload.bin");
  std::string hex;
  for (unsigned char c : bytes) {
    static const char kDigits[] = "0123456789abcdef";
    // Two lowercase hex digits per byte, high nibble first: byte 0x1f gives "1f".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  EXPECT_EQ(file.value("hex", ""), hex);
}

TEST_F(InteractionTest, AFileDialogWhoseChooserNeverOpensFailsWithinItsLimit) {
  TestSite site;
  std::ofstream(root / "upload.bin", std::ios::binary) << "bytes";
  // The 90 s test limit leaves room for the chooser wait to fail on its own first.
  ASSERT_EQ(RunScript("navigate\t" + site.HttpUrl("/upload") + "\nfileDialog\tnochooser\tupload.bin\n", false, 90), 0);
  EXPECT_EQ(Result(), 88888u);
  EXPECT_EQ(LogCount("No file chooser took"), 1u);
  EXPECT_GE(elapsed.count(), 30);
  EXPECT_TRUE(Posted(site).empty());
}

TEST_F(InteractionTest, TheDomElementWaitFindsAnElementInAFrameOfAnotherOrigin) {
  TestSite site;
  TestSite::Options options;
  options.address = "127.0.0.2";
  TestSite otherSite(options);
  Configuration().WriteString("DOM Element ID", "span:class=remote");
  std::string otherOrigin = otherSite.HttpUrl("/", "127.0.0.2");
  // Drops the last character of HttpUrl("/"), its path slash, leaving only the other site's
  // scheme, host and port as the origin.
  otherOrigin.pop_back();
  WriteHandOff(site.HttpUrl("/frames?other=" + otherOrigin), 0, 60);
  // This test hands over a plain URL itself instead of calling RunScript, so elapsed stays zero
  // here.
  ASSERT_EQ(WaitExit(Start(), std::chrono::seconds(120)), 0);
  EXPECT_EQ(Result(), 0u);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  // A positive time shows that the element in the other origin's frame was found.
  EXPECT_GT(e2e_test::Number(pages[0], "Time to DOM Element (ms)"), 0);
}

TEST_F(InteractionTest, AnXmlScriptMeasuresEachPageAsAStepAndThenEnds) {
  TestSite site;
  // Save Everything is what makes the report and status files checked below get written.
  Configuration().WriteDword("Save Everything", 1);
  ASSERT_EQ(RunScript("<?xml version=\"1.0\"?>\n<script>\n"
                      "  <start url=\"" +
                          site.HttpUrl("/search") +
                          "\"/>\n"
                          "  <page name=\"search\" timeout=\"30\">\n"
                          "    <field operator=\"keydown\" tagname=\"input\" id=\"q\" value=\"blue shoes\"/>\n"
                          "    <link operator=\"Click\" tagname=\"a\" innerText=\"Search now\"/>\n"
                          "  </page>\n"
                          "  <page name=\"results\"/>\n</script>\n",
                      true),
            0);
  EXPECT_EQ(Result(), 0u);
  // The keydown field typed the query into q, the link click then submitted it, and the space
  // arrives as %20.
  EXPECT_EQ(e2e_test::SiteRequestsFor(site, "/search/results?q=blue%20shoes"), 1u);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"Portal_Step1", "Portal_Step2"}));
  // The second step's files carry its number.
  EXPECT_TRUE(fs::exists(ResultBase().string() + "_report.txt"));
  EXPECT_TRUE(fs::exists(ResultBase().string() + "_report_2.txt"));
  EXPECT_TRUE(fs::exists(ResultBase().string() + "_2_status.txt"));
  // Under 60 s, so the run ended after the last page rather than waiting for the test timeout.
  EXPECT_LT(elapsed.count(), 60);
}

TEST_F(InteractionTest, AnXmlScriptThatIsNoXmlEndsTheTestAtOnce) {
  // Text that is not XML is handed over as an XML script. The 40 s bound means it must end long
  // before the 60 s timeout, with no page measured.
  ASSERT_EQ(RunScript("navigate\thttp://127.0.0.1:1/\n", true, 60, std::chrono::seconds(40)), 0);
  EXPECT_EQ(Result(), 88888u);
  EXPECT_TRUE(Pages().empty());
}

}  // namespace

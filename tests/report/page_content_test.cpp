// The page content files: what each holds, byte for byte, and when each is written.
#include "report/page_content.h"

#include <sys/stat.h>

#include <chrono>

#include "report/page_scripts.h"
#include "tests/report/reporting_harness.h"
#include "tests/report/zip_entries.h"

namespace report_test {
namespace {

namespace fs = std::filesystem;

// A browser request as the page's statistics leave it, with the fields the content
// files read.
struct Response {
  // statusSeen and activitySeen default to true; clearing either keeps the request out of the body
  // archive's numbering.
  const char* object;
  int32_t status = 200;
  const char* contentType = "text/html";
  const char* body = "";
  bool statusSeen = true;
  bool activitySeen = true;
};

// Builds owned requests on one host from the table, setting bodyLength from the body so that the
// two agree.
std::vector<std::unique_ptr<CWinInetRequest>> MakeRequests(const std::vector<Response>& responses) {
  std::vector<std::unique_ptr<CWinInetRequest>> requests;
  for (const Response& response : responses) {
    auto request = std::make_unique<CWinInetRequest>(1);
    request->host = "www.example.test";
    request->object = response.object;
    request->status = response.status;
    request->contentType = response.contentType;
    request->body = response.body;
    request->bodyLength = static_cast<uint32_t>(request->body.size());
    request->statusSeen = response.statusSeen;
    request->activitySeen = response.activitySeen;
    requests.push_back(std::move(request));
  }
  return requests;
}

// Borrowed pointers for the report functions; the owning vector must outlive them.
std::vector<CWinInetRequest*> Pointers(const std::vector<std::unique_ptr<CWinInetRequest>>& requests) {
  std::vector<CWinInetRequest*> pointers;
  for (const auto& request : requests) pointers.push_back(request.get());
  return pointers;
}

TEST(BodyArchiveEntries, NumbersEveryAnsweredRequestAndKeepsTextBodies) {
  // Numbering skips the two requests with a flag cleared, so the rest run 1 /, 2 /a.png, 3 /a.js,
  // 4 /missing.css, 5 /empty.css, 6 /data. Entries go only to successful responses with a
  // non-empty text-like body, the type compared without case, so entries 1, 3 and 6 remain.
  const std::vector<Response> page = {
      {"/", 200, "text/html; charset=utf-8", "<html>"},
      {"/never-sent.js", 200, "application/javascript", "lost", true, false},  // no activity: not numbered
      {"/a.png", 200, "image/png", "\x89PNG"},
      {"/a.js", 200, "Application/JavaScript", "var a;"},
      {"/cached.js", 200, "text/javascript", "var c;", false},  // no status: not numbered
      {"/missing.css", 404, "text/html", "not found"},
      {"/empty.css", 200, "text/css", ""},
      {"/data", 200, "application/json", "{}"},
  };
  struct Case {
    const char* name;
    std::vector<Response> responses;
    bool firstOnly;
    std::vector<std::string> entries;
  };
  // With firstOnly only the earliest entry is returned, whatever its number: where the PNG takes
  // 1, the first text body is 2. A 302 body is not kept either.
  const Case cases[] = {
      {"a gap marks each request without a text body",
       page,
       false,
       {"001-response.txt", "003-response.txt", "006-response.txt"}},
      {"htmlbody keeps the first entry alone", page, true, {"001-response.txt"}},
      {"the first entry need not be the first request",
       {{"/a.png", 200, "image/png", "\x89PNG"},
        {"/b.txt", 200, "text/plain", "b"},
        {"/c.txt", 200, "text/plain", "c"}},
       true,
       {"002-response.txt"}},
      {"no text body, no entry",
       {{"/a.png", 200, "image/png", "\x89PNG"}, {"/", 302, "text/html", "moved"}},
       false,
       {}},
  };
  for (const Case& c : cases) {
    const auto requests = MakeRequests(c.responses);
    std::vector<std::string> names;
    for (const auto& entry : report::BodyArchiveEntries(Pointers(requests), c.firstOnly)) names.push_back(entry.name);
    EXPECT_EQ(names, c.entries) << c.name;
  }
}

class ContentFilesTest : public ReportingTest {
 protected:
  // Creates the content folder under the store directory on each call and returns a path inside
  // it; the file itself is not created.
  std::string Scratch(const std::string& name) {
    fs::create_directories(storeDir / "content");
    return (storeDir / "content" / name).string();
  }
};

TEST_F(ContentFilesTest, ArchiveHoldsTheBodiesDeflatedAndIsLeftOutWhenEmpty) {
  const std::string path = Scratch("t_bodies.zip");
  const std::string script(5000, 'x');
  // The page body holds a NUL byte, and the archive must keep all 11 bytes.
  const std::string page("<html>\0tail", 11);
  ASSERT_TRUE(report::WriteBodiesArchive(path, {{"001-response.txt", page}, {"004-response.txt", script}}));
  EXPECT_EQ(ReadZip(path),
            (std::vector<ZipEntry>{{"001-response.txt", Z_DEFLATED, page}, {"004-response.txt", Z_DEFLATED, script}}));
  // 5000 repeated bytes deflate to far under 1000, so the file size shows the entries are
  // compressed and not stored.
  EXPECT_LT(fs::file_size(path), 1000u) << "deflated";

  // An archive of an earlier page at the same name does not outlive a page without bodies.
  EXPECT_FALSE(report::WriteBodiesArchive(path, {}));
  EXPECT_FALSE(fs::exists(path));
}

TEST(LinksText, HttpLinksCutAtTheirFragmentOnceEachInFirstSeenOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> hrefs;
    std::string text;
  };
  const Case cases[] = {
      {"a fragment does not make another link",
       {"http://a.test/x#top", "http://a.test/x", "https://b.test/"},
       "http://a.test/x\r\nhttps://b.test/\r\n"},
      {"only http links",
       {"javascript:void(0)", "mailto:a@b.test", "ftp://c.test/", "HTTP://d.test/", "httpx"},
       "httpx\r\n"},
      {"case counts", {"http://a.test/X", "http://a.test/x"}, "http://a.test/X\r\nhttp://a.test/x\r\n"},
      {"none kept, no text", {"javascript:go()", "#top"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(report::FormatLinksText(c.hrefs), c.text) << c.name;
}

TEST(LinksText, HrefsComeFromEachDocumentsJsonArray) {
  // Non-string elements are skipped but empty strings are kept. Text that is not JSON, or JSON
  // that is not an array, gives no hrefs.
  EXPECT_EQ(report::HrefsFromJson(R"(["http://a.test/", 7, "", "http://b.test/"])"),
            (std::vector<std::string>{"http://a.test/", "", "http://b.test/"}));
  EXPECT_TRUE(report::HrefsFromJson("not json [").empty());
  EXPECT_TRUE(report::HrefsFromJson(R"({"href":"http://a.test/"})").empty());
}

TEST(CookiesText, EveryStoredCookieWithItsHostAndPath) {
  const std::vector<browser::StoredCookie> cookies = {
      {"session", "abc", "www.example.test", "/"},
      {"empty", "", "www.example.test", "/app"},
      {"wide", "1", ".example.test", "/"},
      {"", "nameless", "www.example.test", "/"},
      {"hostless", "2", "", ""},
  };
  // The header line comes first. A leading dot on the domain is dropped, an empty value is kept,
  // and cookies with no name or no host are left out.
  EXPECT_EQ(report::FormatCookiesText(cookies),
            "URL\tName\tValue\r\n"
            "www.example.test/\tsession\tabc\r\n"
            "www.example.test/app\tempty\t\r\n"
            "example.test/\twide\t1\r\n");
  // An empty cookie list still produces the header line.
  EXPECT_EQ(report::FormatCookiesText({}), "URL\tName\tValue\r\n");
}

TEST(NotFoundText, OneLinePerMissingRequestInUtf16) {
  const auto requests = MakeRequests({{"/a.png", 404}, {"/", 200}, {"/b.css", 404}, {"/c", 410}});
  // Only status 404 is listed, not 410. Each line is the page URL, a tab, then host and object
  // without a scheme.
  const std::string text = report::FormatNotFoundText("http://www.example.test/", Pointers(requests));
  EXPECT_EQ(text,
            "http://www.example.test/\twww.example.test/a.png\r\n"
            "http://www.example.test/\twww.example.test/b.css\r\n");
  // Each character becomes two bytes, low byte first, so five characters give ten bytes.
  EXPECT_EQ(report::Utf16LittleEndian("A\u00e9\u20ac\r\n"), std::string("A\0\xe9\0\xac\x20\r\0\n\0", 10));
  // Bytes that are not UTF-8 stay, as the Latin-1 characters they would be.
  EXPECT_EQ(report::Utf16LittleEndian("\xff"), std::string("\xff\0", 2));
}

TEST(TimelineText, TheProgramRecordByteForByte) {
  constexpr int64_t kCreated = 5'000'000'000;
  // Times are in ticks at 1e6 per millisecond: 1,234,567,891 ticks after creation is 1234.567891
  // ms, printed with four decimals as 1234.5679 for both start and end.
  EXPECT_EQ(report::TimelineProgramRecord(kCreated + 1'234'567'891, kCreated, 1e6),
            "{\"method\":\"Timeline.eventRecorded\",\"params\":{\"record\":{\"startTime\":1234.5679,\"data\":{},"
            "\"children\":[],\"endTime\":1234.5679,\"type\":\"Program\"}}}");
  // A start equal to the creation time prints as 0.0000.
  EXPECT_NE(report::TimelineProgramRecord(kCreated, kCreated, 1e6).value_or("").find("\"startTime\":0.0000,"),
            std::string::npos);
  EXPECT_EQ(report::TimelineProgramRecord(kCreated - 1, kCreated, 1e6), std::nullopt) << "a start before the engine";
  EXPECT_EQ(report::TimelineProgramRecord(kCreated + 1, kCreated, 0.0), std::nullopt) << "no clock rate";
  // Records are joined with commas inside one JSON array.
  EXPECT_EQ(report::FormatTimelineText({"{\"a\":1}", "{\"b\":2}"}), "[{\"a\":1},{\"b\":2}]");
}

TEST(UserTimings, EachMarkGetsItsTypeBeforeItsName) {
  struct Case {
    const char* name;
    std::string marks;
    std::string text;
  };
  // The type key goes before each top-level name only; a name inside a nested detail object or a
  // string value is left alone. An empty array, no text or broken JSON each give an empty string.
  const Case cases[] = {
      {"two marks",
       R"([{"name":"a","entryType":"mark","startTime":12.5,"duration":0},{"name":"b","entryType":"mark","startTime":40,"duration":0}])",
       R"([{"type":"mark","name":"a","entryType":"mark","startTime":12.5,"duration":0},{"type":"mark","name":"b","entryType":"mark","startTime":40,"duration":0}])"},
      {"a name inside a mark's detail stays as it is", R"([{"name":"a","detail":{"name":"inner"}}])",
       R"([{"type":"mark","name":"a","detail":{"name":"inner"}}])"},
      {"a quoted key inside a name is text", R"([{"name":"\"name\":"}])", R"([{"type":"mark","name":"\"name\":"}])"},
      {"no marks", "[]", ""},
      {"nothing from the page", "", ""},
      {"not JSON", "[{\"name\":", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(report::MarkEntriesWithType(c.marks), c.text) << c.name;
}

TEST(NavigationTimings, NumbersInRangeGoToTheirFields) {
  struct Case {
    const char* text;
    report::NavigationTimings timings;
  };
  // Each of the five comma-separated fields must be an integer from 0 to 3599999. Anything else
  // becomes 0, including decimals, text, empty fields, negative numbers and 3600000. Missing
  // fields stay 0, and a sixth field is ignored.
  const Case cases[] = {
      {"210,215,180,900,905", {210, 215, 180, 900, 905}},
      {"0,1,3599999,3600000,-4", {0, 1, 3599999, 0, 0}},
      {"12.5,abc,,7x,40", {0, 0, 0, 0, 40}},
      {"100,200", {100, 200, 0, 0, 0}},
      {"", {}},
      {"1,2,3,4,5,6", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(report::ParseNavigationTimings(c.text), c.timings) << c.text;
}

// The second group: written after every page, with or without a result base name.
TEST_F(ContentFilesTest, LinksHtmlCookiesAndNotFoundFilesFollowEveryPage) {
  // Runs the same page twice: once with a result base name, once with it cleared after the page
  // starts. Each round removes the results and drops the engine so the next round starts fresh.
  for (const bool withBase : {true, false}) {
    SCOPED_TRACE(withBase ? "with a result base" : "without a result base");
    const std::string folder = Scratch(withBase ? "with" : "without");
    fs::create_directories(folder);
    WriteConfigurationText("Links File", folder + "/links.txt");
    WriteConfigurationText("HTML File", folder + "/page");
    WriteConfigurationText("Cookies File", folder + "/jar");
    WriteConfigurationText("404 File", folder + "/missing.txt");
    WriteConfigurationText("URL", "http://www.example.test/");
    // The not-found file already holds UTF-16 text, and the new lines must be appended after it.
    ASSERT_TRUE(report::WriteNewFile(folder + "/missing.txt", std::string("o\0l\0d\0", 6)));
    // Links are gathered from both frames in order; only the first frame answers the rendered-HTML
    // script.
    browser->document->frames = {
        {{report::kLinksScript, R"js(["http://www.example.test/a#x","javascript:void(0)"])js"},
         {report::kRenderedHtmlScript, "<html><body>changed</body></html>"}},
        {{report::kLinksScript, R"(["http://www.example.test/a","http://127.0.0.2/frame"])"}},
    };
    browser->storedCookies = std::vector<browser::StoredCookie>{{"id", "", "www.example.test", "/"}};
    StartMeasuredPage();
    if (!withBase) engine->resultBase.clear();
    CWinInetRequest* page = AddTrackedRequest({.object = "/", .endMs = 50, .basePage = true});
    page->contentType = "text/html";
    // The downloaded body has a NUL at byte 23, and page_page.html keeps only what comes before
    // it.
    page->body = std::string("<html>downloaded</html>\0rest", 28);
    page->bodyLength = 28;
    AddTrackedRequest({.object = "/a.png", .status = 404, .startMs = 60, .endMs = 70});
    AddTrackedRequest({.object = "/b.png", .status = 404, .startMs = 60, .endMs = 70});
    CompleteDocumentAt(300);

    engine->SaveResults();

    // The first link loses its fragment, which makes the second frame's copy a duplicate that is
    // dropped; javascript: is not http.
    EXPECT_EQ(ReadFile(folder + "/links.txt"), "http://www.example.test/a\r\nhttp://127.0.0.2/frame\r\n");
    EXPECT_EQ(ReadFile(folder + "/page_page.html"), "<html>downloaded</html>");
    EXPECT_EQ(ReadFile(folder + "/page_dom.html"), "<html><body>changed</body></html>");
    EXPECT_EQ(ReadFile(folder + "/jar_cookies.txt"), "URL\tName\tValue\r\nwww.example.test/\tid\t\r\n");
    // The cookie file may be read and written only by its owner.
    EXPECT_EQ(fs::status(folder + "/jar_cookies.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(folder + "/missing.txt"),
              std::string("o\0l\0d\0", 6) +
                  report::Utf16LittleEndian("http://www.example.test/\twww.example.test/a.png\r\n"
                                            "http://www.example.test/\twww.example.test/b.png\r\n"));
    // Without a base the records have nowhere to go: that, not the 404s, is the result.
    EXPECT_EQ(HandOffValue("Result"), withBase ? 99999u : 99995u);
    // The page record file is written only when there is a base name.
    EXPECT_EQ(fs::exists(PagePath()), withBase);
    fs::remove_all(results);
    engine.reset();
  }
}

TEST_F(ContentFilesTest, APageWithoutMissingRequestsOrLinksLeavesThoseFilesAlone) {
  const std::string folder = Scratch("quiet");
  fs::create_directories(folder);
  WriteConfigurationText("Links File", folder + "/links.txt");
  WriteConfigurationText("404 File", folder + "/missing.txt");
  // The existing contents show that the file is left untouched when no request failed.
  ASSERT_TRUE(report::WriteNewFile(folder + "/missing.txt", "kept"));
  // The only link is javascript:, so no links file is created.
  browser->document->frames = {{{report::kLinksScript, R"js(["javascript:void(0)"])js"}}};
  StartMeasuredPage();
  AddTrackedRequest({.object = "/", .endMs = 50, .basePage = true});
  CompleteDocumentAt(300);

  engine->SaveResults();

  EXPECT_EQ(ReadFile(folder + "/missing.txt"), "kept");
  EXPECT_FALSE(fs::exists(folder + "/links.txt"));
}

// A not-found file that can never be opened is given up after a bounded wait, and the
// page's result still comes back.
TEST_F(ContentFilesTest, ANotFoundFileThatNeverOpensIsGivenUp) {
  // Scratch creates only the content folder, so this subfolder never exists and the file can never
  // be opened.
  const std::string path = Scratch("no-such-folder") + "/missing.txt";
  WriteConfigurationText("404 File", path);
  StartMeasuredPage();
  AddTrackedRequest({.object = "/", .endMs = 50, .basePage = true});
  AddTrackedRequest({.object = "/a.png", .status = 404, .startMs = 60, .endMs = 70});
  CompleteDocumentAt(300);

  const auto before = std::chrono::steady_clock::now();
  engine->SaveResults();

  // The sixty-second ceiling checks that SaveResults returns instead of waiting without end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_TRUE(LogHas("Not-found file '" + path + "' given up: 1 lines dropped")) << log;
  EXPECT_EQ(HandOffValue("Result"), 99999u);
}

// A page whose script never yields answers no read: it is asked once, not once per file.
TEST_F(ContentFilesTest, APageThatDoesNotAnswerIsReadOnce) {
  WriteConfiguration("Save Everything", 1);
  const std::string folder = Scratch("unanswered");
  WriteConfigurationText("Links File", folder + "_links.txt");
  WriteConfigurationText("HTML File", folder);
  // Every read of the page is delayed by 1.1 seconds, while Save Everything and the two file
  // settings ask for several reads.
  browser->document->readDelay = std::chrono::milliseconds(1100);
  StartMeasuredPage();
  AddTrackedRequest({.object = "/", .endMs = 50, .basePage = true});
  CompleteDocumentAt(300);

  engine->SaveResults();

  // After the first unanswered read no other read is attempted, yet the page record is still
  // written.
  EXPECT_EQ(browser->document->reads, 1);
  EXPECT_TRUE(LogHas("The page did not answer")) << log;
  EXPECT_EQ(HandOffValue("Result"), 0u);
  EXPECT_TRUE(fs::exists(PagePath()));
}

TEST_F(ContentFilesTest, SaveEverythingWritesBodiesTimelineAndMarks) {
  WriteConfiguration("Save Everything", 1);
  // Asks for the response bodies archive beside the result files.
  WriteConfiguration("bodies", 1);
  browser->document->frames = {
      {{report::kUserTimingsScript, R"([{"name":"hero","entryType":"mark","startTime":320,"duration":0}])"}}};
  StartMeasuredPage();
  CWinInetRequest* page = AddTrackedRequest({.object = "/", .startMs = 0, .endMs = 50, .basePage = true});
  page->contentType = "text/html";
  page->body = "<html></html>";
  page->bodyLength = 13;
  CompleteDocumentAt(300);
  // Engine times are scaled by 1e6 to milliseconds, as in the TimelineText test.
  const double startMs = static_cast<double>(engine->startTime - engine->engineCreatedTime) / 1e6;

  engine->SaveResults();

  // Only the base page has a body, so the archive holds one entry.
  EXPECT_EQ(ReadZip(base + "_bodies.zip"), (std::vector<ZipEntry>{{"001-response.txt", Z_DEFLATED, "<html></html>"}}));
  char expected[256];
  snprintf(expected, sizeof expected,
           "[{\"method\":\"Timeline.eventRecorded\",\"params\":{\"record\":{\"startTime\":%0.4lf,\"data\":{},"
           "\"children\":[],\"endTime\":%0.4lf,\"type\":\"Program\"}}}]",
           startMs, startMs);
  EXPECT_EQ(ReadFile(base + "_devtools.json"), expected);
  // The mark gets its type key before its name.
  EXPECT_EQ(ReadFile(base + "_timed_events.json"),
            R"([{"type":"mark","name":"hero","entryType":"mark","startTime":320,"duration":0}])");
}

TEST_F(ContentFilesTest, APageWithoutMarksHasNoUserTimingFile) {
  WriteConfiguration("Save Everything", 1);
  // An empty mark list yields no text, so no user timing file is written, while the timeline file
  // still is.
  browser->document->frames = {{{report::kUserTimingsScript, "[]"}}};
  StartMeasuredPage();
  AddTrackedRequest({.object = "/", .endMs = 50, .basePage = true});
  CompleteDocumentAt(300);

  engine->SaveResults();

  EXPECT_TRUE(fs::exists(base + "_devtools.json"));
  EXPECT_FALSE(fs::exists(base + "_timed_events.json"));
}

TEST_F(ContentFilesTest, ThePageRecordShowsTheElementCountAndNavigationTimings) {
  // Element counts add across frames, 41 + 9 = 50. Navigation timings come from the first frame,
  // whose 3600000 is out of range and is recorded as 0.
  browser->document->frames = {
      {{report::kElementCountScript, "41"}, {report::kNavigationTimingsScript, "210,215,180,900,3600000"}},
      {{report::kElementCountScript, "9"}},
  };
  StartMeasuredPage();
  AddTrackedRequest({.object = "/", .endMs = 50, .basePage = true});
  CompleteDocumentAt(300);

  engine->SaveResults();

  const std::vector<std::string> fields = LastRecord(ReadFile(PagePath()));
  // A page record has 102 fields, and the indices below follow that layout.
  ASSERT_EQ(fields.size(), 102u);
  EXPECT_EQ(fields[73], "50");   // DOM Elements
  EXPECT_EQ(fields[77], "900");  // Load Event Start
  EXPECT_EQ(fields[78], "0");    // Load Event End, out of range
  EXPECT_EQ(fields[79], "210");  // DOM Content Ready Start
  EXPECT_EQ(fields[80], "215");  // DOM Content Ready End
  EXPECT_EQ(fields[90], "180");  // First Paint
}

}  // namespace
}  // namespace report_test

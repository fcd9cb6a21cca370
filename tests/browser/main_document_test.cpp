// The main-document decision over a navigation's requestWillBeSent events.
#include "browser/main_document.h"

#include <gtest/gtest.h>

namespace {

using browser::Json;
using browser::MainDocument;
using Request = MainDocument::Request;

// Builds the params of a requestWillBeSent event; redirect = true adds the redirectResponse that
// makes Decide answer kRedirect.
Json Sent(const std::string& requestId, const std::string& loaderId, const std::string& type,
          const std::string& frameId, const std::string& url, bool redirect = false) {
  Json params = {{"requestId", requestId},
                 {"loaderId", loaderId},
                 {"type", type},
                 {"frameId", frameId},
                 {"request", {{"url", url}, {"method", "GET"}}}};
  if (redirect) params["redirectResponse"] = {{"status", 301}};
  return params;
}

// The cases run in order on one decision, so each sees the state the earlier ones left. The main
// request is a Document request in the main frame whose requestId equals its loaderId. Repeats and
// redirects of it keep their answer, a redirect with no earlier main request starts one, and an
// empty id never counts.
TEST(MainDocumentTest, OnlyTheMainFramesOwnDocumentRequestIsTheMainDocument) {
  struct Case {
    const char* what;
    Json params;
    Request decided;
  };
  const Case cases[] = {
      {"navigation", Sent("L1", "L1", "Document", "F1", "http://a.test/"), Request::kNewDocument},
      {"the same event again", Sent("L1", "L1", "Document", "F1", "http://a.test/"), Request::kNewDocument},
      {"its redirect", Sent("L1", "L1", "Document", "F1", "https://a.test/", true), Request::kRedirect},
      {"the redirect again", Sent("L1", "L1", "Document", "F1", "https://a.test/", true), Request::kRedirect},
      {"a sub-resource", Sent("7.2", "L1", "Script", "F1", "https://a.test/a.js"), Request::kOther},
      {"a sub-frame's document", Sent("L2", "L2", "Document", "F2", "https://b.test/"), Request::kOther},
      {"a document of another loader", Sent("7.3", "L1", "Document", "F1", "https://a.test/x"), Request::kOther},
      {"a redirect of no main request", Sent("L4", "L4", "Document", "F1", "https://a.test/y", true),
       Request::kNewDocument},
      {"no request id", Sent("", "", "Document", "F1", "https://a.test/z"), Request::kOther},
  };
  MainDocument decision;
  decision.SetMainFrame("F1", "about:blank");
  for (const Case& c : cases) EXPECT_EQ(decision.Decide(c.params), c.decided) << c.what;
  // L4 began the latest main request, so only its URL is kept; L1's is gone, and an empty id has
  // none.
  EXPECT_EQ(decision.MainRequestUrl("L4"), "https://a.test/y");
  EXPECT_FALSE(decision.MainRequestUrl("L1")) << "a later navigation replaced it";
  EXPECT_FALSE(decision.MainRequestUrl(""));
}

// Without SetMainFrame, the frame of the first main document (F9) becomes the main frame. A later
// document in F3 is then other, and L1 keeps its URL.
TEST(MainDocumentTest, TheFirstMainDocumentNamesTheMainFrameWhenTheTreeWasNotRead) {
  MainDocument decision;
  EXPECT_EQ(decision.Decide(Sent("L1", "L1", "Document", "F9", "http://a.test/")), Request::kNewDocument);
  EXPECT_EQ(decision.MainFrameId(), "F9");
  EXPECT_EQ(decision.Decide(Sent("L2", "L2", "Document", "F3", "http://b.test/")), Request::kOther);
  EXPECT_EQ(decision.MainRequestUrl("L1"), "http://a.test/");
}

}  // namespace

/*
 * Drives the page-speed engine with hand-built resources and checks its rule findings, scores,
 * savings, JSON output and byte formatting. Each test describes resources as ResourceSpec values.
 * Make turns a spec into a GET Resource. Analyse adds the resources to an Input, sets onload,
 * freezes it and runs the standard rules. Rule then picks one rule's result by name. An Input must
 * be frozen before ComputeResults accepts it, and nothing can be added after freezing.
 */
#include "pagespeed/pagespeed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/imaging.h"

namespace {

using pagespeed::Input;
using pagespeed::Resource;
using pagespeed::Results;

// Defaults describe a successful, empty response with no headers that starts at time 0.
struct ResourceSpec {
  std::string url;
  int status = 200;
  std::vector<Resource::Header> response = {};
  std::string body = "";
  std::vector<Resource::Header> request = {};
  int64_t startMs = 0;
};

std::unique_ptr<Resource> Make(const ResourceSpec& spec) {
  auto resource = std::make_unique<Resource>();
  resource->SetUrl(spec.url);
  resource->SetRequestMethod("GET");
  resource->SetResponseStatusCode(spec.status);
  resource->SetResponseBody(spec.body);
  resource->SetRequestStartTimeMillis(spec.startMs);
  for (const auto& [name, value] : spec.response) resource->AddResponseHeader(name, value);
  for (const auto& [name, value] : spec.request) resource->AddRequestHeader(name, value);
  return resource;
}

// Every spec must be accepted by AddResource, so specs passed here need distinct URLs that have a
// scheme. Onload defaults to 1000 ms, which splits resources into before and after onload by
// startMs.
Results Analyse(const std::vector<ResourceSpec>& specs, int64_t onloadMs = 1000) {
  Input input;
  for (const ResourceSpec& spec : specs) EXPECT_TRUE(input.AddResource(Make(spec))) << spec.url;
  input.SetOnloadTimeMillis(onloadMs);
  input.Freeze();
  Results results;
  EXPECT_TRUE(pagespeed::Engine(pagespeed::StandardRules()).ComputeResults(input, results));
  return results;
}

// Returns nullptr when the engine left the rule out of the results.
const pagespeed::RuleResult* Rule(const Results& results, std::string_view name) {
  for (const auto& rule : results.rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// Repeats one fixed paragraph until the text reaches at least size bytes, which gives a body that
// compresses well.
std::string Words(size_t size) {
  std::string text;
  while (text.size() < size) text += "<p>the same words again and again</p>\n";
  return text;
}

TEST(PageSpeed, VersionIsMajorDotMinor) {
  EXPECT_EQ(pagespeed::GetVersion().major, 1);
  EXPECT_EQ(pagespeed::GetVersion().minor, 0);
}

// Refusals covered: a duplicate URL, a URL without a scheme, a primary URL that is not among the
// resources, adding after Freeze, and computing on an Input that was never frozen.
TEST(PageSpeed, InputRefusesWhatItCannotTake) {
  Input input;
  EXPECT_TRUE(input.AddResource(Make({"http://a.example/"})));
  EXPECT_FALSE(input.AddResource(Make({"http://a.example/"})));  // the same URL again
  EXPECT_FALSE(input.AddResource(Make({"no-scheme/path"})));
  EXPECT_FALSE(input.SetPrimaryResourceUrl("http://b.example/"));
  EXPECT_TRUE(input.SetPrimaryResourceUrl("http://a.example/"));
  input.Freeze();
  EXPECT_FALSE(input.AddResource(Make({"http://c.example/"})));
  Results results;
  EXPECT_FALSE(pagespeed::Engine(pagespeed::StandardRules()).ComputeResults(Input(), results));  // not frozen
}

// Each case runs one resource alone through every rule and checks the named rule's finding count.
TEST(PageSpeed, RulesFindWhatAnEngineerWouldFlag) {
  struct Case {
    const char* rule;
    ResourceSpec resource;
    size_t findings;
  };
  const std::vector<Resource::Header> html = {{"Content-Type", "text/html; charset=utf-8"}};
  const std::vector<Resource::Header> css = {{"Content-Type", "text/css"}};
  const std::vector<Resource::Header> weekLong = {
      {"Content-Type", "image/png"}, {"Cache-Control", "max-age=604800"}, {"ETag", "\"a\""}};
  // Large uncompressed HTML is flagged, but gzip-encoded or short HTML is not. A week-long max-age
  // with an ETag passes the caching checks, while no cache headers, or an Expires only one hour
  // after Date, is flagged. A 301 and a 404 are flagged. A cookie on a stylesheet request is
  // flagged, but a cookie on the page request is not. A charset is accepted in either the header
  // or a meta tag.
  const Case cases[] = {
      {"EnableCompression", {"http://a.example/", 200, html, Words(4000)}, 1},
      {"EnableCompression",
       {"http://a.example/", 200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, Words(4000)},
       0},
      {"EnableCompression", {"http://a.example/", 200, html, "<p>short</p>"}, 0},
      {"LeverageBrowserCaching", {"http://a.example/a.css", 200, css}, 1},
      {"LeverageBrowserCaching", {"http://a.example/a.png", 200, weekLong}, 0},
      {"LeverageBrowserCaching",
       {"http://a.example/a.png",
        200,
        {{"Content-Type", "image/png"},
         {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
         {"Expires", "Mon, 01 Jan 2024 01:00:00 GMT"}}},
       1},
      {"SpecifyACacheValidator", {"http://a.example/a.css", 200, css}, 1},
      {"SpecifyACacheValidator", {"http://a.example/a.png", 200, weekLong}, 0},
      {"MinimizeRedirects", {"http://a.example/", 301, {{"Location", "https://a.example/"}}}, 1},
      {"AvoidBadRequests", {"http://a.example/gone.js", 404}, 1},
      {"AvoidBadRequests", {"http://a.example/", 200, html}, 0},
      {"ServeStaticContentFromACookielessDomain", {"http://a.example/a.css", 200, css, "", {{"Cookie", "id=1"}}}, 1},
      {"ServeStaticContentFromACookielessDomain", {"http://a.example/", 200, html, "", {{"Cookie", "id=1"}}}, 0},
      {"SpecifyCharsetEarly", {"http://a.example/", 200, {{"Content-Type", "text/html"}}, "<html>"}, 1},
      {"SpecifyCharsetEarly",
       {"http://a.example/", 200, {{"Content-Type", "text/html"}}, "<meta charset=\"utf-8\">"},
       0},
      {"SpecifyCharsetEarly", {"http://a.example/", 200, html, "<html>"}, 0},
  };
  for (const Case& c : cases) {
    const Results results = Analyse({c.resource});
    const pagespeed::RuleResult* rule = Rule(results, c.rule);
    ASSERT_NE(rule, nullptr) << c.rule;
    EXPECT_EQ(rule->findings.size(), c.findings) << c.rule << " " << c.resource.url;
    // The score must fall below 100 exactly when the rule has findings.
    EXPECT_EQ(rule->score<100, c.findings> 0) << c.rule << " " << c.resource.url;
  }
}

TEST(PageSpeed, CombiningCountsScriptsPerHostBeforeOnload) {
  const std::vector<Resource::Header> js = {{"Content-Type", "application/javascript"}};
  // a.example has 1.js and 2.js before onload at 1000 ms, and 3.js starts at 5000 ms, after
  // onload. b.example has only one script. Merging the two early a.example scripts saves one
  // request.
  const Results results = Analyse({{"http://a.example/1.js", 200, js, "", {}, 10},
                                   {"http://a.example/2.js", 200, js, "", {}, 20},
                                   {"http://a.example/3.js", 200, js, "", {}, 5000},  // after onload
                                   {"http://b.example/4.js", 200, js, "", {}, 30}});
  const pagespeed::RuleResult* combine = Rule(results, "CombineExternalJavaScript");
  ASSERT_NE(combine, nullptr);
  EXPECT_EQ(combine->savedRequests, 1);
  EXPECT_EQ(combine->findings.size(), 2u);
}

TEST(PageSpeed, ImageMetadataIsCountedAsSavings) {
  platform::Image image(8, 8, 24);
  std::vector<uint8_t> jpeg = platform::EncodeJpeg(image, 80);
  // The segment is inserted right after the JPEG's two-byte start marker. It carries no image
  // data, so its full 12 bytes count as savings.
  const std::string comment("\xFF\xFE\x00\x0Ahello!!!", 12);  // COM segment of 12 bytes
  jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
  const Results results = Analyse(
      {{"http://a.example/a.jpg", 200, {{"Content-Type", "image/jpeg"}}, std::string(jpeg.begin(), jpeg.end())}});
  const pagespeed::RuleResult* images = Rule(results, "OptimizeImages");
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->savedBytes, 12);
}

TEST(PageSpeed, RulesNeedingWhatTheInputLacksAreLeftOut) {
  pagespeed::RuleList rules = pagespeed::StandardRules();
  const size_t all = rules.size();
  // The capabilities passed include request headers and onload but no response bodies, so the
  // rules needing bodies are dropped.
  pagespeed::RemoveIncompatibleRules(rules, pagespeed::kRequestHeaders | pagespeed::kOnload);
  EXPECT_EQ(rules.size(), all - 2);  // compression and images need bodies
  Input input;
  input.AddResource(Make({"http://a.example/", 200, {{"Content-Type", "text/html"}}}));
  input.Freeze();  // no bodies, no onload
  Results results;
  // The same pruning happens inside ComputeResults when the Input itself lacks bodies and onload.
  // Rules that need neither, such as AvoidBadRequests, still run.
  ASSERT_TRUE(pagespeed::Engine(pagespeed::StandardRules()).ComputeResults(input, results));
  EXPECT_EQ(Rule(results, "EnableCompression"), nullptr);
  EXPECT_EQ(Rule(results, "CombineExternalCss"), nullptr);
  EXPECT_NE(Rule(results, "AvoidBadRequests"), nullptr);
}

TEST(PageSpeed, JsonHoldsVersionScoreAndRules) {
  Input input;
  // The 404 resource makes AvoidBadRequests report a URL that is not valid UTF-8.
  input.AddResource(Make({"http://a.example/\xFF", 404}));  // not UTF-8
  input.AddResource(Make({"http://a.example/", 200, {{"Content-Type", "text/html"}}, Words(3000)}));
  input.SetPrimaryResourceUrl("http://a.example/");
  input.SetOnloadState(pagespeed::OnloadState::kNotLoaded);
  input.Freeze();
  Results results;
  ASSERT_TRUE(pagespeed::Engine(pagespeed::StandardRules()).ComputeResults(input, results));
  const std::string text = pagespeed::ResultsToJson(results);
  // The JSON must be a single line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const nlohmann::json json = nlohmann::json::parse(text);
  EXPECT_EQ(json["version"], "1.0");
  EXPECT_EQ(json["primary_url"], "http://a.example/");
  EXPECT_EQ(json["onload"]["state"], "not_loaded");
  EXPECT_EQ(json["resources"], 2);
  EXPECT_LT(json["score"].get<int>(), 100);
  bool badRequestSeen = false;
  for (const auto& rule : json["rules"]) {
    if (rule["name"] == "AvoidBadRequests") {
      badRequestSeen = true;
      // The invalid byte must come out replaced by this byte sequence, so the text stays valid for
      // the parser.
      EXPECT_EQ(rule["urls"][0]["url"], "http://a.example/\xEF\xBF\xBD");
    }
  }
  EXPECT_TRUE(badRequestSeen);
}

TEST(PageSpeed, FormatsBytesForPeople) {
  // Sizes under 1024 stay in bytes. 1536 is 1.5 × 1024, giving 1.5KiB, and 3 << 20 is 3 × 1048576,
  // giving 3.0MiB, always with one decimal.
  EXPECT_EQ(pagespeed::FormatBytes(512), "512B");
  EXPECT_EQ(pagespeed::FormatBytes(1536), "1.5KiB");
  EXPECT_EQ(pagespeed::FormatBytes(3 << 20), "3.0MiB");
}

}  // namespace

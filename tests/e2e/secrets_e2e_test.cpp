// Credentials and cookies against the real browser: a page behind Basic authentication
// signed in through the URL, what the result set keeps of it and who may read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "e2e_harness.h"
#include "platform/files.h"
#include "test_site.h"

namespace {

namespace fs = std::filesystem;
using loadprobe::test_site::kBasicAuthPassword;
using loadprobe::test_site::kBasicAuthSession;
using loadprobe::test_site::kBasicAuthUser;
using loadprobe::test_site::TestSite;

// A file as it stands; empty when it cannot be read.
std::string ReadFile(const fs::path& path) { return platform::ReadWholeFile(path.string()).value_or(std::string()); }

// The process umask for as long as it lives; the program started meanwhile inherits it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

class SecretsTest : public e2e_test::LoadprobeTest {
 protected:
  SecretsTest() : LoadprobeTest("loadprobe-secrets") {}

  fs::path Content(const std::string& name) const { return root / "content" / name; }

  // One controller test of `url` with every result file and every content file asked for.
  void Measure(const std::string& url) {
    fs::create_directories(root / "content");
    const platform::RegistryKey configuration = Configuration();
    configuration.WriteDword("Save Everything", 1);
    configuration.WriteDword("bodies", 1);
    configuration.WriteString("HAR File", Content("page.har").string());
    configuration.WriteString("Cookies File", Content("jar").string());
    configuration.WriteString("HTML File", Content("page").string());
    configuration.WriteString("Links File", Content("links.txt").string());
    WriteHandOff(url, 0, 60);
    ASSERT_EQ(WaitExit(Start(), std::chrono::seconds(120)), 0);
  }

  // The URL of the site's protected page with its one account written into it.
  static std::string SignedInUrl(const TestSite& site) {
    const std::string plain = site.HttpUrl("/basic-auth");
    return "http://" + std::string(kBasicAuthUser) + ":" + kBasicAuthPassword + "@" + plain.substr(strlen("http://"));
  }

  // The request records of the URL path `object`, in order.
  std::vector<e2e_test::Record> RequestsFor(const std::string& object) const {
    std::vector<e2e_test::Record> found;
    for (const auto& request : Requests()) {
      if (request.at("URL") == object) found.push_back(request);
    }
    return found;
  }
};

TEST_F(SecretsTest, AnAuthenticationChallengeIsRecordedAndTheAnswerToItIsTheBasePage) {
  struct Case {
    const char* name;
    bool signedIn;  // the URL carries the account, else nobody answers the challenge
    uint32_t result;
    std::vector<int> statuses;  // of the page's requests, in order
  };
  const Case cases[] = {
      {"credentials in the URL", true, 0, {401, 200}},
      {"no credentials for the challenge", false, 401, {401}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "results");
    TestSite site;
    Measure(c.signedIn ? SignedInUrl(site) : site.HttpUrl("/basic-auth"));
    EXPECT_EQ(Result(), c.result);
    const auto pages = Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(e2e_test::Number(pages[0], "Error Code"), static_cast<int>(c.result));
    EXPECT_EQ(e2e_test::Number(pages[0], "Base Page Result"), c.statuses.back());
    const auto page = RequestsFor("/basic-auth");
    std::vector<int> statuses;
    for (const auto& request : page) statuses.push_back(e2e_test::Number(request, "Response Code"));
    EXPECT_EQ(statuses, c.statuses);
    if (c.signedIn) {
      ASSERT_EQ(RequestsFor("/basic-auth/inside.png").size(), 1u);
      EXPECT_EQ(e2e_test::Number(RequestsFor("/basic-auth/inside.png")[0], "Response Code"), 200);
    }
  }
}

TEST_F(SecretsTest, APasswordInTheUrlReachesNoFileAndCookiesOnlyTheOwnersFiles) {
  TestSite site;
  fs::create_directories(root / "content");
  {
    // Whatever the umask allows, the program narrows.
    const ScopedUmask open(0);
    Measure(SignedInUrl(site));
  }
  ASSERT_EQ(Result(), 0u);
  ASSERT_THAT(ReadFile(Content("page.har")), ::testing::HasSubstr(kBasicAuthSession));

  // Every file the program, its browser and its display left, text or binary, the log too;
  // but the browser's own record of its tabs, which keeps the URL it was sent to.
  size_t searched = 0;
  for (const fs::path& folder : {root / "results", root / "content", root / "runtime", root / "profile"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
      if (!entry.is_regular_file()) continue;
      ++searched;
      EXPECT_EQ(ReadFile(entry.path()).find(kBasicAuthPassword), std::string::npos) << entry.path();
    }
  }
  EXPECT_GT(searched, 10u);
  EXPECT_GT(e2e_test::Number(Pages().at(0), "Requests"), 0);
  EXPECT_EQ(Pages().at(0).at("URL"), site.HttpUrl("/basic-auth")) << "the record still names the page";

  // Nothing of the result set or the profile is writable by others; what holds cookie
  // values is its owner's alone.
  for (const fs::path& folder : {root / "results", root / "content", root / "profile"}) {
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
      if (entry.is_symlink() || lstat(entry.path().c_str(), &info) != 0) continue;
      EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << entry.path();
    }
  }
  for (const fs::path& secret :
       {Content("page.har"), Content("jar_cookies.txt"), fs::path(ResultBase().string() + ".har"),
        fs::path(ResultBase().string() + "_report.txt")}) {
    EXPECT_THAT(ReadFile(secret), ::testing::HasSubstr(kBasicAuthSession)) << secret;
    struct stat info {};
    ASSERT_EQ(stat(secret.c_str(), &info), 0) << secret;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << secret;
  }
}

}  // namespace

// The controller's own authorities in the browser's certificate store, and the browser's
// protocols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "browser/chromium_process.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TrustedAuthoritiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("loadprobe-authorities-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // A self-signed authority made with openssl, as PEM text.
  std::string MakeAuthority(const std::string& name) {
    const fs::path pem = folder / (name + ".pem");
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                                " -addext basicConstraints=critical,CA:TRUE -keyout " + (folder / "key").string() +
                                " -out " + pem.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return platform::ReadWholeFile(pem.string()).value_or("");
  }
  fs::path Write(const std::string& name, const std::string& text) {
    platform::ReplaceFileAtomically((folder / name).string(), text, 0600);
    return folder / name;
  }
  // The nicknames certutil lists in the database.
  std::string Listed() {
    const fs::path listing = folder / "listing.txt";
    std::system(("certutil -L -d sql:" + (folder / "nssdb").string() + " > " + listing.string() + " 2>&1").c_str());
    return platform::ReadWholeFile(listing.string()).value_or("");
  }

  fs::path folder;
};

TEST_F(TrustedAuthoritiesTest, EveryCertificateOfTheFileIsTrustedAsAnAuthority) {
  const fs::path file = Write("two.pem", "comment before\n" + MakeAuthority("first") + MakeAuthority("second"));
  std::string error;
  ASSERT_TRUE(browser::ImportTrustedAuthorities(file.string(), (folder / "nssdb").string(), error)) << error;
  const std::string listed = Listed();
  EXPECT_THAT(listed, HasSubstr("loadprobe authority 1"));
  EXPECT_THAT(listed, HasSubstr("loadprobe authority 2"));
  EXPECT_THAT(listed, HasSubstr("C,,"));

  // A later run with one authority trusts that one alone.
  const fs::path one = Write("one.pem", MakeAuthority("third"));
  ASSERT_TRUE(browser::ImportTrustedAuthorities(one.string(), (folder / "nssdb").string(), error)) << error;
  EXPECT_THAT(Listed(), Not(HasSubstr("loadprobe authority 2")));
}

TEST_F(TrustedAuthoritiesTest, AFileThatCannotBeUsedSaysWhy) {
  const std::string good = MakeAuthority("good");
  struct Case {
    const char* name;
    fs::path file;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", folder / "missing.pem", "does not exist"},
      {"a folder", folder, "cannot be read"},
      {"no certificate", Write("text.pem", "just text\n"), "holds no certificate"},
      {"a key only", Write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "holds no certificate"},
      {"one good, one broken",
       Write("broken.pem", good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "certificate 2 of"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(browser::ImportTrustedAuthorities(c.file.string(), (folder / "nssdb").string(), error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.name;
  }
}

TEST(ChromiumArgumentsTest, TheBrowserIsHeldToTcpUnlessHttp3IsAllowed) {
  browser::ChromiumOptions options;
  const auto quicOff = [&] {
    const auto arguments = browser::ChromiumProcess::Arguments(options, false);
    return std::count(arguments.begin(), arguments.end(), "--disable-quic") == 1;
  };
  EXPECT_TRUE(quicOff());
  options.allowHttp3 = true;
  EXPECT_FALSE(quicOff());
}

}  // namespace

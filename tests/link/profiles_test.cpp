// The profile table, custom figures, and the errors of options and configuration values.
#include "link/profiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/registry.h"

namespace connectivity {
namespace {

// Each row's connection type and figures must match the profile looked up by that row's name, and
// only Native, type 0, is expected to be unshaped.
TEST(ProfileTable, NamesFiguresAndConnectionTypes) {
  const struct {
    const char* name;
    int32_t type;
    uint32_t down, up, rtt;
  } expected[] = {
      {"Native", 0, 0, 0, 0},     {"Cable", 1, 5000, 1000, 28},  {"DSL", 2, 1500, 384, 50},
      {"3G", 3, 1600, 768, 300},  {"3GFast", 4, 1600, 768, 150}, {"3GSlow", 5, 400, 400, 400},
      {"4G", 6, 9000, 9000, 170}, {"LTE", 7, 12000, 12000, 70},  {"FIOS", 8, 20000, 5000, 4},
  };
  // Checking the size first catches a profile added to the table without a row here, because the
  // loop below only looks up the names it lists.
  ASSERT_EQ(ProfileTable().size(), std::size(expected));
  for (const auto& row : expected) {
    SCOPED_TRACE(row.name);
    const auto profile = ProfileNamed(row.name);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->connectionType, row.type);
    EXPECT_EQ(profile->downKbps, row.down);
    EXPECT_EQ(profile->upKbps, row.up);
    EXPECT_EQ(profile->rttMs, row.rtt);
    EXPECT_EQ(profile->Shaped(), row.type != 0);
  }
  // The lookup ignores case but returns the table's own spelling. It does not trim a trailing
  // space. "Custom" is not a table entry: a custom profile only comes from ResolveProfile when
  // figures are given.
  EXPECT_EQ(ProfileNamed("3gfast")->name, "3GFast");
  EXPECT_FALSE(ProfileNamed("3G "));
  EXPECT_FALSE(ProfileNamed("Custom"));
}

// A description reads "name (down/up kbit/s, rtt ms RTT, loss% loss)", with "unlimited" for a rate
// left unset. The names "Custom" and "Native" are chosen from what is given. Figures may not sit
// beside a table name, and "Custom" needs at least one figure. Loss above 100, a round trip above
// 60000 ms and a rate above 10000000 are each refused.
TEST(ResolveProfile, ChoicesAndTheirErrors) {
  const struct {
    const char* label;
    LinkChoice choice;
    std::optional<const char*> description;  // nullopt: refused
  } cases[] = {
      {"nothing is Native", {}, "Native"},
      {"a name", {.connectivity = "dsl"}, "DSL (1500/384 kbit/s, 50 ms RTT, 0% loss)"},
      {"figures alone are custom", {.rttMs = 150}, "Custom (unlimited/unlimited kbit/s, 150 ms RTT, 0% loss)"},
      {"custom figures",
       {.connectivity = "Custom", .downKbps = 1600, .upKbps = 768, .rttMs = 150, .lossPercent = 2.5},
       "Custom (1600/768 kbit/s, 150 ms RTT, 2.5% loss)"},
      {"browser engine",
       {.connectivity = "3G", .engine = "browser"},
       "3G (1600/768 kbit/s, 300 ms RTT, 0% loss, emulated by the browser)"},
      {"all loss", {.lossPercent = 100}, "Custom (unlimited/unlimited kbit/s, 0 ms RTT, 100% loss)"},
      {"unknown name", {.connectivity = "Dialup"}, std::nullopt},
      {"custom without figures", {.connectivity = "Custom"}, std::nullopt},
      {"figures beside a name", {.connectivity = "3G", .rttMs = 100}, std::nullopt},
      {"unknown engine", {.connectivity = "3G", .engine = "tc"}, std::nullopt},
      {"loss over 100", {.lossPercent = 100.5}, std::nullopt},
      {"round trip too long", {.rttMs = 60001}, std::nullopt},
      {"rate too high", {.downKbps = 10'000'001}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    const auto profile = ResolveProfile(c.choice, error);
    // Printing the error shows why a choice that should have resolved was refused.
    ASSERT_EQ(profile.has_value(), c.description.has_value()) << error;
    if (profile) {
      EXPECT_EQ(profile->Description(), *c.description);
    } else {
      // A refusal must always explain itself, so an empty error with no profile fails the test.
      EXPECT_FALSE(error.empty());
    }
  }
  std::string error;
  // One figure alone, such as a 1 ms round trip, is enough to make the connection type custom.
  EXPECT_EQ(ResolveProfile({.rttMs = 1}, error)->connectionType, kCustomConnectionType);
  // Native is never handed to the browser's emulation: there is nothing to emulate.
  EXPECT_EQ(ResolveProfile({.engine = "browser"}, error)->engine, ShapingEngine::kPacket);
}

// Each case is fed through TakeLinkOption at successive indices. An option with a value must move
// the index onto its value, so that the loop's own increment lands on the next option. Negative,
// fractional, overflowing, non-numeric and exponent-form values are errors, and so are a missing
// or empty value.
TEST(TakeLinkOption, OptionsAndBadValues) {
  const struct {
    std::vector<std::string> args;
    bool error;
  } cases[] = {
      {{"--connectivity", "3G", "--connectivity-engine", "browser"}, false},
      {{"--down", "1600", "--up", "0", "--rtt", "150", "--loss", "2.5"}, false},
      {{"--down", "-5"}, true},
      {{"--down", "1.5"}, true},
      {{"--rtt", "99999999999"}, true},
      {{"--loss", "two"}, true},
      {{"--loss", "1e2"}, true},
      {{"--connectivity"}, true},
      {{"--connectivity", ""}, true},
  };
  for (const auto& c : cases) {
    // The trace shows the option with its value, or the option alone when no value follows.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    LinkChoice choice;
    std::string error;
    // The loop stops at the first error, so the value of a refused option is never read again as
    // an option.
    for (size_t i = 0; i < c.args.size() && error.empty(); ++i) {
      // An option is still claimed when its value is bad; the error string, not the return value,
      // reports the problem.
      EXPECT_TRUE(TakeLinkOption(c.args, i, choice, error));
    }
    EXPECT_EQ(!error.empty(), c.error) << error;
  }
  LinkChoice choice;
  std::string error;
  const std::vector<std::string> other = {"--timeout", "5"};
  size_t i = 0;
  // A name that is not a link option returns false and leaves the index where it was, so the
  // caller can pass that argument on.
  EXPECT_FALSE(TakeLinkOption(other, i, choice, error));
  EXPECT_EQ(i, 0u);
}

// SetUp points LOADPROBE_REGISTRY_DIR at a folder under the temp directory, named by the process
// id. TearDown unsets the variable and deletes the folder, so every test starts with no stored
// values.
class LinkValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at the same time apart.
    folder_ = std::filesystem::temp_directory_path() / ("link-values-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    setenv("LOADPROBE_REGISTRY_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LOADPROBE_REGISTRY_DIR");
    std::filesystem::remove_all(folder_);
  }
  // Every call opens the same key, so values written through one Key() are read through another.
  platform::RegistryKey Key() { return *platform::RegistryKey::Create(platform::RegRoot::CurrentUser, "Software\\T"); }
  std::filesystem::path folder_;
};

TEST_F(LinkValuesTest, WrittenChoiceReadsBack) {
  const LinkChoice written{.connectivity = "Custom", .downKbps = 1600, .rttMs = 150, .lossPercent = 0.5};
  // upKbps is left unset when writing and is expected to read back as absent, not as zero.
  ASSERT_TRUE(WriteLinkChoice(Key(), written));
  std::string error;
  const auto read = ReadLinkChoice(Key(), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->connectivity, "Custom");
  EXPECT_EQ(read->downKbps, 1600u);
  EXPECT_FALSE(read->upKbps);
  EXPECT_EQ(read->rttMs, 150u);
  EXPECT_EQ(read->lossPercent, 0.5);
  // A key that holds no values reads back as an empty choice, not as an error.
  EXPECT_TRUE(ReadLinkChoice(*platform::RegistryKey::Create(platform::RegRoot::CurrentUser, "Software\\Empty"), error)
                  ->Empty());
}

// Each case stores one value of the wrong kind: the down rate and latency as strings, connectivity
// and loss as DWORDs. The read must fail with an error that names that value.
TEST_F(LinkValuesTest, ValuesOfTheWrongTypeAreRefused) {
  const struct {
    const char* name;
    bool dword;
  } cases[] = {
      {kBandwidthDownValue, false}, {kLatencyValue, false}, {kConnectivityValue, true}, {kPacketLossValue, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RegistryKey key = Key();
    // Clearing the key first leaves exactly one value in it, so the error can only come from that
    // value.
    key.DeleteAllValues();
    c.dword ? key.WriteDword(c.name, 3) : key.WriteString(c.name, "3");
    std::string error;
    EXPECT_FALSE(ReadLinkChoice(key, error));
    EXPECT_NE(error.find(c.name), std::string::npos) << error;
  }
  platform::RegistryKey key = Key();
  key.DeleteAllValues();
  // Loss is stored as a string, but a string that is not a number is refused as well.
  key.WriteString(kPacketLossValue, "lots");
  std::string error;
  EXPECT_FALSE(ReadLinkChoice(key, error));
}

}  // namespace
}  // namespace connectivity

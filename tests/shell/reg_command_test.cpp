// Runs the built loadprobe program, as a controller or a person would.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/platform/test_folders.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// exitCode stays -1 when the child did not exit normally, for example when it was killed by a
// signal.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or a read error, then closes the descriptor, so the caller must not
// close it again. End of file comes only once every write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

// The child takes the pipes as stdout and stderr and /dev/null as stdin, then execs the binary
// with argv[0] set to its path. Returns -1 without forking if a pipe cannot be made.
pid_t Start(const std::vector<std::string>& args, int* outFd, int* errFd) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);  // nobody answers a prompt
    // execv takes non-const char pointers. The strings live in args until execv replaces the
    // process, so pointing into them is enough.
    std::vector<char*> argv{const_cast<char*>(LOADPROBE_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(LOADPROBE_BINARY, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // The parent must close its write ends, or the reads in Finish would never see end of file.
  close(out[1]);
  close(err[1]);
  *outFd = out[0];
  *errFd = err[0];
  return child;
}

Outcome Finish(pid_t child, int outFd, int errFd) {
  Outcome outcome;
  // Stdout is read to the end before stderr, and only then is the child reaped.
  outcome.out = ReadAll(outFd);  // outputs are small: no pipe fills up
  outcome.err = ReadAll(errFd);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

// Runs one command to completion; a failed Start is not checked separately.
Outcome Loadprobe(const std::vector<std::string>& args) {
  int outFd = -1, errFd = -1;
  pid_t child = Start(args, &outFd, &errFd);
  return Finish(child, outFd, errFd);
}

// Given in the short HKCU form the command accepts. The tests open it without the root prefix.
constexpr char kKey[] = "HKCU\\Software\\Talvorline\\QRM";

class RegCommandTest : public ::testing::Test {
 protected:
  // Returns no value both when the key is missing and when the value is.
  std::optional<platform::RegValue> Value(const std::string& name) {
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM");
    return key ? key->ReadValue(name) : std::nullopt;
  }
  // folders.root is where the tests put their .reg files.
  TestFolders folders;
};

// The query layout: a blank line, the full root name, then one line per value, indented four
// spaces with four-space gaps. The default value comes first as "(Default)", and the rest follow
// in the order they were added. DWORDs print as 0x hex, and "0x1e" is taken as hex input. Binary
// data prints in upper-case hex. Each subkey follows after a blank line.
TEST_F(RegCommandTest, AddThenQueryShowsTheValueInTheRegistryToolLayout) {
  Outcome add = Loadprobe({"reg", "add", kKey, "/v", "Cached", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(add.exitCode, 0) << add.err;
  EXPECT_EQ(add.out, "The operation completed successfully.\n");
  Loadprobe({"reg", "add", kKey, "/v", "EventName", "/d", "Grüße \"x\" C:\\y", "/f"});
  Loadprobe({"reg", "add", kKey, "/v", "Timeout", "/t", "REG_DWORD", "/d", "0x1e", "/f"});
  Loadprobe({"reg", "add", kKey, "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff1A", "/f"});
  Loadprobe({"reg", "add", kKey, "/ve", "/t", "REG_EXPAND_SZ", "/d", "%HOME%", "/f"});
  // Without /v only the subkey is created, with no value.
  Loadprobe({"reg", "add", std::string(kKey) + "\\Sub"});

  Outcome query = Loadprobe({"reg", "query", kKey});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out,
            "\n"
            "HKEY_CURRENT_USER\\Software\\Talvorline\\QRM\n"
            "    (Default)    REG_EXPAND_SZ    %HOME%\n"
            "    Cached    REG_DWORD    0x1\n"
            "    EventName    REG_SZ    Grüße \"x\" C:\\y\n"
            "    Timeout    REG_DWORD    0x1e\n"
            "    Blob    REG_BINARY    00FF1A\n"
            "\n"
            "HKEY_CURRENT_USER\\Software\\Talvorline\\QRM\\Sub\n");

  // Root, key and value names ignore case, and the value line echoes the name as typed in the
  // query.
  Outcome one = Loadprobe({"reg", "query", "hkey_current_user\\SOFTWARE\\Talvorline\\QRM", "/V", "cached"});
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_THAT(one.out, HasSubstr("    cached    REG_DWORD    0x1\n"));
}

// The store is plain .reg text: the header, a blank line, then one section per key with dword
// values as eight hex digits. A change made by hand is seen by the next command run.
TEST_F(RegCommandTest, StoreFileIsRegistryEditorTextAPersonCanEdit) {
  Loadprobe({"reg", "add", kKey, "/v", "Cached", "/t", "REG_DWORD", "/d", "1", "/f"});
  std::string path = platform::RegistryFilePath(platform::RegRoot::CurrentUser);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), StartsWith("Windows Registry Editor Version 5.00\n\n"));
  EXPECT_THAT(text.str(), HasSubstr("\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n\"Cached\"=dword:00000001\n"));

  // A person changes the number and adds a value by hand.
  std::string edited = text.str();
  // 14 is the length of "dword:00000001"; the replacement also adds a Run value on a new line.
  edited.replace(edited.find("dword:00000001"), 14, "dword:00000002\n\"Run\"=dword:00000007");
  std::ofstream(path) << edited;
  Outcome query = Loadprobe({"reg", "query", kKey});
  EXPECT_THAT(query.out, HasSubstr("    Cached    REG_DWORD    0x2\n    Run    REG_DWORD    0x7\n"));
}

// Without /f each command would need confirmation. Stdin is /dev/null, so none comes: each one
// exits 1 with an ERROR line and Cached keeps 1.
TEST_F(RegCommandTest, WhatWouldNeedConfirmationIsLeftAloneWithoutForce) {
  Loadprobe({"reg", "add", kKey, "/v", "Cached", "/t", "REG_DWORD", "/d", "1", "/f"});
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"overwrite a value", {"reg", "add", kKey, "/v", "Cached", "/t", "REG_DWORD", "/d", "2"}},
      {"delete a value", {"reg", "delete", kKey, "/v", "Cached"}},
      {"delete all values", {"reg", "delete", kKey, "/va"}},
      {"delete the key", {"reg", "delete", kKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = Loadprobe(c.args);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.err, StartsWith("ERROR: "));
    auto value = Value("Cached");
    ASSERT_TRUE(value.has_value());
    // The first data byte holds 1 because DWORDs are stored low byte first.
    EXPECT_EQ(value->data[0], 1);
  }
}

TEST_F(RegCommandTest, DeleteWithForce) {
  Loadprobe({"reg", "add", kKey, "/v", "A", "/d", "a", "/f"});
  Loadprobe({"reg", "add", kKey, "/v", "B", "/d", "b", "/f"});
  Loadprobe({"reg", "add", std::string(kKey) + "\\Sub", "/v", "C", "/d", "c", "/f"});

  // /v removes one value and leaves the others.
  EXPECT_EQ(Loadprobe({"reg", "delete", kKey, "/v", "A", "/f"}).exitCode, 0);
  EXPECT_FALSE(Value("A").has_value());
  EXPECT_TRUE(Value("B").has_value());

  Outcome missing = Loadprobe({"reg", "delete", kKey, "/v", "A", "/f"});
  EXPECT_EQ(missing.exitCode, 1);
  // Deleting a value that is already gone fails with this exact message.
  EXPECT_EQ(missing.err, "ERROR: The system was unable to find the specified registry key or value.\n");

  // /va removes all values of the key but keeps its subkeys.
  EXPECT_EQ(Loadprobe({"reg", "delete", kKey, "/va", "/f"}).exitCode, 0);
  EXPECT_FALSE(Value("B").has_value());
  EXPECT_TRUE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM\\Sub"));

  // Deleting the key takes its subkeys with it but leaves the parent.
  EXPECT_EQ(Loadprobe({"reg", "delete", kKey, "/f"}).exitCode, 0);
  EXPECT_FALSE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM\\Sub"));
  EXPECT_FALSE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM"));
  EXPECT_TRUE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvorline"));
}

TEST_F(RegCommandTest, ExportDeleteImportRestoresTheKey) {
  Loadprobe({"reg", "add", kKey, "/v", "EventName", "/d", "Grüße \"x\"", "/f"});
  Loadprobe({"reg", "add", "HKLM\\Software\\Talvorline\\Veltrane", "/v", "Check Optimizations", "/t", "REG_DWORD", "/d",
             "0", "/f"});
  std::string file = folders.root + "/saved.reg";

  // A second export to the same file is refused with an ERROR line unless /y is given.
  EXPECT_EQ(Loadprobe({"reg", "export", kKey, file}).exitCode, 0);
  Outcome again = Loadprobe({"reg", "export", kKey, file});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.err, StartsWith("ERROR: "));
  EXPECT_EQ(Loadprobe({"reg", "export", kKey, file, "/y"}).exitCode, 0);

  // Removing all of HKCU Software means only the import can bring the value back. The HKLM value,
  // queried last, is untouched.
  EXPECT_EQ(Loadprobe({"reg", "delete", "HKCU\\Software", "/f"}).exitCode, 0);
  EXPECT_FALSE(Value("EventName").has_value());
  Outcome import = Loadprobe({"reg", "import", file});
  EXPECT_EQ(import.exitCode, 0) << import.err;
  auto value = Value("EventName");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::string(value->data.begin(), value->data.end()), "Grüße \"x\"");
  // The export held only the key asked for.
  EXPECT_EQ(Loadprobe({"reg", "query", "HKCU\\Software\\Talvorline\\Veltrane"}).exitCode, 1);
  EXPECT_EQ(Loadprobe({"reg", "query", "HKLM\\Software\\Talvorline\\Veltrane", "/v", "Check Optimizations"}).exitCode,
            0);
}

TEST_F(RegCommandTest, ImportOfABrokenFileFailsAndChangesNothing) {
  std::string file = folders.root + "/broken.reg";
  std::ofstream(file) << "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Talvorline\\QRM]\n"
                         "\"Run\"=dword:00000001\n\"Bad\"=hex:zz\n";
  Outcome import = Loadprobe({"reg", "import", file});
  EXPECT_EQ(import.exitCode, 1);
  EXPECT_THAT(import.err, StartsWith("ERROR: "));
  EXPECT_THAT(import.err, HasSubstr("line 4"));
  EXPECT_FALSE(Value("Run").has_value());

  Outcome missing = Loadprobe({"reg", "import", folders.root + "/none.reg"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, StartsWith("ERROR: "));
}

TEST_F(RegCommandTest, WrongCommandLinesFailWithAnErrorLine) {
  // Covered failures: no subcommand, an unknown one, a missing key, an unknown root, the
  // remote-machine form, /v with no name, /v together with /ve, and DWORD data that is not a
  // number, above 32 bits (4294967296) or negative. Also: binary with an odd count of hex digits,
  // the REG_QWORD type, an unknown switch, querying a missing key, an extra argument, and export
  // with no file.
  const std::vector<std::string> cases[] = {
      {"reg"},
      {"reg", "frob", kKey},
      {"reg", "add"},
      {"reg", "add", "HKXX\\Software"},
      {"reg", "add", "\\\\server\\HKCU\\Software"},
      {"reg", "add", kKey, "/v"},
      {"reg", "add", kKey, "/v", "A", "/ve"},
      {"reg", "add", kKey, "/v", "A", "/t", "REG_DWORD", "/d", "abc"},
      {"reg", "add", kKey, "/v", "A", "/t", "REG_DWORD", "/d", "4294967296"},
      {"reg", "add", kKey, "/v", "A", "/t", "REG_DWORD", "/d", "-1"},
      {"reg", "add", kKey, "/v", "A", "/t", "REG_BINARY", "/d", "abc"},
      {"reg", "add", kKey, "/v", "A", "/t", "REG_QWORD", "/d", "1"},
      {"reg", "add", kKey, "/s", "x"},
      {"reg", "query", "HKCU\\Software\\Missing"},
      {"reg", "query", kKey, "extra"},
      {"reg", "export", kKey},
  };
  for (const auto& args : cases) {
    Outcome outcome = Loadprobe(args);
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    EXPECT_EQ(outcome.exitCode, 1) << line;
    EXPECT_THAT(outcome.err, StartsWith("ERROR: ")) << line;
  }
  // None of the failing adds leaves the key behind, even those that named it correctly.
  EXPECT_FALSE(platform::RegistryKey::Open(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM"));
}

TEST_F(RegCommandTest, ProcessesWritingAtOnceLoseNoValue) {
  constexpr int kProcesses = 24;
  std::vector<std::tuple<pid_t, int, int>> running;
  // All 24 processes are started before any is waited for, so their writes to the one store can
  // overlap. Each value must still be there with its own number.
  for (int i = 0; i < kProcesses; ++i) {
    int outFd = -1, errFd = -1;
    pid_t child =
        Start({"reg", "add", kKey, "/v", "value" + std::to_string(i), "/t", "REG_DWORD", "/d", std::to_string(i), "/f"},
              &outFd, &errFd);
    running.emplace_back(child, outFd, errFd);
  }
  for (auto [child, outFd, errFd] : running) EXPECT_EQ(Finish(child, outFd, errFd).exitCode, 0);
  for (int i = 0; i < kProcesses; ++i) {
    auto value = Value("value" + std::to_string(i));
    ASSERT_TRUE(value.has_value()) << i;
    EXPECT_EQ(value->data[0], i);
  }
}

// --version prints the built version and --help exits 0. A bare URL is not a command. measure with
// no URL reports the option parser's error.
TEST_F(RegCommandTest, ProgramEntry) {
  Outcome version = Loadprobe({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_THAT(version.out, HasSubstr(LOADPROBE_VERSION));
  EXPECT_EQ(Loadprobe({"--help"}).exitCode, 0);
  Outcome unknown = Loadprobe({"http://example.test/"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.err, HasSubstr("unknown command 'http://example.test/'"));
  Outcome noUrl = Loadprobe({"measure"});
  EXPECT_EQ(noUrl.exitCode, 1);
  EXPECT_THAT(noUrl.err, HasSubstr("no URL given"));
}

}  // namespace

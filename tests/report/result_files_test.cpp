/*
 * Tests the report result-file helpers: step suffixes and report names, status and progress text,
 * whole-file writes, parent folder creation, and RecordFile, which appends lines to a record file.
 * ScratchFolder gives each test a fresh folder under /tmp and removes it afterwards.
 * LockingProcess forks a child that holds an flock on a file. With it, the tests check three
 * things: RecordFile waits for the lock, it diverts to a pending file once its wait limit passes,
 * and it does not wait at all on paths that cannot be opened. Log output is captured through the
 * platform log sink to check the messages in those cases.
 */
#include "report/result_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/loadprobe-results-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

// A process that holds an exclusive lock on a file until told to let go.
class LockingProcess {
 public:
  explicit LockingProcess(const std::string& path) {
    int ready[2];
    int release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child takes the lock, tells the parent through `ready`, then blocks on `release`. It
      // leaves with _exit, so none of the parent's test state is torn down inside the child.
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      flock(fd, LOCK_EX);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    // The parent closes the ends only the child uses and waits for the ready byte, so the lock is
    // held before the constructor returns.
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    release_ = release[1];
  }
  void Release() {
    if (release_ < 0) return;
    // The child keeps its own copy of the release pipe's write end, so closing it here would not
    // end the child's read; the byte is what wakes it.
    char byte = 1;
    (void)!write(release_, &byte, 1);
    close(release_);
    // Setting release_ to -1 makes any later call, including the destructor's, return at once.
    release_ = -1;
    waitpid(pid_, nullptr, 0);
  }
  ~LockingProcess() { Release(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(ResultFileNamesTest, StepSuffixAndReportNames) {
  struct Case {
    bool scripted;
    bool xmlActive;
    uint32_t steps;
    const char* suffix;
    const char* report;
  };
  // Per these rows, the suffix appears only when xmlActive is set with more than one step. The
  // report name takes _N when scripted or xmlActive holds and steps is above one.
  const Case cases[] = {
      {false, false, 0, "", "/r/t_report.txt"},          {false, false, 5, "", "/r/t_report.txt"},
      {true, false, 1, "", "/r/t_report.txt"},           {true, false, 3, "", "/r/t_report_3.txt"},
      {false, true, 1, "", "/r/t_report.txt"},           {false, true, 2, "_2", "/r/t_report_2.txt"},
      {false, true, 0xFFFFFFFFu, "", "/r/t_report.txt"},  // a signed count: -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scripted << c.xmlActive << " steps " << c.steps);
    EXPECT_EQ(report::StepSuffix(c.xmlActive, c.steps), c.suffix);
    EXPECT_EQ(report::TextReportFileName("/r/t", c.scripted, c.xmlActive, c.steps), c.report);
  }
}

TEST(ResultFileTextTest, StatusLinesFollowTheStart) {
  constexpr int64_t kMs = 1'000'000;
  const int64_t start = 500 * kMs;
  const std::vector<StatusRecord> statuses = {{"Opening page", start - kMs},
                                              {"Connecting", start},
                                              {"Waiting for a.b", start + 12 * kMs},
                                              {"Done", start + 1500 * kMs + 999'999}};
  // Entries before the start and at the start itself are left out. Offsets are whole milliseconds,
  // so 1500 ms plus 999,999 ticks prints as 1500.
  EXPECT_EQ(report::FormatStatusText(statuses, start, kMs), "12\tWaiting for a.b\r\n1500\tDone\r\n");
  EXPECT_EQ(report::FormatStatusText({}, start, kMs), "");
}

TEST(ResultFileTextTest, ProgressLinesCountFromTheFinalStart) {
  constexpr int64_t kMs = 1'000'000;
  const int64_t start = 1000 * kMs;
  const std::vector<ProgressSample> samples = {
      {100, start - 50 * kMs, 0, 0.0, 1000},  // before the start the requests gave
      {200, start + 150 * kMs, 81920, 12.345, 20480},
      {300, 0, 0, 0.0, 20480},  // filled in: its grid offset stands
  };
  // The early sample prints at offset 0 instead of a negative one. The second prints at its time
  // offset 150 rather than its grid 200. CPU shows two decimals, so 12.345 becomes 12.35.
  EXPECT_EQ(report::FormatProgressText(samples, start, kMs),
            "Offset Time (ms),Bandwidth In (kbps),CPU Utilization (%),Memory Use (KB)\r\n"
            "0,0,0.00,1000\r\n"
            "150,81920,12.35,20480\r\n"
            "300,0,0.00,20480\r\n");
  // With no samples there is no header line either.
  EXPECT_EQ(report::FormatProgressText({}, start, kMs), "");
}

TEST_F(ScratchFolder, NewFilesReplaceContentAndAreNotWritableByOthers) {
  // Under umask 0 nothing is masked, so a clear others_write bit shows that WriteNewFile sets the
  // mode itself.
  const mode_t previous = umask(0);
  const std::string path = Path("a_status.txt");
  ASSERT_TRUE(report::WriteNewFile(path, "first, longer text"));
  ASSERT_TRUE(report::WriteNewFile(path, "second"));
  umask(previous);
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_write, fs::perms::none);
  // WriteNewFile does not create a missing parent folder; EnsureParentFolder is the one that does.
  EXPECT_FALSE(report::WriteNewFile(Path("missing/folder/file.txt"), "x"));
}

TEST_F(ScratchFolder, ParentFoldersAreCreatedForDeepNames) {
  const std::string path = Path("one/two/run_ORBPG.txt");
  report::EnsureParentFolder(path);
  EXPECT_TRUE(fs::is_directory(Path("one/two")));
  report::EnsureParentFolder("run_ORBPG.txt");  // no folder part: nothing to create
}

TEST_F(ScratchFolder, RecordFileAppendsAndKnowsWhenItIsEmpty) {
  const std::string path = Path("t_ORBPG.txt");
  {
    // No other process holds the file, so the wait settings given as {} never come into play.
    report::RecordFile file(path, {});
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.IsEmpty());
    EXPECT_TRUE(file.Append("one\r\n"));
  }
  // Reopening keeps the earlier line and appends after it.
  report::RecordFile again(path, {});
  EXPECT_FALSE(again.IsEmpty());
  EXPECT_TRUE(again.Append("two\r\n"));
  EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
}

TEST_F(ScratchFolder, RecordFileHeldByAnotherProcessDelaysTheAppend) {
  const std::string path = Path("t_ORBTR.txt");
  ASSERT_TRUE(report::WriteNewFile(path, "earlier\r\n"));
  LockingProcess holder(path);
  const auto begin = std::chrono::steady_clock::now();
  // Lets go of the lock 150 ms in, while the main thread is blocked opening or appending.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(150));
    holder.Release();
  });
  {
    // Polls every 10 ms against a two-minute limit, so the lock's release, not the limit, ends the
    // wait.
    report::RecordFile file(path, {milliseconds(10), std::chrono::minutes(2)});
    EXPECT_EQ(file.path(), path);
    EXPECT_TRUE(file.Append("later\r\n"));
  }
  releaser.join();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(150));
  EXPECT_EQ(ReadFile(path), "earlier\r\nlater\r\n");
  // A wait that succeeds leaves no pending file behind.
  EXPECT_FALSE(fs::exists(report::RecordFile::PendingPath(path)));
}

TEST_F(ScratchFolder, RecordFileHeldPastTheLimitKeepsTheLinesInAPendingFile) {
  std::string logged;
  platform::SetLogSinkForTesting([&](std::string_view line) { logged += line; });
  const std::string path = Path("t_ORBPG.txt");
  // The child creates the file with O_CREAT, so the real path exists but stays empty.
  LockingProcess holder(path);
  {
    // The 60 ms limit runs out while the lock is held, so the file switches to its pending path,
    // which starts out new and empty.
    report::RecordFile file(path, {milliseconds(10), milliseconds(60)});
    EXPECT_EQ(file.path(), report::RecordFile::PendingPath(path));
    EXPECT_TRUE(file.IsEmpty());
    EXPECT_TRUE(file.Append("kept\r\n"));
  }
  holder.Release();
  platform::SetLogSinkForTesting(nullptr);
  // The real file never receives the line, even after the lock goes away.
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ReadFile(report::RecordFile::PendingPath(path)), "kept\r\n");
  EXPECT_NE(logged.find("[Veltrane] *** Record file '" + path + "' stayed locked"), std::string::npos);
}

// Only a lock is worth waiting for: a file that cannot be opened at all fails at once.
TEST_F(ScratchFolder, RecordFileThatCannotBeOpenedIsNotWaitedFor) {
  std::string logged;
  platform::SetLogSinkForTesting([&](std::string_view line) { logged += line; });
  ASSERT_TRUE(report::WriteNewFile(Path("a file"), "x"));
  fs::create_directories(Path("a folder_ORBPG.txt"));
  // The three paths are a parent under /proc that does not exist, a parent that is a regular file,
  // and a path that is itself a folder.
  const std::string paths[] = {"/proc/loadprobe-none/t_ORBPG.txt", Path("a file") + "/t_ORBPG.txt",
                               Path("a folder_ORBPG.txt")};
  for (const std::string& path : paths) {
    // An hour's limit would hang the test if any of these paths were waited on.
    report::RecordFile file(path, {milliseconds(10), std::chrono::hours(1)});
    EXPECT_FALSE(file.IsOpen()) << path;
    EXPECT_EQ(file.path(), path) << "no pending file for a fault that is not a lock";
    EXPECT_FALSE(file.Append("lost\r\n")) << path;
    EXPECT_NE(logged.find("[Veltrane] *** Record file '" + path + "' cannot be opened"), std::string::npos);
  }
  platform::SetLogSinkForTesting(nullptr);
}

}  // namespace

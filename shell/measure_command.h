#pragma once
// `loadprobe measure URL`: the controller's test for a person at a shell. It writes the
// settings a controller would write into a private value store, runs the test, and prints
// a short summary of the page record.
#include <string>
#include <vector>

#include "link/profiles.h"

struct MeasureOptions {
  std::string url;
  std::string resultFolder;  // where the result files go
  bool repeatView = false;   // a first view, then a repeat view in a second run
  bool saveEverything = false;
  bool video = false;
  // The page as an HTTP archive; a repeat view's goes beside it (RepeatViewHarFile).
  std::string harFile;
  int timeoutSeconds = 240;
  int abmMode = 1;  // 1 Web 2.0, 0 Web 1.0
  // A PEM file of certificate authorities the browser trusts for the test; empty: none.
  std::string trustedAuthorities;
  // Each run measures its views in a fresh browser; with more than one, every run keeps
  // its files in a numbered folder and the run closest to the median is copied on top.
  int runs = 1;
  // The link every view is measured through (--connectivity, --down, ...); empty: Native.
  connectivity::LinkChoice link;
};

// "page.har" -> "page_repeat.har".
std::string RepeatViewHarFile(const std::string& harFile);

// Parses the arguments after "measure"; false with `error` set on bad input.
bool ParseMeasureOptions(const std::vector<std::string>& args, MeasureOptions& options, std::string& error);

// The values of one page record line, by column name, from a record file with a header.
struct PageSummary {
  int resultCode = -1;
  std::string loadTimeMs, firstByteMs, startRenderMs, requests, bytesIn;
};
bool ReadLastPageRecord(const std::string& recordFile, PageSummary& summary);

// The median and the spread of one figure over runs.
struct Spread {
  long median = 0;
  long min = 0;
  long max = 0;
};
// Of the numbers among `values` (others are left out); false when there is none. The
// median of an even count is the mean of the two middle values, rounded down.
bool SpreadOf(const std::vector<std::string>& values, Spread& spread);
// The index of the value closest to `median` (the first on a tie); -1 when none is a number.
int ClosestTo(const std::vector<std::string>& values, long median);

// How the command runs the program of each view. Prepare starts the next view's program
// ahead, to wait for its test (it does nothing when one waits already); Run hands it the
// view whose settings and "url" are in the store and returns its exit code.
class ViewRunner {
 public:
  virtual ~ViewRunner() = default;
  virtual void Prepare() = 0;
  virtual int Run() = 0;
};

// Runs the test(s) with `runner`, the next view's program prepared only once a view's
// results are written, and prints the summary; returns the command's exit code.
int RunMeasureCommand(const MeasureOptions& options, ViewRunner& runner);
// The same in a private value store (unless $LOADPROBE_REGISTRY_DIR names one), each view
// in a program of its own.
int RunMeasureCommand(const MeasureOptions& options);

extern const char kMeasureUsage[];

#pragma once
// `loadprobe measure URL`: the controller's test for a person at a shell. It writes the
// settings a controller would write into a private value store, runs the test, and prints
// a short summary of the page record.
#include <string>
#include <vector>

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

// Runs the test(s) with `runTest` (one controller-mode run of the program for each view)
// and prints the summary; returns the program's exit code.
int RunMeasureCommand(const MeasureOptions& options, int (*runTest)());

extern const char kMeasureUsage[];

#pragma once
// `loadprobe watch [URL]`: a person's test. The browser runs visibly (on the user's
// display, else on the private one, whose picture the page shows), the watch page is
// served on the loopback address, and its address with its token is printed. Results
// are shown on the page, never written as a controller's result set.
#include <string>
#include <vector>

struct WatchOptions {
  std::string url;  // measured at once when given
};

// Parses the arguments after "watch"; false with `error` set on bad input.
bool ParseWatchOptions(const std::vector<std::string>& args, WatchOptions& options, std::string& error);

// Runs the watch page until the program is stopped; returns the exit code.
int RunWatchCommand(const WatchOptions& options);

extern const char kWatchUsage[];

#pragma once
// The program in controller mode: starts the browser on its display, creates the one
// engine, hands it the browser's events, runs the user-interface loop until the test is
// saved, and tears everything down in order.
#include <string>

struct ApplicationOptions {
  // Persistent browser profile; first and repeat views are separate runs sharing it.
  std::string profileFolder;
  // Interactive use (`loadprobe watch`): the watch page instead of a controller's test.
  bool watch = false;
  // A URL the watch page measures at once; empty for none.
  std::string watchUrl;
};

// The profile folder: $LOADPROBE_PROFILE_DIR, else "profile" in the value store's folder.
std::string DefaultProfileFolder();

// Runs one controller-driven test, or the watch page until the program is stopped;
// returns the process exit code.
int RunApplication(const ApplicationOptions& options);

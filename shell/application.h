#pragma once
// The program in controller mode: starts the browser on its display, creates the one
// engine, hands it the browser's events, runs the user-interface loop until the test is
// saved, and tears everything down in order.
#include <string>

struct ApplicationOptions {
  // Persistent browser profile; first and repeat views are separate runs sharing it.
  std::string profileFolder;
};

// The profile folder: $LOADPROBE_PROFILE_DIR, else "profile" in the value store's folder.
std::string DefaultProfileFolder();

// Runs one controller-driven test; returns the process exit code.
int RunApplication(const ApplicationOptions& options);

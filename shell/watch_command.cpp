/*
 * Parses the watch command's arguments, taking at most one URL and rejecting anything that starts
 * with a dash. It then runs the application in watch mode, with a profile folder of its own and
 * the URL to measure at once.
 */
#include "shell/watch_command.h"

#include "shell/application.h"

const char kWatchUsage[] =
    "Usage: loadprobe watch [URL]\n"
    "  Serves the watch page on 127.0.0.1 and prints its address; measure a page from there\n"
    "  (or the URL given here at once) and look at its waterfall, checklist and details.\n";

bool ParseWatchOptions(const std::vector<std::string>& args, WatchOptions& options, std::string& error) {
  for (const std::string& arg : args) {
    // An empty argument passes the dash check and is stored as the URL, which leaves the URL
    // empty, so a later argument is still accepted.
    if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    }
    if (!options.url.empty()) {
      error = "only one URL can be measured at a time";
      return false;
    }
    options.url = arg;
  }
  return true;
}

int RunWatchCommand(const WatchOptions& options) {
  ApplicationOptions application;
  // A profile of its own: a controller's test may run beside it.
  application.profileFolder = DefaultProfileFolder() + "-watch";
  application.watch = true;
  application.watchUrl = options.url;
  return RunApplication(application);
}

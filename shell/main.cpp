// loadprobe: the page-load measurement agent.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "fleet/agent_command.h"
#include "fleet/client_commands.h"
#include "fleet/command_line.h"
#include "shell/application.h"
#include "shell/measure_command.h"
#include "shell/reg_command.h"
#include "shell/watch_command.h"

namespace {

// Printed to stdout for --help, and to stderr after an unknown command.
constexpr char kUsage[] =
    "Usage: loadprobe                                           run the test a controller handed over\n"
    "       loadprobe measure URL [options]                     measure a page and print a summary\n"
    "       loadprobe watch [URL]                               measure by hand on the watch page\n"
    "       loadprobe reg add|query|delete|import|export ...   edit the value store\n"
    "       loadprobe agent --redis URL [options]               run the tests a fleet queues\n"
    "       loadprobe submit --redis URL (URL | --script FILE)  queue tests for a fleet\n"
    "       loadprobe results --redis URL [--wait ID...]        print a fleet's results\n"
    "       loadprobe --help | --version\n";

// With no arguments the program runs in controller mode: the options use the default profile
// folder, and watch is left false.
int RunControllerTest() {
  ApplicationOptions options;
  options.profileFolder = DefaultProfileFolder();
  return RunApplication(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing the program or its browser makes is ever writable by others, whatever the
  // umask it was started with allows.
  umask(umask(0) | S_IWOTH);
  // Checked before --help, so "loadprobe reg --help" reaches the reg command. That command gets
  // only the arguments after "reg".
  if (argc >= 2 && strcmp(argv[1], "reg") == 0) return RunRegCommand(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("loadprobe %s (build %d)\n", LOADPROBE_VERSION, LOADPROBE_BUILD_NUMBER);
    return 0;
  }
  // The argv[1] checks above need argc >= 2, and every test from here on can read argv[1].
  if (argc == 1) return RunControllerTest();
  if (strcmp(argv[1], "measure") == 0) {
    MeasureOptions options;
    std::string error;
    // The arguments after the command name are copied into a vector for the parser.
    if (!ParseMeasureOptions(std::vector<std::string>(argv + 2, argv + argc), options, error)) {
      fprintf(stderr, "loadprobe measure: %s\n%s%s", error.c_str(), kMeasureUsage, connectivity::kLinkOptionsUsage);
      return 1;
    }
    // A signal ends the running view's test as it would end a controller's, and no
    // further view starts.
    fleet::HandleStopSignals();
    return RunMeasureCommand(options);
  }
  if (strcmp(argv[1], "watch") == 0) {
    WatchOptions options;
    std::string error;
    if (!ParseWatchOptions(std::vector<std::string>(argv + 2, argv + argc), options, error)) {
      fprintf(stderr, "loadprobe watch: %s\n%s", error.c_str(), kWatchUsage);
      return 1;
    }
    // Unlike measure, this branch sets up no stop-signal handling here.
    return RunWatchCommand(options);
  }
  // The fleet's commands: each parses its arguments and runs.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  std::string error;
  if (strcmp(argv[1], "agent") == 0) {
    fleet::AgentOptions options;
    if (!fleet::ParseAgentOptions(rest, options, error)) {
      fprintf(stderr, "loadprobe agent: %s\n%s%s", error.c_str(), fleet::kAgentUsage, connectivity::kLinkOptionsUsage);
      return 1;
    }
    return fleet::RunAgentCommand(options);
  }
  if (strcmp(argv[1], "submit") == 0) {
    fleet::SubmitOptions options;
    if (!fleet::ParseSubmitOptions(rest, options, error)) {
      fprintf(stderr, "loadprobe submit: %s\n%s", error.c_str(), fleet::kSubmitUsage);
      return 1;
    }
    return fleet::RunSubmitCommand(options);
  }
  if (strcmp(argv[1], "results") == 0) {
    fleet::ResultsOptions options;
    if (!fleet::ParseResultsOptions(rest, options, error)) {
      fprintf(stderr, "loadprobe results: %s\n%s", error.c_str(), fleet::kResultsUsage);
      return 1;
    }
    return fleet::RunResultsCommand(options);
  }
  // Anything else, including an unrecognised option such as "-x", is an error with exit code 1.
  fprintf(stderr, "loadprobe: unknown command '%s'\n", argv[1]);
  fputs(kUsage, stderr);
  return 1;
}

#pragma once
// `loadprobe agent`: one member of a fleet. It takes tests from a Redis stream through a
// consumer group, one at a time, runs each as a controller hands a test over (a child
// `loadprobe` with a value store and runtime folder of its own), keeps the result set in
// `<results>/<test id>/`, publishes the result entry and only then acknowledges the test.
#include <chrono>
#include <string>
#include <vector>

#include "link/profiles.h"

namespace fleet {

struct AgentOptions {
  std::string redisUrl;
  std::string stream = "loadprobe:tests";
  std::string group = "loadprobe";
  std::string name;  // default: host name and process id
  std::string resultsFolder = "loadprobe-results";
  // Added to a test's time-out before another agent takes it over, and before this one
  // ends a test that outlives its own bound.
  std::chrono::seconds claimMargin{60};
  // The link of each test whose entry sets none (--connectivity, --down, ...).
  connectivity::LinkChoice link;
};

bool ParseAgentOptions(const std::vector<std::string>& args, AgentOptions& options, std::string& error);
// Runs until a signal (SIGTERM, SIGINT, SIGHUP) asks it to end: 0 then, 1 on bad options.
int RunAgentCommand(const AgentOptions& options);

// The file a finished test's result entry waits in, in its result folder, until it is
// published; it is renamed to kPublishedResultFile once it is.
inline constexpr char kUnpublishedResultFile[] = "fleet-result.pending.json";
inline constexpr char kPublishedResultFile[] = "fleet-result.json";

extern const char kAgentUsage[];

}  // namespace fleet

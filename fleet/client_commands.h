#pragma once
// The controller's side of a fleet: `loadprobe submit` queues tests and prints their ids,
// `loadprobe results` prints result entries as they come.
#include <string>
#include <utility>
#include <vector>

namespace fleet {

struct SubmitOptions {
  std::string redisUrl;
  std::string stream = "loadprobe:tests";
  std::string url;
  std::string scriptFile;
  std::vector<std::pair<std::string, std::string>> settingFields;  // "set:NAME", "TYPE:VALUE"
  int runs = 1;
};
bool ParseSubmitOptions(const std::vector<std::string>& args, SubmitOptions& options, std::string& error);
int RunSubmitCommand(const SubmitOptions& options);

struct ResultsOptions {
  std::string redisUrl;
  std::string stream = "loadprobe:tests";
  std::vector<std::string> waitFor;  // test ids; none: follow until a signal
  bool json = false;
};
bool ParseResultsOptions(const std::vector<std::string>& args, ResultsOptions& options, std::string& error);
int RunResultsCommand(const ResultsOptions& options);

extern const char kSubmitUsage[];
extern const char kResultsUsage[];

}  // namespace fleet

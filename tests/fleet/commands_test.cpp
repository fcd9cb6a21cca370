/*
 * Checks how the agent, submit and results commands parse their arguments: where the agent's redis
 * URL comes from, and which error text each bad argument list gives. When --redis is absent the
 * agent parser reads LOADPROBE_REDIS_URL. In both successful cases shown, the parser then removes
 * that variable from the environment. The other commands are checked only through their refusals
 * and the collected --wait ids.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fleet/agent_command.h"
#include "fleet/client_commands.h"

namespace fleet {
namespace {

TEST(FleetCommands, TheRedisUrlComesFromTheCommandLineOrAVariableNoTestInherits) {
  // Cleared first so that a value left by the shell or an earlier test cannot satisfy the parser.
  // The expected error then names the variable.
  unsetenv("LOADPROBE_REDIS_URL");
  AgentOptions agent;
  std::string error;
  EXPECT_FALSE(ParseAgentOptions({"--name", "a1"}, agent, error));
  EXPECT_NE(error.find("LOADPROBE_REDIS_URL"), std::string::npos) << error;

  setenv("LOADPROBE_REDIS_URL", "redis://:pw@127.0.0.1:7000", 1);
  // Reset between calls so that fields from the failed parse cannot carry into the expectations of
  // the next one.
  agent = {};
  ASSERT_TRUE(ParseAgentOptions({"--claim-margin", "5", "--connectivity", "LTE", "--results", "r"}, agent, error))
      << error;
  EXPECT_EQ(agent.redisUrl, "redis://:pw@127.0.0.1:7000");
  EXPECT_EQ(agent.claimMargin, std::chrono::seconds(5));
  EXPECT_EQ(agent.link.connectivity, "LTE");
  EXPECT_EQ(agent.resultsFolder, "r");
  // After a successful parse the variable is gone, so the URL with its password no longer sits in
  // the environment.
  EXPECT_EQ(getenv("LOADPROBE_REDIS_URL"), nullptr);

  // The command line wins, and the variable goes all the same.
  setenv("LOADPROBE_REDIS_URL", "redis://other", 1);
  agent = {};
  ASSERT_TRUE(ParseAgentOptions({"--redis", "redis://127.0.0.1"}, agent, error)) << error;
  EXPECT_EQ(agent.redisUrl, "redis://127.0.0.1");
  EXPECT_EQ(getenv("LOADPROBE_REDIS_URL"), nullptr);
}

TEST(FleetCommands, BadArgumentsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } submits[] = {
      {{"--redis", "redis://h", "http://a/", "--script", "s.txt"}, "not both"},
      {{"--redis", "redis://h"}, "not both"},
      {{"--redis", "redis://h", "http://a/", "--set", "Run=REG_QWORD:1"}, "unknown type"},
      {{"--redis", "redis://h", "http://a/", "--set", "Run"}, "NAME=TYPE:VALUE"},
      {{"--redis", "redis://h", "http://a/", "--runs", "0"}, "--runs takes a number from 1 to 100"},
      {{"--redis", "redis://h", "http://a/", "http://b/"}, "unexpected argument http://b/"},
      {{"--redis"}, "--redis needs a value"},
  };
  // Each argument list must be refused, and its error must contain the listed fragment. The
  // fragment is also printed on a failed expectation, to tell the cases apart.
  for (const auto& submit : submits) {
    SubmitOptions options;
    std::string error;
    EXPECT_FALSE(ParseSubmitOptions(submit.args, options, error)) << submit.error;
    EXPECT_NE(error.find(submit.error), std::string::npos) << error;
  }
  ResultsOptions results;
  std::string error;
  // --wait with nothing after it is an error. With ids, the call below collects every argument
  // after --wait, in order.
  EXPECT_FALSE(ParseResultsOptions({"--redis", "redis://h", "--wait"}, results, error));
  EXPECT_EQ(error, "--wait needs test ids");
  results = {};
  ASSERT_TRUE(ParseResultsOptions({"--redis", "redis://h", "--json", "--wait", "1-0", "2-0"}, results, error));
  EXPECT_TRUE(results.json);
  EXPECT_EQ(results.waitFor, (std::vector<std::string>{"1-0", "2-0"}));
  AgentOptions agent;
  // The connectivity name is checked, and an unknown one is quoted back in the error.
  EXPECT_FALSE(ParseAgentOptions({"--redis", "redis://h", "--connectivity", "Dialup"}, agent, error));
  EXPECT_EQ(error, "unknown connectivity \"Dialup\"");
  agent = {};
  EXPECT_FALSE(ParseAgentOptions({"--redis", "redis://h", "--loss"}, agent, error));
  EXPECT_EQ(error, "--loss needs a value");
}

}  // namespace
}  // namespace fleet

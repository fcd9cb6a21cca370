// loadprobe: the page-load measurement agent.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/measure_command.h"
#include "tools/reg_command.h"

namespace {

constexpr char kUsage[] =
    "Usage: loadprobe                                           run the test a controller handed over\n"
    "       loadprobe measure URL [options]                     measure a page and print a summary\n"
    "       loadprobe reg add|query|delete|import|export ...   edit the value store\n"
    "       loadprobe --help | --version\n";

// Each view of a measurement is a run of its own, as a controller would start it.
int RunTestInChildProcess() {
  char program[4096];
  ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
  if (length <= 0) return 1;
  program[length] = '\0';
  char* const arguments[] = {program, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) return 1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunControllerTest() {
  ApplicationOptions options;
  options.profileFolder = DefaultProfileFolder();
  return RunApplication(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "reg") == 0) return RunRegCommand(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("loadprobe %s (build %d)\n", LOADPROBE_VERSION, LOADPROBE_BUILD_NUMBER);
    return 0;
  }
  if (argc == 1) return RunControllerTest();
  if (strcmp(argv[1], "measure") == 0) {
    MeasureOptions options;
    std::string error;
    if (!ParseMeasureOptions(std::vector<std::string>(argv + 2, argv + argc), options, error)) {
      fprintf(stderr, "loadprobe measure: %s\n%s", error.c_str(), kMeasureUsage);
      return 1;
    }
    return RunMeasureCommand(options, RunTestInChildProcess);
  }
  fprintf(stderr, "loadprobe: unknown command '%s'\n", argv[1]);
  fputs(kUsage, stderr);
  return 1;
}

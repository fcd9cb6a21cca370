// loadprobe: the page-load measurement agent.
#include <cstdio>
#include <cstring>

#include "tools/reg_command.h"

namespace {

constexpr char kUsage[] =
    "Usage: loadprobe reg add|query|delete|import|export ...   edit the value store\n"
    "       loadprobe --help | --version\n";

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
  fputs("loadprobe: measuring pages is not available in this build yet\n", stderr);
  fputs(kUsage, stderr);
  return 1;
}

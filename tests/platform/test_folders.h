#pragma once
// A fresh folder per test for the value store, the machine locks and the runtime files,
// so no test touches the real home or /tmp/loadprobe-locks.
#include <stdlib.h>

#include <filesystem>
#include <string>

class TestFolders {
 public:
  TestFolders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "loadprobe-test-XXXXXX").string();
    root = mkdtemp(pattern.data()) ? pattern : std::string();
    registry = root + "/registry";
    locks = root + "/locks";
    runtime = root + "/runtime";
    setenv("LOADPROBE_REGISTRY_DIR", registry.c_str(), 1);
    setenv("LOADPROBE_LOCK_DIR", locks.c_str(), 1);
    setenv("LOADPROBE_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~TestFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  TestFolders(const TestFolders&) = delete;
  TestFolders& operator=(const TestFolders&) = delete;

  std::string root;
  std::string registry;
  std::string locks;
  std::string runtime;
};

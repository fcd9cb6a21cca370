/*
 * Sets up a CWatchDlg engine wired to fake windows, cache, browser and a manual loop, with logging
 * silenced. The constructor attaches the browser, marks the engine available and starts a
 * navigation, so each benchmark begins with a measurement already running. The destructor drops
 * the engine before restoring the log sink.
 */
#pragma once
// The engine in its simulated surroundings with a measurement running, on a private value
// store, for the benchmarks.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/registry.h"
#include "shell/watch_dlg.h"
#include "tests/engine/engine_fakes.h"

struct BenchEngine {
  BenchEngine() {
    // The static initialiser runs once per process, so every BenchEngine shares one store
    // directory, and the variables are set before the registry key below is created.
    static const std::string storeDir = [] {
      auto dir = std::filesystem::temp_directory_path() / ("loadprobe-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      setenv("LOADPROBE_REGISTRY_DIR", dir.c_str(), 1);
      setenv("LOADPROBE_RUNTIME_DIR", dir.c_str(), 1);
      return dir.string();
    }();
    platform::SetLogSinkForTesting([](std::string_view) {});
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, "Software\\Talvorline\\QRM");
    engine = std::make_unique<CWatchDlg>(EngineServices{&windows, &cache}, loop);
    engine->AttachBrowser(browser);
    engine->available = true;
    engine->BeforeNavigate("http://example.test/");
  }
  ~BenchEngine() {
    engine.reset();
    platform::SetLogSinkForTesting(nullptr);
  }

  // These members are declared before `engine`, so they outlive the engine that holds their
  // addresses.
  engine_test::ManualLoop loop;
  engine_test::FakeWindows windows;
  engine_test::FakeCache cache;
  std::shared_ptr<engine_test::FakeBrowser> browser = std::make_shared<engine_test::FakeBrowser>();
  std::unique_ptr<CWatchDlg> engine;
};

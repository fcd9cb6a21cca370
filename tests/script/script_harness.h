#pragma once
// The engine running text scripts in its simulated surroundings.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/engine_harness.h"

namespace script_test {

// Remembers what each saved step was called and which result code it carried.
class ScriptEngine : public engine_test::RecordingEngine {
 public:
  using RecordingEngine::RecordingEngine;
  ~ScriptEngine() override { StopProgressCapture(); }
  void SaveResults() override {
    savedNames.push_back(eventName);
    savedCodes.push_back(resultCode);
    RecordingEngine::SaveResults();
  }
  std::vector<std::string> savedNames;
  std::vector<int32_t> savedCodes;
};

class ScriptTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    setenv("LOADPROBE_LOCK_DIR", (storeDir / "locks").c_str(), 1);
  }

  void CreateScriptEngine() {
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kConfigurationKey);
    platform::RegistryKey::Create(platform::RegRoot::CurrentUser, kHandOffKey);
    NameResultBase();
    auto created = std::make_unique<ScriptEngine>(EngineServices{&windows, &cache}, loop);
    script = created.get();
    engine = std::move(created);
    engine->AttachBrowser(browser);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (storeDir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Starts a script the way timer 2 does.
  bool Run(const std::string& text) { return script->RunScript(WriteFile("test.txt", text)); }

  // The browser loads the page it was sent to and the network then stays quiet.
  void LoadPage(const std::string& url, int32_t code = 0) {
    engine->BeforeNavigate(url);
    Advance(500);
    engine->DocumentComplete(url, code);
    Advance(2500);
    loop.Fire(kPageCheckTimer);
  }

  std::optional<uint32_t> HandOffValue(const std::string& name) {
    uint32_t value = 0;
    auto key = platform::RegistryKey::Open(platform::RegRoot::CurrentUser, kHandOffKey);
    if (!key || !key->ReadDword(name, value)) return std::nullopt;
    return value;
  }

  size_t LogCount(const std::string& text) const {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  ScriptEngine* script = nullptr;
};

}  // namespace script_test

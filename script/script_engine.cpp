/*
 * Gives the engine's script entry points their reduced behavior here. Loading or running a text or
 * XML script only logs and fails, starting an XML step clears the recorded events, and running a
 * script can only mark the engine available.
 */
#include "script/script_engine.h"

#include "platform/log.h"

bool CScriptEngine::LoadScript(const std::string& path) {
  platform::Log("[Veltrane] - Text scripts are not available in this build - '%s'\n", path.c_str());
  return false;
}

bool CScriptEngine::RunScript(const std::string& path) { return LoadScript(path); }

void CScriptEngine::StartXmlStep() {
  EngineGuard lock(engineLock);
  events.clear();
}

void CScriptEngine::ExecuteScript(bool makeAvailable) {
  if (makeAvailable) available = 1;
}

bool CXmlScript::StartXmlScript(const std::string& path) {
  platform::Log("[Veltrane] - XML scripts are not available in this build - '%s'\n", path.c_str());
  xmlActive = false;
  return false;
}

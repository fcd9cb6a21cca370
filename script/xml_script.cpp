#include "script/xml_script.h"

#include "platform/log.h"

bool CXmlScript::StartXmlScript(const std::string& path) {
  platform::Log("[Veltrane] - XML scripts are not available in this build - '%s'\n", path.c_str());
  xmlActive = false;
  return false;
}

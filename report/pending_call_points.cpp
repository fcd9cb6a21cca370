// Call points of the reporting layer whose parts are built elsewhere. Each body is
// replaced where its part is built; until then the result set simply lacks that file,
// and the page record prints the value's reset state.
#include "report/veltrane_reporting.h"

void CVeltraneReporting::SaveBodies(const std::string&) {}
void CVeltraneReporting::SaveTimeline(const std::string&) {}
void CVeltraneReporting::SaveTimedEvents(const std::string&) {}
void CVeltraneReporting::SavePageContentFiles() {}
int32_t CVeltraneReporting::CountDomElements() { return 0; }
CVeltraneReporting::NavigationTimings CVeltraneReporting::ReadNavigationTimings() { return {}; }
bool CVeltraneReporting::ReleaseWaitingXmlStep() { return false; }

// Call points of the reporting layer whose parts are built elsewhere. Each body is
// replaced where its part is built; until then the result set simply lacks that file,
// and the page record prints the value's reset state.
#include "report/veltrane_reporting.h"

bool CVeltraneReporting::ReleaseWaitingXmlStep() { return false; }

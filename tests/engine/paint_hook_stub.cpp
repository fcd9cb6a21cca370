// A paint-notification library as a test sees it: it remembers what it was told.
#include <cstdint>

namespace {
uint64_t watched = 0;
int updated = 0;
}  // namespace

extern "C" void SetGDIWindow(uint64_t window, uint64_t, uint32_t) { watched = window; }
extern "C" void SetGDIWindowUpdated(int flag) { updated = flag; }
extern "C" int GDIWindowUpdated() { return updated + (watched != 0 ? 10 : 0); }

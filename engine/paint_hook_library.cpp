/*
 * Opens the paint-notification library and binds its entry points by symbol name. A failed open
 * returns every pointer null, and each missing symbol leaves only its own pointer null.
 */
#include "engine/paint_hook_library.h"

#include <dlfcn.h>

#include "platform/log.h"

PaintHookLibrary PaintHookLibrary::Load(const std::string& path) {
  PaintHookLibrary library;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return library;
  platform::Log("[Veltrane] - Paint notification library loaded: %s\n", path.c_str());
  library.setWindow = reinterpret_cast<decltype(library.setWindow)>(dlsym(handle, "SetGDIWindow"));
  library.setWindowUpdated = reinterpret_cast<decltype(library.setWindowUpdated)>(dlsym(handle, "SetGDIWindowUpdated"));
  library.windowUpdated = reinterpret_cast<decltype(library.windowUpdated)>(dlsym(handle, "GDIWindowUpdated"));
  return library;
}

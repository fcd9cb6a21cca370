#pragma once
// The optional external paint-notification library: "qvtghook.so" beside the program, with
// three entry points under plain C names. It watches the browser's content window and
// tells the notify window, with the given message, when that window paints; the engine
// then reads and clears its updated flag instead of its own. Without the library nothing
// changes: the display's damage events drive the render checks.
//
//   extern "C" void SetGDIWindow(uint64_t watched, uint64_t notify, uint32_t message);
//   extern "C" void SetGDIWindowUpdated(int updated);
//   extern "C" int GDIWindowUpdated(void);
#include <cstdint>
#include <string>

inline constexpr char kPaintHookLibraryName[] = "qvtghook.so";
// The message the library sends the notify window when the watched window painted.
inline constexpr uint32_t kPaintHookMessage = 1032;

struct PaintHookLibrary {
  void (*setWindow)(uint64_t watched, uint64_t notify, uint32_t message) = nullptr;
  void (*setWindowUpdated)(int updated) = nullptr;
  int (*windowUpdated)() = nullptr;

  // Binds what the library at `path` offers (each entry point may be missing); the library
  // stays loaded. Nothing is bound when there is no such library.
  static PaintHookLibrary Load(const std::string& path);
};

#pragma once
// Process-wide: set while the engine copies a window, so that the paints the copy itself
// causes are not taken for the page's. Read without a lock by whatever reports paints.
#include <atomic>

namespace browser {

inline std::atomic<bool> capturing{false};

}  // namespace browser

#pragma once
// The flags of SaveWaterfall: which of the dialog's views it draws.
#include <cstdint>

// The checklist instead of the waterfall.
inline constexpr uint32_t kSaveChecklistView = 1;

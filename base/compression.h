#pragma once
// Size estimates of compressed transfers.
#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// The length of `data` compressed in the zlib format at `level` (0-9), counted without
// keeping the output; nothing when zlib fails.
std::optional<size_t> ZlibCompressedSize(std::string_view data, int level);

}  // namespace base

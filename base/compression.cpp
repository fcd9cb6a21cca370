#include "base/compression.h"

#include <zlib.h>

#include <array>

namespace base {

std::optional<size_t> ZlibCompressedSize(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) return std::nullopt;
  std::array<Bytef, 64 * 1024> window;
  size_t total = 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  int result = Z_OK;
  // zlib counts avail_in in 32 bits; larger inputs go in slices.
  size_t remaining = data.size();
  do {
    const uInt slice = remaining > (1u << 30) ? (1u << 30) : static_cast<uInt>(remaining);
    stream.avail_in = slice;
    remaining -= slice;
    const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = window.data();
      stream.avail_out = window.size();
      result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) break;
      total += window.size() - stream.avail_out;
    } while (stream.avail_out == 0);
  } while (remaining > 0 && result != Z_STREAM_ERROR);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return total;
}

}  // namespace base

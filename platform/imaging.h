#pragma once
// Decoding and encoding of the project's images: JPEG (libjpeg-turbo), PNG (libpng) and
// GIF (giflib). Malformed data never crashes; it fails the call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/image.h"

namespace platform {

enum class ImageFormat { kUnknown, kJpeg, kPng, kGif };

// Recognises a format by its signature alone.
ImageFormat DetectImageFormat(std::span<const uint8_t> data);

struct DecodedImage {
  ImageFormat format = ImageFormat::kUnknown;
  Image image;  // 24-bit; transparent pixels are laid on white
};

// JPEG, PNG or GIF (its first frame); nothing for any other data, broken data or
// pictures above kMaxDecodedPixels.
std::optional<DecodedImage> DecodeImage(std::span<const uint8_t> data);
inline constexpr int64_t kMaxDecodedPixels = 64'000'000;

// Walks the markers of a JPEG file from its start and calls visit(marker, offset,
// length) for each: offset of the 0xFF that opens it, length of the whole segment
// (a scan includes its entropy-coded data and restart markers; one cut short runs to the
// end of the data). Stops at the first byte
// that is not a marker, at a damaged length, or when visit returns false.
template <typename Visit>
void ForEachJpegSegment(std::span<const uint8_t> data, Visit&& visit);

// A JPEG file in memory, baseline or progressive; quality 1 to 100. Empty on failure.
std::vector<uint8_t> EncodeJpeg(const Image& image, int quality, bool progressive = false);
// A JPEG file re-encoded at `quality` without leaving the frequency domain: the
// coefficients are re-quantised with the tables of that quality, so the estimate costs
// no colour conversion or transform. Nothing when the file cannot be read.
std::optional<std::vector<uint8_t>> RecompressJpeg(std::span<const uint8_t> jpeg, int quality, bool progressive);
// A PNG file in memory. Empty on failure.
std::vector<uint8_t> EncodePng(const Image& image);

template <typename Visit>
void ForEachJpegSegment(std::span<const uint8_t> data, Visit&& visit) {
  size_t at = 0;
  while (at < data.size() && data[at] == 0xFF) {
    const size_t start = at;
    while (at < data.size() && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= data.size()) return;
    const uint8_t marker = data[at++];
    const bool standalone = marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
    if (!standalone) {
      if (at + 2 > data.size()) return;
      const size_t length = (size_t{data[at]} << 8) | data[at + 1];
      if (length < 2 || at + length > data.size()) return;
      at += length;
    }
    if (marker == 0xDA) {
      // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
      for (;;) {
        while (at < data.size() && data[at] != 0xFF) ++at;
        size_t next = at + 1;
        while (next < data.size() && data[next] == 0xFF) ++next;
        if (next >= data.size()) {
          visit(marker, start, data.size() - start);
          return;
        }
        if (data[next] != 0x00 && (data[next] < 0xD0 || data[next] > 0xD7)) break;
        at = next + 1;
      }
    }
    if (!visit(marker, start, at - start)) return;
  }
}

}  // namespace platform

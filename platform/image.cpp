/*
 * Keeps pixels in one zero-filled byte buffer whose rows lie stride bytes apart. Every pixel
 * access goes through Row, which checks the row, while GetPixel and SetPixel also check the
 * column.
 */
#include "platform/image.h"

#include <cstring>
#include <stdexcept>

namespace platform {

Image::Image(int width, int height, int bitsPerPixel) : bitsPerPixel_(bitsPerPixel) {
  if (width < 0 || height < 0 || (bitsPerPixel != 24 && bitsPerPixel != 8)) {
    throw std::invalid_argument("image size or depth not supported");
  }
  // Rows round up to whole 32-bit words: width 3 at 24 bits is 9 bytes padded to 12, and width 5
  // at 8 bits is 5 bytes padded to 8.
  int64_t stride = (static_cast<int64_t>(width) * bitsPerPixel + 31) / 32 * 4;
  if (stride > INT32_MAX) throw std::invalid_argument("image too wide");
  width_ = width;
  height_ = height;
  stride_ = static_cast<int>(stride);
  bits_.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
}

uint8_t* Image::Row(int yFromBottom) {
  if (yFromBottom < 0 || yFromBottom >= height_) return nullptr;
  return bits_.data() + static_cast<size_t>(yFromBottom) * static_cast<size_t>(stride_);
}

// Shares the bounds check of the non-const overload; the cast only lets it reuse that code.
const uint8_t* Image::Row(int yFromBottom) const { return const_cast<Image*>(this)->Row(yFromBottom); }

Image::Rgb Image::GetPixel(int x, int yFromBottom) const {
  const uint8_t* row = Row(yFromBottom);
  if (!row || x < 0 || x >= width_) return Rgb{};
  if (bitsPerPixel_ == 8) return Rgb{row[x], row[x], row[x]};
  const uint8_t* pixel = row + 3 * x;
  return Rgb{pixel[2], pixel[1], pixel[0]};
}

void Image::SetPixel(int x, int yFromBottom, Rgb color) {
  uint8_t* row = Row(yFromBottom);
  if (!row || x < 0 || x >= width_) return;
  if (bitsPerPixel_ == 8) {
    // Luma weights of ITU-R BT.601, in integers.
    row[x] = static_cast<uint8_t>((color.red * 299 + color.green * 587 + color.blue * 114 + 500) / 1000);
    return;
  }
  uint8_t* pixel = row + 3 * x;
  pixel[0] = color.blue;
  pixel[1] = color.green;
  pixel[2] = color.red;
}

void Image::Fill(Rgb color) {
  if (empty()) return;
  // One row pixel by pixel, the others copied from it: captures fill whole windows.
  for (int x = 0; x < width_; ++x) SetPixel(x, 0, color);
  for (int y = 1; y < height_; ++y) std::memcpy(Row(y), Row(0), static_cast<size_t>(stride_));
}

}  // namespace platform

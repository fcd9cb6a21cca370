#pragma once
// The project's image: 24-bit (or 8-bit grey) pixels with rows stored bottom-up and
// padded to 4 bytes, as the render checks address them.
#include <cstdint>
#include <vector>

namespace platform {

class Image {
 public:
  Image() = default;
  // Black pixels; throws std::invalid_argument for a negative size or a depth other
  // than 24 or 8.
  Image(int width, int height, int bitsPerPixel = 24);

  int width() const { return width_; }
  int height() const { return height_; }
  int bitsPerPixel() const { return bitsPerPixel_; }
  int stride() const { return stride_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  // Row y counted from the bottom (row 0 is the lowest row of the picture); nullptr
  // outside the image.
  uint8_t* Row(int yFromBottom);
  const uint8_t* Row(int yFromBottom) const;

  struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
  };
  // 24-bit pixels are stored blue, green, red; 8-bit pixels are grey levels (colours
  // written to them become their luma). Outside the image reads are black and writes
  // are ignored.
  Rgb GetPixel(int x, int yFromBottom) const;
  void SetPixel(int x, int yFromBottom, Rgb color);
  void Fill(Rgb color);

 private:
  int width_ = 0;
  int height_ = 0;
  int bitsPerPixel_ = 24;
  int stride_ = 0;
  std::vector<uint8_t> bits_;
};

}  // namespace platform

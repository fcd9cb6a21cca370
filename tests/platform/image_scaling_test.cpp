#include "platform/image_scaling.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ImageScalingTest, ResampleGivesExactlyTheAskedSizeWhateverTheAspect) {
  struct Case {
    int fromWidth, fromHeight, toWidth, toHeight;
  };
  const Case cases[] = {{1280, 1024, 1024, 768}, {600, 2000, 1024, 768}, {1024, 768, 400, 300}, {3, 2, 10, 7}};
  for (const Case& c : cases) {
    Image source(c.fromWidth, c.fromHeight);
    source.Fill({40, 80, 120});
    const Image resampled = Resample(source, c.toWidth, c.toHeight);
    ASSERT_EQ(resampled.width(), c.toWidth);
    ASSERT_EQ(resampled.height(), c.toHeight);
    EXPECT_EQ(resampled.bitsPerPixel(), 24);
    // A plain picture stays plain to its edges: the border is not blended with black.
    for (const auto& [x, y] : {std::pair{0, 0}, {c.toWidth - 1, c.toHeight - 1}, {c.toWidth / 2, c.toHeight / 2}}) {
      const Image::Rgb pixel = resampled.GetPixel(x, y);
      EXPECT_EQ(pixel.red, 40);
      EXPECT_EQ(pixel.green, 80);
      EXPECT_EQ(pixel.blue, 120);
    }
  }
}

TEST(ImageScalingTest, ResampleKeepsTheTopOfThePictureOnTop) {
  // Top half red, bottom half blue; rows are counted from the bottom.
  Image source(100, 100);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) source.SetPixel(x, y, y >= 50 ? Image::Rgb{255, 0, 0} : Image::Rgb{0, 0, 255});
  }
  const Image half = Resample(source, 50, 50);
  EXPECT_EQ(half.GetPixel(25, 45).red, 255);
  EXPECT_EQ(half.GetPixel(25, 45).blue, 0);
  EXPECT_EQ(half.GetPixel(25, 5).blue, 255);
  EXPECT_EQ(half.GetPixel(25, 5).red, 0);
  // Shrinking averages: a fine black and white check becomes grey.
  Image check(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) check.SetPixel(x, y, (x + y) % 2 ? Image::Rgb{255, 255, 255} : Image::Rgb{});
  }
  const int grey = Resample(check, 16, 16).GetPixel(8, 8).green;
  EXPECT_GT(grey, 100);
  EXPECT_LT(grey, 155);
}

TEST(ImageScalingTest, GreyImagesStayGreyAndBadSizesGiveNothing) {
  Image grey(20, 10, 8);
  grey.Fill({90, 90, 90});
  const Image resampled = Resample(grey, 7, 3);
  EXPECT_EQ(resampled.bitsPerPixel(), 8);
  EXPECT_EQ(resampled.GetPixel(3, 1).red, 90);
  EXPECT_TRUE(Resample(grey, 0, 5).empty());
  EXPECT_TRUE(Resample(grey, 5, -1).empty());
  EXPECT_TRUE(Resample(Image(), 5, 5).empty());
}

TEST(ImageScalingTest, SurfaceRoundTripKeepsEveryPixel) {
  Image image(5, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) image.SetPixel(x, y, {static_cast<uint8_t>(x * 50), static_cast<uint8_t>(y * 100), 7});
  }
  CairoSurface surface = SurfaceFromImage(image);
  ASSERT_TRUE(surface);
  const Image back = ImageFromSurface(surface.get());
  ASSERT_EQ(back.width(), 5);
  ASSERT_EQ(back.height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(back.GetPixel(x, y).red, x * 50);
      EXPECT_EQ(back.GetPixel(x, y).green, y * 100);
    }
  }
  EXPECT_FALSE(SurfaceFromImage(Image()));
  EXPECT_TRUE(ImageFromSurface(nullptr).empty());
}

}  // namespace
}  // namespace platform

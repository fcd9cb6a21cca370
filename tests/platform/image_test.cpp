#include "platform/image.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ImageTest, RowsArePaddedToFourBytes) {
  struct Case {
    int width, bitsPerPixel, stride;
  };
  const Case cases[] = {{1, 24, 4}, {3, 24, 12}, {4, 24, 12}, {5, 24, 16}, {1, 8, 4}, {5, 8, 8}, {8, 8, 8}, {0, 24, 0}};
  for (const Case& c : cases) {
    Image image(c.width, 2, c.bitsPerPixel);
    EXPECT_EQ(image.stride(), c.stride) << c.width << "x" << c.bitsPerPixel;
    if (c.width > 0) {
      EXPECT_EQ(image.Row(1) - image.Row(0), c.stride);
    }
  }
}

TEST(ImageTest, PixelsAreStoredBlueGreenRedFromTheBottomRow) {
  Image image(2, 3);
  image.SetPixel(1, 0, {10, 20, 30});
  const uint8_t* bottom = image.Row(0);
  EXPECT_EQ(bottom[3], 30);
  EXPECT_EQ(bottom[4], 20);
  EXPECT_EQ(bottom[5], 10);
  Image::Rgb read = image.GetPixel(1, 0);
  EXPECT_EQ(read.red, 10);
  EXPECT_EQ(read.green, 20);
  EXPECT_EQ(read.blue, 30);
  EXPECT_EQ(image.GetPixel(1, 2).red, 0);  // the top row is untouched
}

TEST(ImageTest, GreyImagesHoldTheLumaOfAColour) {
  Image image(1, 1, 8);
  const std::pair<Image::Rgb, uint8_t> cases[] = {
      {{255, 255, 255}, 255}, {{0, 0, 0}, 0}, {{255, 0, 0}, 76}, {{0, 255, 0}, 150}, {{0, 0, 255}, 29}};
  for (const auto& [colour, grey] : cases) {
    image.SetPixel(0, 0, colour);
    EXPECT_EQ(image.Row(0)[0], grey);
    EXPECT_EQ(image.GetPixel(0, 0).green, grey);
  }
}

TEST(ImageTest, FillCoversEveryPixelButNotThePadding) {
  Image image(3, 2);
  image.Fill({1, 2, 3});
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(image.GetPixel(x, y).blue, 3);
    for (int pad = 9; pad < image.stride(); ++pad) EXPECT_EQ(image.Row(y)[pad], 0);
  }
}

TEST(ImageTest, AccessOutsideTheImageIsHarmless) {
  Image image(2, 2);
  image.Fill({9, 9, 9});
  image.SetPixel(2, 0, {1, 1, 1});
  image.SetPixel(-1, 0, {1, 1, 1});
  image.SetPixel(0, 2, {1, 1, 1});
  EXPECT_EQ(image.GetPixel(5, 5).red, 0);
  EXPECT_EQ(image.Row(2), nullptr);
  EXPECT_EQ(image.Row(-1), nullptr);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) EXPECT_EQ(image.GetPixel(x, y).red, 9);
  }
}

TEST(ImageTest, UnsupportedShapesAreRefused) {
  EXPECT_THROW(Image(-1, 1), std::invalid_argument);
  EXPECT_THROW(Image(1, 1, 32), std::invalid_argument);
  EXPECT_TRUE(Image().empty());
}

}  // namespace
}  // namespace platform

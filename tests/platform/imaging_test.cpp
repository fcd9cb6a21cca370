#include "platform/imaging.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

using platform::DecodeImage;
using platform::Image;
using platform::ImageFormat;

// A byte literal with its zero bytes.
template <size_t N>
std::string Raw(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Top half red, bottom half blue, so orientation shows.
Image TwoBands(int width, int height) {
  Image image(width, height, 24);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.SetPixel(x, y, y < height / 2 ? Image::Rgb{0, 0, 255} : Image::Rgb{255, 0, 0});
    }
  }
  return image;
}

int CountScans(const std::vector<uint8_t>& jpeg) {
  int scans = 0;
  platform::ForEachJpegSegment(jpeg, [&](uint8_t marker, size_t, size_t) {
    scans += marker == 0xDA;
    return true;
  });
  return scans;
}

TEST(Imaging, PngRoundTripKeepsPixelsAndOrientation) {
  const Image original = TwoBands(5, 4);
  const auto decoded = DecodeImage(platform::EncodePng(original));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->format, ImageFormat::kPng);
  ASSERT_EQ(decoded->image.width(), 5);
  ASSERT_EQ(decoded->image.height(), 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(decoded->image.GetPixel(x, y).red, original.GetPixel(x, y).red);
      EXPECT_EQ(decoded->image.GetPixel(x, y).blue, original.GetPixel(x, y).blue);
    }
  }
}

TEST(Imaging, JpegBaselineAndProgressive) {
  const Image original = TwoBands(64, 48);
  const std::vector<uint8_t> baseline = platform::EncodeJpeg(original, 85, false);
  const std::vector<uint8_t> progressive = platform::EncodeJpeg(original, 85, true);
  EXPECT_EQ(CountScans(baseline), 1);
  EXPECT_GT(CountScans(progressive), 1);
  for (const auto& file : {baseline, progressive}) {
    const auto decoded = DecodeImage(file);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->format, ImageFormat::kJpeg);
    EXPECT_GT(decoded->image.GetPixel(10, 40).red, 200);  // top band
    EXPECT_GT(decoded->image.GetPixel(10, 5).blue, 200);  // bottom band
  }
}

TEST(Imaging, RecompressJpegInTheFrequencyDomain) {
  platform::Image picture(96, 64, 24);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x)
      picture.SetPixel(x, y, {static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y * 3), static_cast<uint8_t>(x + y)});
  }
  const std::vector<uint8_t> fine = platform::EncodeJpeg(picture, 100);
  const auto recompressed = platform::RecompressJpeg(fine, 85, true);
  ASSERT_TRUE(recompressed.has_value());
  EXPECT_LT(recompressed->size(), fine.size());
  EXPECT_GT(CountScans(*recompressed), 1);
  // Close to what a full decode and encode at the same quality gives.
  const std::vector<uint8_t> reencoded = platform::EncodeJpeg(DecodeImage(fine)->image, 85, true);
  EXPECT_NEAR(static_cast<double>(recompressed->size()), static_cast<double>(reencoded.size()),
              0.1 * static_cast<double>(reencoded.size()));
  const auto decoded = DecodeImage(*recompressed);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width(), 96);
  EXPECT_NEAR(decoded->image.GetPixel(40, 20).red, picture.GetPixel(40, 20).red, 12);

  EXPECT_FALSE(platform::RecompressJpeg(platform::EncodePng(picture), 85, true).has_value());
  EXPECT_FALSE(platform::RecompressJpeg(std::vector<uint8_t>(fine.begin(), fine.begin() + 100), 85, true).has_value());
}

TEST(Imaging, GreyImagesEncode) {
  Image grey(8, 8, 8);
  grey.Fill({128, 128, 128});
  EXPECT_TRUE(DecodeImage(platform::EncodeJpeg(grey, 90)).has_value());
  EXPECT_TRUE(DecodeImage(platform::EncodePng(grey)).has_value());
}

TEST(Imaging, GifFirstFrame) {
  // 1x1, global colour table (red, blue), one pixel of index 0.
  const std::string gif =
      Raw("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
          ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;");
  const auto decoded = DecodeImage(Bytes(gif));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->format, ImageFormat::kGif);
  EXPECT_EQ(decoded->image.GetPixel(0, 0).red, 255);
  EXPECT_EQ(decoded->image.GetPixel(0, 0).blue, 0);
}

TEST(Imaging, TransparentGifPixelIsWhite) {
  const std::string gif =
      Raw("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
          "!\xf9\x04\x01\x00\x00\x00\x00"
          ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;");
  const auto decoded = DecodeImage(Bytes(gif));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.GetPixel(0, 0).green, 255);
}

TEST(Imaging, BrokenDataFailsWithoutCrashing) {
  const std::vector<uint8_t> jpeg = platform::EncodeJpeg(TwoBands(32, 32), 80);
  const std::vector<uint8_t> png = platform::EncodePng(TwoBands(32, 32));
  std::vector<std::vector<uint8_t>> broken = {
      {},
      {0xFF, 0xD8, 0xFF, 0xE0},
      std::vector<uint8_t>(png.begin(), png.begin() + 40),
      std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 200),
  };
  // A well-formed PNG header claiming 100000 x 100000 pixels.
  std::vector<uint8_t> huge = png;
  for (size_t at : {16, 20}) {
    huge[at] = 0x00;
    huge[at + 1] = 0x01;
    huge[at + 2] = 0x86;
    huge[at + 3] = 0xA0;
  }
  const uLong crc = crc32(0, &huge[12], 17);  // chunk type and IHDR data
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  broken.push_back(huge);
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> damaged = round % 2 ? jpeg : png;
    for (int flips = 0; flips < 8; ++flips) damaged[random() % damaged.size()] ^= 0x5A;
    broken.push_back(damaged);
  }
  for (const auto& data : broken) {
    const auto decoded = DecodeImage(data);  // must return, whatever it says
    if (decoded) {
      EXPECT_FALSE(decoded->image.empty());
    }
  }
  EXPECT_FALSE(DecodeImage(broken[0]).has_value());
  EXPECT_FALSE(DecodeImage(broken[1]).has_value());
  EXPECT_FALSE(DecodeImage(broken[2]).has_value());
  EXPECT_FALSE(DecodeImage(huge).has_value());
}

TEST(Imaging, DetectsFormatsBySignatureAndLength) {
  EXPECT_EQ(platform::DetectImageFormat(Bytes(Raw("\xFF\xD8\xFF\xE0"))), ImageFormat::kJpeg);
  EXPECT_EQ(platform::DetectImageFormat(Bytes(Raw("\xFF\xD8\xFF"))), ImageFormat::kUnknown);
  EXPECT_EQ(platform::DetectImageFormat(Bytes("GIF89a!")), ImageFormat::kGif);
  EXPECT_EQ(platform::DetectImageFormat(Bytes("GIF87a")), ImageFormat::kUnknown);
  EXPECT_EQ(platform::DetectImageFormat(Bytes("\x89PNG\r\n\x1a\n!")), ImageFormat::kPng);
  EXPECT_EQ(platform::DetectImageFormat(Bytes("<svg/>")), ImageFormat::kUnknown);
}

}  // namespace

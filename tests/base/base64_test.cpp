// Base64 both ways.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base::Base64Encode(bytes), text) << bytes;
    EXPECT_EQ(base::Base64Decode(text), std::string(bytes)) << text;
  }
}

TEST(Base64, BinaryRoundTripUsesPlusAndSlash) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string text = base::Base64Encode(bytes);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(base::Base64Decode(text), bytes);
}

TEST(Base64, TextThatIsNotBase64DecodesToNothing) {
  EXPECT_EQ(base::Base64Decode("Zm9v!"), std::nullopt);
  EXPECT_EQ(base::Base64Decode("Zm9vY"), std::nullopt);
}

}  // namespace

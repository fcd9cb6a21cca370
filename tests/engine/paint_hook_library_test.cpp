// The optional paint-notification library: bound by its entry points' plain names when it
// is there, nothing when it is not.
#include <gtest/gtest.h>

#include "engine/paint_hook_library.h"

namespace {

TEST(PaintHookLibraryTest, EntryPointsAreBoundByName) {
  PaintHookLibrary library = PaintHookLibrary::Load(PAINT_HOOK_STUB);
  ASSERT_NE(library.setWindow, nullptr);
  ASSERT_NE(library.setWindowUpdated, nullptr);
  ASSERT_NE(library.windowUpdated, nullptr);
  library.setWindowUpdated(1);
  EXPECT_EQ(library.windowUpdated(), 1);
  library.setWindow(77, 0, kPaintHookMessage);
  EXPECT_EQ(library.windowUpdated(), 11);
}

TEST(PaintHookLibraryTest, WithoutTheLibraryNothingIsBound) {
  PaintHookLibrary library = PaintHookLibrary::Load("/nonexistent/" + std::string(kPaintHookLibraryName));
  EXPECT_EQ(library.setWindow, nullptr);
  EXPECT_EQ(library.setWindowUpdated, nullptr);
  EXPECT_EQ(library.windowUpdated, nullptr);
}

}  // namespace

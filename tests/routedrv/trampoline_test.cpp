#include "routedrv/trampoline.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace routedrv {
namespace {

constexpr std::uint32_t kTarget = 0x10001000;
constexpr std::uint32_t kTrampoline = 0x20002000;
constexpr std::uint32_t kReplacement = 0x0FFF0000;

using Bytes = std::vector<std::uint8_t>;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Little-endian displacement of a branch whose next instruction is at `next`.
Bytes Rel32(std::uint32_t next, std::uint32_t destination) {
  const std::uint32_t d = destination - next;
  return {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d >> 16),
          static_cast<std::uint8_t>(d >> 24)};
}

// The jump that ends a trampoline whose copy is `layout` bytes long and resumes the
// target at `resumeOffset`.
Bytes JumpBack(std::uint32_t layout, std::uint32_t resumeOffset) {
  return Join({{0xE9}, Rel32(kTrampoline + layout + 5, kTarget + resumeOffset)});
}

const Bytes kPadding = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
const Bytes kCodeBefore = {0x8B, 0xEC, 0x5D, 0xC2, 0x04};  // end of the previous function

struct Case {
  std::string name;
  Bytes code;
  Bytes before;
  bool built;
  PatchForm form;
  Bytes expectedTrampoline;
  std::vector<std::pair<int, int>> moved;  // (target offset, trampoline offset)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TrampolineTest : public ::testing::TestWithParam<Case> {};

TEST_P(TrampolineTest, BuildsTheTrampolineOrRejectsTheTarget) {
  const Case& c = GetParam();
  const Trampoline trampoline = BuildTrampoline(TargetCode{kTarget, c.code, c.before}, kTrampoline);
  ASSERT_EQ(trampoline.built, c.built);
  if (!c.built) return;
  EXPECT_EQ(trampoline.form, c.form);
  EXPECT_EQ(Bytes(trampoline.code.begin(), trampoline.code.begin() + trampoline.codeLength), c.expectedTrampoline);
  std::vector<std::pair<int, int>> moved;
  for (std::size_t i = 0; i < trampoline.movedCount; ++i) {
    moved.emplace_back(trampoline.moved[i].targetOffset, trampoline.moved[i].trampolineOffset);
  }
  EXPECT_EQ(moved, c.moved);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TrampolineTest,
    ::testing::Values(
        Case{"standard_prologue",
             {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x8B, 0xFF, 0x55, 0x8B, 0xEC}, JumpBack(5, 5)}),
             {{0, 0}, {2, 2}, {3, 3}}},
        Case{"relative_call_keeps_destination",
             {0xE8, 0x00, 0x01, 0x00, 0x00, 0xC3},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0xE8}, Rel32(kTrampoline + 5, kTarget + 0x105), JumpBack(5, 5)}),
             {{0, 0}}},
        Case{"relative_jump_keeps_destination",
             {0xE9, 0xF0, 0xFF, 0xFF, 0xFF},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0xE9}, Rel32(kTrampoline + 5, kTarget + 5 - 0x10), JumpBack(5, 5)}),
             {{0, 0}}},
        Case{"short_jump_out_over_padding",
             {0xEB, 0x10, 0xCC, 0xCC, 0xCC},
             kCodeBefore,
             true,
             PatchForm::JumpAtTarget,
             Join({{0xE9}, Rel32(kTrampoline + 5, kTarget + 0x12), JumpBack(5, 2)}),
             {{0, 0}}},
        Case{"short_conditional_becomes_near",
             {0x74, 0x10, 0x8B, 0xFF, 0x90, 0x90},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x0F, 0x84}, Rel32(kTrampoline + 6, kTarget + 0x12), {0x8B, 0xFF, 0x90}, JumpBack(9, 5)}),
             {{0, 0}, {2, 6}, {4, 8}}},
        Case{"hinted_short_conditional_drops_hint",
             {0x3E, 0x75, 0x10, 0x8B, 0xFF},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x0F, 0x85}, Rel32(kTrampoline + 6, kTarget + 0x13), {0x8B, 0xFF}, JumpBack(8, 5)}),
             {{0, 0}, {3, 6}}},
        Case{"near_conditional_keeps_destination",
             {0x0F, 0x8C, 0x00, 0x02, 0x00, 0x00, 0x90},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x0F, 0x8C}, Rel32(kTrampoline + 6, kTarget + 0x206), JumpBack(6, 6)}),
             {{0, 0}}},
        Case{"branch_inside_copied_as_is",
             {0x74, 0x02, 0x33, 0xC0, 0x40, 0xC3},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x74, 0x02, 0x33, 0xC0, 0x40}, JumpBack(5, 5)}),
             {{0, 0}, {2, 2}, {4, 4}}},
        Case{"branch_inside_reaimed_past_a_rewritten_one",
             {0x74, 0x02, 0xEB, 0x10, 0x90},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x74, 0x05, 0xE9}, Rel32(kTrampoline + 7, kTarget + 0x14), {0x90}, JumpBack(8, 5)}),
             {{0, 0}, {2, 2}, {4, 7}}},
        Case{"loop_inside_copied",
             {0x49, 0xE2, 0xFD, 0x90, 0x90},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x49, 0xE2, 0xFD, 0x90, 0x90}, JumpBack(5, 5)}),
             {{0, 0}, {1, 1}, {3, 3}, {4, 4}}},
        Case{"return_not_final_when_branch_points_past_it",
             {0x74, 0x01, 0xC3, 0x40, 0xC3},
             kCodeBefore,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x74, 0x01, 0xC3, 0x40, 0xC3}, JumpBack(5, 5)}),
             {{0, 0}, {2, 2}, {3, 3}, {4, 4}}},
        Case{"short_function_then_padding",
             {0x33, 0xC0, 0xC3, 0xCC, 0x90},
             kCodeBefore,
             true,
             PatchForm::JumpAtTarget,
             Join({{0x33, 0xC0, 0xC3}, JumpBack(3, 3)}),
             {{0, 0}, {2, 2}}},
        Case{"short_function_patched_above",
             {0x33, 0xC0, 0xC3, 0x55, 0x8B},
             kPadding,
             true,
             PatchForm::PatchAbove,
             Join({{0x33, 0xC0, 0xC3}, JumpBack(3, 3)}),
             {{0, 0}, {2, 2}}},
        Case{"two_byte_function_patched_above",
             {0xEB, 0x20, 0x55, 0x8B, 0xEC},
             {0x90, 0x90, 0x90, 0x90, 0x90},
             true,
             PatchForm::PatchAbove,
             Join({{0xE9}, Rel32(kTrampoline + 5, kTarget + 0x22), JumpBack(5, 2)}),
             {{0, 0}}},
        Case{"indirect_jump_thunk",
             {0xFF, 0x25, 0xA0, 0x51, 0x94, 0x68, 0x90, 0x90},
             kPadding,
             true,
             PatchForm::JumpAtTarget,
             Join({{0xFF, 0x25, 0xA0, 0x51, 0x94, 0x68}, JumpBack(6, 6)}),
             {{0, 0}}},
        // rejected targets
        Case{"loop_to_outside", {0xE2, 0x10, 0x90, 0x90, 0x90}, kPadding, false, {}, {}, {}},
        Case{"jecxz_to_outside", {0xE3, 0x40, 0x90, 0x90, 0x90}, kPadding, false, {}, {}, {}},
        Case{"short_function_no_padding", {0x33, 0xC0, 0xC3, 0x55, 0x8B}, kCodeBefore, false, {}, {}, {}},
        Case{"one_byte_function", {0xC3, 0x55, 0x8B, 0xEC, 0x90}, kPadding, false, {}, {}, {}},
        Case{"one_byte_function_at_region_start", {0xC3, 0x55, 0x8B, 0xEC, 0x90}, {}, false, {}, {}, {}},
        Case{"invalid_encoding", {0x55, 0xD6, 0x90, 0x90, 0x90}, kPadding, false, {}, {}, {}},
        Case{"code_ends_inside_instruction", {0x55, 0xB8, 0x01}, kPadding, false, {}, {}, {}},
        Case{"branch_into_an_instruction", {0x74, 0x01, 0xB8, 0x01, 0x02, 0x03, 0x04}, kPadding, false, {}, {}, {}},
        Case{"sixteen_bit_call", {0x66, 0xE8, 0x10, 0x00, 0x90}, kPadding, false, {}, {}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TargetPatchTest, JumpAtTargetOverwritesFiveBytes) {
  const TargetPatch patch = BuildTargetPatch(PatchForm::JumpAtTarget, kTarget, kReplacement);
  EXPECT_EQ(patch.address, kTarget);
  EXPECT_EQ(Bytes(patch.bytes.begin(), patch.bytes.begin() + patch.length),
            Join({{0xE9}, Rel32(kTarget + 5, kReplacement)}));
}

TEST(TargetPatchTest, PatchAboveJumpsFromThePaddingAndBackFromTheTarget) {
  const TargetPatch patch = BuildTargetPatch(PatchForm::PatchAbove, kTarget, kReplacement);
  EXPECT_EQ(patch.address, kTarget - 5);
  EXPECT_EQ(Bytes(patch.bytes.begin(), patch.bytes.begin() + patch.length),
            Join({{0xE9}, Rel32(kTarget, kReplacement), {0xEB, 0xF9}}));
  // The short jump at the target lands on the long jump.
  EXPECT_EQ(kTarget + 2 + static_cast<std::int8_t>(patch.bytes[6]), patch.address);
}

}  // namespace
}  // namespace routedrv

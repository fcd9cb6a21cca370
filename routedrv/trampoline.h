// Builds the trampoline of an inline hook and the bytes patched over its target.
// Portable: works on copies of the code with explicit 32-bit addresses, so the same
// code runs inside the Windows library and in the native tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace routedrv {

inline constexpr std::size_t kJumpLength = 5;           // E9 rel32
inline constexpr std::size_t kTrampolineSlotSize = 32;  // one slot of an executable block
inline constexpr std::size_t kMaxMovedInstructions = 8;

enum class PatchForm : std::uint8_t {
  JumpAtTarget,  // jump to the replacement over the target's first five bytes
  PatchAbove,    // jump in the five padding bytes before the target, short jump back at it
};

struct MovedInstruction {
  std::uint8_t targetOffset;
  std::uint8_t trampolineOffset;
};

// The code around a hook target, as read from the process.
struct TargetCode {
  std::uint32_t address = 0;
  std::span<const std::uint8_t> bytes;        // starting at `address`
  std::span<const std::uint8_t> bytesBefore;  // the bytes just before `address` (may be empty)
};

struct Trampoline {
  bool built = false;  // false: the target cannot be hooked
  PatchForm form = PatchForm::JumpAtTarget;
  std::array<std::uint8_t, kTrampolineSlotSize> code{};
  std::uint8_t codeLength = 0;
  std::array<MovedInstruction, kMaxMovedInstructions> moved{};
  std::uint8_t movedCount = 0;
};

// Copies the first instructions of `target` into a trampoline placed at
// `trampolineAddress`, rewriting relative branches so they keep their destinations.
Trampoline BuildTrampoline(const TargetCode& target, std::uint32_t trampolineAddress);

// Bytes written to divert the target to `replacement`; `address` is where they go.
struct TargetPatch {
  std::uint32_t address = 0;
  std::array<std::uint8_t, kJumpLength + 2> bytes{};
  std::uint8_t length = 0;
};

TargetPatch BuildTargetPatch(PatchForm form, std::uint32_t target, std::uint32_t replacement);

}  // namespace routedrv

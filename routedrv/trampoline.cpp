#include "routedrv/trampoline.h"

#include <algorithm>

#include "routedrv/instruction_length.h"

namespace routedrv {
namespace {

enum class Branch : std::uint8_t {
  None,
  RelativeCall,
  RelativeJump,
  ConditionalJump,
  CounterJump,  // LOOP, LOOPE, LOOPNE, JECXZ: short form only
  Return,
  AbsoluteJump,  // indirect or far: copied unchanged, but control does not fall through
};

Branch Classify(const DecodedInstruction& instruction) {
  const std::uint8_t op = instruction.opcode;
  if (instruction.map == OpcodeMap::TwoByte) {
    return op >= 0x80 && op <= 0x8F ? Branch::ConditionalJump : Branch::None;
  }
  if (instruction.map != OpcodeMap::OneByte) return Branch::None;
  if (op == 0xE8) return Branch::RelativeCall;
  if (op == 0xE9 || op == 0xEB) return Branch::RelativeJump;
  if (op >= 0x70 && op <= 0x7F) return Branch::ConditionalJump;
  if (op >= 0xE0 && op <= 0xE3) return Branch::CounterJump;
  if (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF) return Branch::Return;
  if (op == 0xEA) return Branch::AbsoluteJump;
  if (op == 0xFF) {
    const int reg = (instruction.modRm >> 3) & 7;
    if (reg == 4 || reg == 5) return Branch::AbsoluteJump;
  }
  return Branch::None;
}

bool IsRelative(Branch branch) {
  return branch == Branch::RelativeCall || branch == Branch::RelativeJump || branch == Branch::ConditionalJump ||
         branch == Branch::CounterJump;
}

bool IsPadding(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0x00 || b == 0x90 || b == 0xCC; });
}

std::int32_t ReadSigned(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 1) return static_cast<std::int8_t>(bytes[0]);
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  if (bytes.size() == 2) return static_cast<std::int16_t>(value);
  return static_cast<std::int32_t>(value);
}

void WriteLittleEndian32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct PlannedInstruction {
  std::uint8_t offset = 0;
  DecodedInstruction decoded;
  Branch branch = Branch::None;
  std::int32_t destinationOffset = 0;  // relative to the target, for relative branches
  bool internal = false;               // destination within the patched bytes
  std::uint8_t trampolineOffset = 0;
  std::uint8_t trampolineLength = 0;
};

}  // namespace

Trampoline BuildTrampoline(const TargetCode& target, std::uint32_t trampolineAddress) {
  std::array<PlannedInstruction, kMaxMovedInstructions> plan{};
  std::size_t count = 0;
  std::size_t copied = 0;
  std::int32_t furthestForward = -1;  // furthest destination of a copied branch
  bool endsEarly = false;

  while (copied < kJumpLength) {
    if (count == kMaxMovedInstructions) return {};
    PlannedInstruction& step = plan[count];
    step.offset = static_cast<std::uint8_t>(copied);
    step.decoded = DecodeInstruction(target.bytes.subspan(std::min(copied, target.bytes.size())));
    if (step.decoded.invalid) return {};
    step.branch = Classify(step.decoded);
    const std::size_t end = copied + step.decoded.length;
    if (IsRelative(step.branch)) {
      // A 16-bit displacement truncates the instruction pointer: not worth supporting.
      if (step.decoded.operandSizeOverride) return {};
      const auto displacement =
          ReadSigned(target.bytes.subspan(end - step.decoded.immediateSize, step.decoded.immediateSize));
      step.destinationOffset = static_cast<std::int32_t>(end) + displacement;
      step.internal = step.destinationOffset >= 0 && step.destinationOffset < static_cast<std::int32_t>(kJumpLength);
      if (step.branch == Branch::CounterJump && !step.internal) return {};
    }
    ++count;
    copied = end;

    const bool noFallThrough =
        step.branch == Branch::Return || step.branch == Branch::RelativeJump || step.branch == Branch::AbsoluteJump;
    if (noFallThrough && copied < kJumpLength) {
      const std::int32_t ownForward =
          step.branch == Branch::RelativeJump && step.internal ? step.destinationOffset : -1;
      if (std::max(furthestForward, ownForward) < static_cast<std::int32_t>(copied)) {
        endsEarly = true;
        break;
      }
    }
    if (IsRelative(step.branch)) furthestForward = std::max(furthestForward, step.destinationOffset);
  }

  Trampoline trampoline;
  if (endsEarly) {
    if (target.bytes.size() >= kJumpLength && IsPadding(target.bytes.subspan(copied, kJumpLength - copied))) {
      trampoline.form = PatchForm::JumpAtTarget;
    } else if (copied >= 2 && target.bytesBefore.size() >= kJumpLength &&
               IsPadding(target.bytesBefore.last(kJumpLength))) {
      trampoline.form = PatchForm::PatchAbove;
    } else {
      return {};
    }
  }

  std::size_t layout = 0;
  for (std::size_t i = 0; i < count; ++i) {
    PlannedInstruction& step = plan[i];
    step.trampolineOffset = static_cast<std::uint8_t>(layout);
    if (!IsRelative(step.branch) || step.internal) {
      step.trampolineLength = step.decoded.length;
    } else if (step.branch == Branch::ConditionalJump) {
      step.trampolineLength = 6;
    } else {
      step.trampolineLength = kJumpLength;
    }
    layout += step.trampolineLength;
  }
  if (layout + kJumpLength > kTrampolineSlotSize) return {};

  for (std::size_t i = 0; i < count; ++i) {
    const PlannedInstruction& step = plan[i];
    std::uint8_t* out = trampoline.code.data() + step.trampolineOffset;
    const std::uint32_t nextInTrampoline = trampolineAddress + step.trampolineOffset + step.trampolineLength;
    const std::uint32_t destination = target.address + static_cast<std::uint32_t>(step.destinationOffset);
    if (!IsRelative(step.branch) || step.internal) {
      std::copy_n(target.bytes.begin() + step.offset, step.decoded.length, out);
    }
    if (step.internal) {
      // Re-aim at the copy of the destination: rewritten branches between the two
      // may have changed the distance.
      const auto landing = std::find_if(plan.begin(), plan.begin() + count, [&](const PlannedInstruction& p) {
        return p.offset == step.destinationOffset;
      });
      if (landing == plan.begin() + count) return {};
      const std::int32_t displacement = static_cast<std::int32_t>(landing->trampolineOffset) -
                                        static_cast<std::int32_t>(step.trampolineOffset + step.trampolineLength);
      std::uint8_t* field = out + step.decoded.length - step.decoded.immediateSize;
      if (step.decoded.immediateSize == 1) {
        if (displacement < -128 || displacement > 127) return {};
        *field = static_cast<std::uint8_t>(displacement);
      } else {
        WriteLittleEndian32(field, static_cast<std::uint32_t>(displacement));
      }
    } else if (step.branch == Branch::ConditionalJump) {
      out[0] = 0x0F;
      out[1] = static_cast<std::uint8_t>(0x80 | (step.decoded.opcode & 0x0F));
      WriteLittleEndian32(out + 2, destination - nextInTrampoline);
    } else if (step.branch == Branch::RelativeCall || step.branch == Branch::RelativeJump) {
      out[0] = step.branch == Branch::RelativeCall ? 0xE8 : 0xE9;
      WriteLittleEndian32(out + 1, destination - nextInTrampoline);
    }
    trampoline.moved[i] = {step.offset, step.trampolineOffset};
  }

  std::uint8_t* back = trampoline.code.data() + layout;
  back[0] = 0xE9;
  WriteLittleEndian32(back + 1, target.address + static_cast<std::uint32_t>(copied) -
                                    (trampolineAddress + static_cast<std::uint32_t>(layout) + 5));
  trampoline.codeLength = static_cast<std::uint8_t>(layout + kJumpLength);
  trampoline.movedCount = static_cast<std::uint8_t>(count);
  trampoline.built = true;
  return trampoline;
}

TargetPatch BuildTargetPatch(PatchForm form, std::uint32_t target, std::uint32_t replacement) {
  TargetPatch patch;
  patch.address = form == PatchForm::PatchAbove ? target - kJumpLength : target;
  patch.bytes[0] = 0xE9;
  WriteLittleEndian32(patch.bytes.data() + 1, replacement - (patch.address + kJumpLength));
  patch.length = kJumpLength;
  if (form == PatchForm::PatchAbove) {
    patch.bytes[5] = 0xEB;  // short jump back to the long one above
    patch.bytes[6] = 0xF9;
    patch.length = kJumpLength + 2;
  }
  return patch;
}

}  // namespace routedrv

#include "routedrv/instruction_length.h"

#include <array>
#include <cstddef>

namespace routedrv {
namespace {

// What follows an opcode byte, as far as the instruction's length is concerned.
enum class Operands : std::uint8_t {
  None,
  ModRm,
  ModRmImm8,
  ModRmImmZ,        // immediate of operand size (2 or 4)
  ModRmMemoryOnly,  // register form is another instruction set (VEX, EVEX) or undefined
  Imm8,
  Imm16,
  ImmZ,
  Imm16Imm8,     // ENTER
  MemoryOffset,  // MOV AL/EAX <-> moffs: address size
  FarPointer,    // CALLF/JMPF ptr16:z
  GroupF6,       // TEST r/m8, imm8 only for /0 and /1
  GroupF7,       // TEST r/m, immz only for /0 and /1
  GroupFE,       // INC/DEC only
  GroupFF,       // /7 undefined
  GroupC6,       // MOV r/m8, imm8 only for /0
  GroupC7,       // MOV r/m, immz only for /0
  Group8F,       // POP r/m only for /0 (others are XOP)
  Prefix,
  Escape,
  Undefined,
};

constexpr void Fill(std::array<Operands, 256>& table, int first, int last, Operands operands) {
  for (int b = first; b <= last; ++b) table[static_cast<std::size_t>(b)] = operands;
}

constexpr std::array<Operands, 256> BuildOneByteTable() {
  std::array<Operands, 256> t{};
  // The eight ALU rows: r/m forms, then AL,imm8 and eAX,immz.
  for (int row = 0; row < 0x40; row += 8) {
    Fill(t, row, row + 3, Operands::ModRm);
    t[static_cast<std::size_t>(row + 4)] = Operands::Imm8;
    t[static_cast<std::size_t>(row + 5)] = Operands::ImmZ;
  }
  t[0x0F] = Operands::Escape;
  for (int prefix : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}) {
    t[static_cast<std::size_t>(prefix)] = Operands::Prefix;
  }
  t[0x62] = Operands::ModRmMemoryOnly;  // BOUND
  t[0x63] = Operands::ModRm;            // ARPL
  t[0x68] = Operands::ImmZ;
  t[0x69] = Operands::ModRmImmZ;
  t[0x6A] = Operands::Imm8;
  t[0x6B] = Operands::ModRmImm8;
  Fill(t, 0x70, 0x7F, Operands::Imm8);  // Jcc rel8
  t[0x80] = Operands::ModRmImm8;
  t[0x81] = Operands::ModRmImmZ;
  t[0x82] = Operands::ModRmImm8;
  t[0x83] = Operands::ModRmImm8;
  Fill(t, 0x84, 0x8C, Operands::ModRm);
  t[0x8D] = Operands::ModRmMemoryOnly;  // LEA
  t[0x8E] = Operands::ModRm;
  t[0x8F] = Operands::Group8F;
  t[0x9A] = Operands::FarPointer;
  Fill(t, 0xA0, 0xA3, Operands::MemoryOffset);
  t[0xA8] = Operands::Imm8;
  t[0xA9] = Operands::ImmZ;
  Fill(t, 0xB0, 0xB7, Operands::Imm8);
  Fill(t, 0xB8, 0xBF, Operands::ImmZ);
  t[0xC0] = Operands::ModRmImm8;
  t[0xC1] = Operands::ModRmImm8;
  t[0xC2] = Operands::Imm16;
  t[0xC4] = Operands::ModRmMemoryOnly;  // LES
  t[0xC5] = Operands::ModRmMemoryOnly;  // LDS
  t[0xC6] = Operands::GroupC6;
  t[0xC7] = Operands::GroupC7;
  t[0xC8] = Operands::Imm16Imm8;
  t[0xCA] = Operands::Imm16;
  t[0xCD] = Operands::Imm8;
  Fill(t, 0xD0, 0xD3, Operands::ModRm);
  t[0xD4] = Operands::Imm8;
  t[0xD5] = Operands::Imm8;
  t[0xD6] = Operands::Undefined;
  Fill(t, 0xD8, 0xDF, Operands::ModRm);  // x87
  Fill(t, 0xE0, 0xE7, Operands::Imm8);   // LOOPcc, JECXZ, IN, OUT
  t[0xE8] = Operands::ImmZ;
  t[0xE9] = Operands::ImmZ;
  t[0xEA] = Operands::FarPointer;
  t[0xEB] = Operands::Imm8;
  t[0xF6] = Operands::GroupF6;
  t[0xF7] = Operands::GroupF7;
  t[0xFE] = Operands::GroupFE;
  t[0xFF] = Operands::GroupFF;
  return t;
}

constexpr std::array<Operands, 256> BuildTwoByteTable() {
  std::array<Operands, 256> t{};
  Fill(t, 0x00, 0x03, Operands::ModRm);
  t[0x04] = Operands::Undefined;
  t[0x0A] = Operands::Undefined;
  t[0x0C] = Operands::Undefined;
  t[0x0D] = Operands::ModRm;      // PREFETCH
  t[0x0F] = Operands::ModRmImm8;  // 3DNow!, suffix byte as immediate
  Fill(t, 0x10, 0x23, Operands::ModRm);
  Fill(t, 0x24, 0x27, Operands::Undefined);
  Fill(t, 0x28, 0x2F, Operands::ModRm);
  t[0x36] = Operands::Undefined;
  t[0x38] = Operands::Escape;
  t[0x39] = Operands::Undefined;
  t[0x3A] = Operands::Escape;
  Fill(t, 0x3B, 0x3F, Operands::Undefined);
  Fill(t, 0x40, 0x6F, Operands::ModRm);
  Fill(t, 0x70, 0x73, Operands::ModRmImm8);
  Fill(t, 0x74, 0x76, Operands::ModRm);
  t[0x78] = Operands::ModRm;
  t[0x79] = Operands::ModRm;
  t[0x7A] = Operands::Undefined;
  t[0x7B] = Operands::Undefined;
  Fill(t, 0x7C, 0x7F, Operands::ModRm);
  Fill(t, 0x80, 0x8F, Operands::ImmZ);   // Jcc rel32
  Fill(t, 0x90, 0x9F, Operands::ModRm);  // SETcc
  t[0xA3] = Operands::ModRm;
  t[0xA4] = Operands::ModRmImm8;
  t[0xA5] = Operands::ModRm;
  t[0xA6] = Operands::Undefined;
  t[0xA7] = Operands::Undefined;
  t[0xAB] = Operands::ModRm;
  t[0xAC] = Operands::ModRmImm8;
  Fill(t, 0xAD, 0xB9, Operands::ModRm);
  t[0xBA] = Operands::ModRmImm8;
  Fill(t, 0xBB, 0xC1, Operands::ModRm);
  t[0xC2] = Operands::ModRmImm8;
  t[0xC3] = Operands::ModRm;
  Fill(t, 0xC4, 0xC6, Operands::ModRmImm8);
  t[0xC7] = Operands::ModRm;
  Fill(t, 0xD0, 0xFE, Operands::ModRm);
  t[0xFF] = Operands::Undefined;
  return t;
}

constexpr auto kOneByte = BuildOneByteTable();
constexpr auto kTwoByte = BuildTwoByteTable();

// Bytes of ModRM, SIB and displacement, given the ModRM byte and what follows it.
// Returns 0 when the buffer ends first.
std::size_t AddressingLength(std::span<const std::uint8_t> rest, bool sixteenBitAddressing) {
  if (rest.empty()) return 0;
  const std::uint8_t modRm = rest[0];
  const int mod = modRm >> 6;
  const int rm = modRm & 7;
  std::size_t length = 1;
  if (mod == 3) return length;
  if (sixteenBitAddressing) {
    if (mod == 1) return length + 1;
    if (mod == 2 || rm == 6) return length + 2;
    return length;
  }
  if (rm == 4) {
    if (rest.size() < 2) return 0;
    const int base = rest[1] & 7;
    ++length;
    if (mod == 0 && base == 5) return length + 4;
  } else if (mod == 0 && rm == 5) {
    return length + 4;
  }
  if (mod == 1) return length + 1;
  if (mod == 2) return length + 4;
  return length;
}

}  // namespace

DecodedInstruction DecodeInstruction(std::span<const std::uint8_t> code) {
  DecodedInstruction result;
  auto invalid = [&result] {
    result.invalid = true;
    return result;
  };

  std::size_t position = 0;
  while (position < code.size() && kOneByte[code[position]] == Operands::Prefix) {
    if (code[position] == 0x66) result.operandSizeOverride = true;
    if (code[position] == 0x67) result.addressSizeOverride = true;
    if (++position > kMaxInstructionLength) return invalid();
  }
  result.prefixCount = static_cast<std::uint8_t>(position);
  if (position >= code.size()) return invalid();

  Operands operands = kOneByte[code[position]];
  result.opcode = code[position++];
  if (operands == Operands::Escape) {
    if (position >= code.size()) return invalid();
    result.map = OpcodeMap::TwoByte;
    operands = kTwoByte[code[position]];
    result.opcode = code[position++];
    if (operands == Operands::Escape) {
      if (position >= code.size()) return invalid();
      result.map = result.opcode == 0x38 ? OpcodeMap::ThreeByte38 : OpcodeMap::ThreeByte3A;
      operands = result.map == OpcodeMap::ThreeByte38 ? Operands::ModRm : Operands::ModRmImm8;
      result.opcode = code[position++];
    }
  }

  const std::uint8_t immZ = result.operandSizeOverride ? 2 : 4;
  std::uint8_t immediate = 0;
  bool modRm = false;
  switch (operands) {
    case Operands::None: break;
    case Operands::ModRm:
    case Operands::ModRmMemoryOnly:
    case Operands::GroupFE:
    case Operands::GroupFF:
    case Operands::Group8F: modRm = true; break;
    case Operands::ModRmImm8:
    case Operands::GroupC6:
      modRm = true;
      immediate = 1;
      break;
    case Operands::ModRmImmZ:
    case Operands::GroupC7:
      modRm = true;
      immediate = immZ;
      break;
    case Operands::GroupF6:
    case Operands::GroupF7: modRm = true; break;
    case Operands::Imm8: immediate = 1; break;
    case Operands::Imm16: immediate = 2; break;
    case Operands::ImmZ: immediate = immZ; break;
    case Operands::Imm16Imm8: immediate = 3; break;
    case Operands::MemoryOffset: immediate = result.addressSizeOverride ? 2 : 4; break;
    case Operands::FarPointer: immediate = static_cast<std::uint8_t>(immZ + 2); break;
    case Operands::Prefix:
    case Operands::Escape:
    case Operands::Undefined: return invalid();
  }

  if (modRm) {
    if (position >= code.size()) return invalid();
    result.hasModRm = true;
    result.modRm = code[position];
    const int mod = result.modRm >> 6;
    const int reg = (result.modRm >> 3) & 7;
    switch (operands) {
      case Operands::ModRmMemoryOnly:
        if (mod == 3) return invalid();
        break;
      case Operands::GroupF6:
        if (reg < 2) immediate = 1;
        break;
      case Operands::GroupF7:
        if (reg < 2) immediate = immZ;
        break;
      case Operands::GroupFE:
        if (reg > 1) return invalid();
        break;
      case Operands::GroupFF:
        if (reg == 7) return invalid();
        break;
      case Operands::GroupC6:
      case Operands::GroupC7:
      case Operands::Group8F:
        if (reg != 0) return invalid();
        break;
      default: break;
    }
    const std::size_t addressing = AddressingLength(code.subspan(position), result.addressSizeOverride);
    if (addressing == 0) return invalid();
    position += addressing;
  }

  result.immediateSize = immediate;
  position += immediate;
  if (position > code.size() || position > kMaxInstructionLength) return invalid();
  result.length = static_cast<std::uint8_t>(position);
  return result;
}

}  // namespace routedrv

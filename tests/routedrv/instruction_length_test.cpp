/*
 * Checks DecodeInstruction, which takes a byte sequence and returns a DecodedInstruction with the
 * length of its first x86 instruction, or marks it invalid. Each parameterised Encoding pairs
 * bytes with an expected length, where kInvalid means the decoder must refuse them. Valid cases
 * are decoded a second time with more bytes appended, so a length that depended on what follows
 * would show. The last test checks the other parts the decoder reports, for a prefixed branch in
 * the two-byte map.
 */
#include "routedrv/instruction_length.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace routedrv {
namespace {

// Zero can mark invalid because every real instruction is at least one byte long.
constexpr int kInvalid = 0;

struct Encoding {
  std::string name;
  std::vector<std::uint8_t> bytes;
  int expectedLength;  // kInvalid: the decoder must flag the encoding
};

void PrintTo(const Encoding& encoding, std::ostream* out) { *out << encoding.name; }

// Builds count copies of the 0x3E prefix byte followed by one opcode, for the prefix-limit cases.
std::vector<std::uint8_t> Prefixed(std::size_t count, std::uint8_t opcode) {
  std::vector<std::uint8_t> bytes(count, 0x3E);
  bytes.push_back(opcode);
  return bytes;
}

class InstructionLengthTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(InstructionLengthTest, DecodesLengthOrFlagsInvalid) {
  const Encoding& encoding = GetParam();
  const DecodedInstruction decoded = DecodeInstruction(encoding.bytes);
  if (encoding.expectedLength == kInvalid) {
    // For invalid encodings only the flag is checked; the reported length is left open.
    EXPECT_TRUE(decoded.invalid);
    return;
  }
  EXPECT_FALSE(decoded.invalid);
  EXPECT_EQ(decoded.length, encoding.expectedLength);

  // The following code must not change the length: the decoder reads only what it needs.
  std::vector<std::uint8_t> followed = encoding.bytes;
  // The appended bytes begin like the jz_rel32 case, a complete instruction the decoder would
  // count if it read past the first one.
  followed.insert(followed.end(), {0x0F, 0x84, 0xCC, 0xCC, 0xCC, 0xCC});
  EXPECT_EQ(DecodeInstruction(followed).length, encoding.expectedLength);
}

// Expected lengths add up the parts each name gives. mov_eax_ebp_disp32 is opcode, ModRM and a
// 32-bit displacement, 1 + 1 + 4 = 6, and sib_esp_disp32 adds a SIB byte for 7. Size prefixes
// shrink the fields, so sub_sp_imm16 and addr16_disp16 are both 5. Cases marked invalid include
// salc, ud0, vex_c4 and byte runs that end before the instruction does.
INSTANTIATE_TEST_SUITE_P(
    Encodings, InstructionLengthTest,
    ::testing::Values(
        // single bytes and plain ModRM
        Encoding{"nop", {0x90}, 1},
        Encoding{"push_ebp", {0x55}, 1},
        Encoding{"int3", {0xCC}, 1},
        Encoding{"mov_ebp_esp", {0x8B, 0xEC}, 2},
        Encoding{"mov_edi_edi", {0x8B, 0xFF}, 2},
        Encoding{"mov_eax_ebp_minus8", {0x8B, 0x45, 0xF8}, 3},
        Encoding{"mov_eax_ebp_disp32", {0x8B, 0x80, 0x00, 0x01, 0x00, 0x00}, 6},
        Encoding{"mov_eax_absolute", {0x8B, 0x05, 0x10, 0x20, 0x30, 0x40}, 6},
        // SIB forms
        Encoding{"sib_esp_disp8", {0x8B, 0x44, 0x24, 0x04}, 4},
        Encoding{"sib_esp_disp32", {0x8B, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 7},
        Encoding{"sib_no_base_disp32", {0x8B, 0x04, 0x8D, 0x00, 0x10, 0x00, 0x00}, 7},
        Encoding{"sib_ebp_base_disp8", {0x8B, 0x44, 0x25, 0x08}, 4},
        Encoding{"sib_no_disp", {0x8B, 0x04, 0x24}, 3},
        // 16-bit addressing
        Encoding{"addr16_bp_disp8", {0x67, 0x8B, 0x46, 0x02}, 4},
        Encoding{"addr16_absolute", {0x67, 0x8B, 0x06, 0x34, 0x12}, 5},
        Encoding{"addr16_bx", {0x67, 0x8B, 0x07}, 3},
        Encoding{"addr16_disp16", {0x67, 0x8B, 0x87, 0x34, 0x12}, 5},
        // immediates
        Encoding{"sub_esp_imm8", {0x83, 0xEC, 0x10}, 3},
        Encoding{"sub_esp_imm32", {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00}, 6},
        Encoding{"sub_sp_imm16", {0x66, 0x81, 0xEC, 0x00, 0x01}, 5},
        Encoding{"mov_eax_imm32", {0xB8, 0x01, 0x02, 0x03, 0x04}, 5},
        Encoding{"mov_ax_imm16", {0x66, 0xB8, 0x01, 0x02}, 4},
        Encoding{"mov_al_imm8", {0xB0, 0x01}, 2},
        Encoding{"mov_mem_imm32", {0xC7, 0x45, 0xFC, 0x00, 0x00, 0x00, 0x00}, 7},
        Encoding{"mov_abs_imm8", {0xC6, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01}, 7},
        Encoding{"test_cl_imm8", {0xF6, 0xC1, 0x01}, 3},
        Encoding{"not_cl_no_imm", {0xF6, 0xD1}, 2},
        Encoding{"test_ecx_imm32", {0xF7, 0xC1, 0x01, 0x00, 0x00, 0x00}, 6},
        Encoding{"neg_ecx_no_imm", {0xF7, 0xD9}, 2},
        Encoding{"imul_imm32", {0x69, 0xC0, 0x10, 0x00, 0x00, 0x00}, 6},
        Encoding{"imul_imm8", {0x6B, 0xC0, 0x05}, 3},
        Encoding{"push_imm32", {0x68, 0x00, 0x10, 0x00, 0x00}, 5},
        Encoding{"enter", {0xC8, 0x10, 0x00, 0x00}, 4},
        Encoding{"ret_imm16", {0xC2, 0x08, 0x00}, 3},
        Encoding{"int_2e", {0xCD, 0x2E}, 2},
        Encoding{"moffs32", {0xA1, 0x00, 0x10, 0x00, 0x00}, 5},
        Encoding{"moffs16", {0x67, 0xA1, 0x00, 0x10}, 4},
        Encoding{"fs_moffs", {0x64, 0xA1, 0x18, 0x00, 0x00, 0x00}, 6},
        Encoding{"far_jump", {0xEA, 0, 0, 0, 0, 0x23, 0x00}, 7},
        Encoding{"far_jump_16", {0x66, 0xEA, 0, 0, 0x23, 0x00}, 6},
        // branches
        Encoding{"call_rel32", {0xE8, 0x00, 0x00, 0x00, 0x00}, 5},
        Encoding{"jmp_rel32", {0xE9, 0x00, 0x00, 0x00, 0x00}, 5},
        Encoding{"jmp_rel8", {0xEB, 0xFE}, 2},
        Encoding{"jz_rel8", {0x74, 0x10}, 2},
        Encoding{"jz_rel32", {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00}, 6},
        Encoding{"loop", {0xE2, 0xFE}, 2},
        Encoding{"jmp_indirect", {0xFF, 0x25, 0x00, 0x10, 0x00, 0x00}, 6},
        Encoding{"call_indirect_reg", {0xFF, 0xD0}, 2},
        // two- and three-byte maps
        Encoding{"nop_dword", {0x0F, 0x1F, 0x44, 0x00, 0x00}, 5},
        Encoding{"nop_word_disp32", {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, 9},
        Encoding{"movzx", {0x0F, 0xB6, 0xC0}, 3},
        Encoding{"pshufd", {0x66, 0x0F, 0x70, 0xC0, 0x1B}, 5},
        Encoding{"pshufb", {0x0F, 0x38, 0x00, 0xC1}, 4},
        Encoding{"palignr", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6},
        Encoding{"pfadd_3dnow", {0x0F, 0x0F, 0xC1, 0x9E}, 4},
        Encoding{"ud2", {0x0F, 0x0B}, 2},
        Encoding{"rdtsc", {0x0F, 0x31}, 2},
        Encoding{"cpuid", {0x0F, 0xA2}, 2},
        Encoding{"shld_imm8", {0x0F, 0xA4, 0xC1, 0x04}, 4},
        // prefixes
        Encoding{"rep_movsd", {0xF3, 0xA5}, 2},
        Encoding{"lock_cmpxchg", {0xF0, 0x0F, 0xB1, 0x0A}, 4},
        Encoding{"fld_dword", {0xD9, 0x45, 0x08}, 3},
        Encoding{"fstp_st0", {0xDD, 0xD8}, 2},
        Encoding{"fourteen_prefixes", Prefixed(14, 0x90), 15},
        // invalid encodings
        Encoding{"fifteen_prefixes", Prefixed(15, 0x90), kInvalid},
        Encoding{"salc", {0xD6}, kInvalid},
        Encoding{"two_byte_04", {0x0F, 0x04}, kInvalid},
        Encoding{"ud0", {0x0F, 0xFF}, kInvalid},
        Encoding{"ff_slash7", {0xFF, 0xF8}, kInvalid},
        Encoding{"fe_slash2", {0xFE, 0xD0}, kInvalid},
        Encoding{"lea_register", {0x8D, 0xC0}, kInvalid},
        Encoding{"vex_c4", {0xC4, 0xE2, 0x79, 0x18, 0xC0}, kInvalid},
        Encoding{"mov_imm_slash1", {0xC7, 0xC8, 0, 0, 0, 0}, kInvalid},
        Encoding{"pop_slash1_xop", {0x8F, 0xC8}, kInvalid},
        Encoding{"empty", {}, kInvalid},
        Encoding{"prefixes_only", {0x66, 0x66}, kInvalid},
        Encoding{"escape_only", {0x0F}, kInvalid},
        Encoding{"truncated_call", {0xE8, 0x00, 0x00}, kInvalid},
        Encoding{"truncated_modrm", {0x8B}, kInvalid},
        Encoding{"truncated_sib", {0x8B, 0x04}, kInvalid},
        Encoding{"truncated_disp32", {0x8B, 0x05, 0x10, 0x20}, kInvalid},
        Encoding{"too_long_with_immediate",
                 [] {
                   // Ten prefixes plus a ten-byte instruction make 20 bytes. fourteen_prefixes
                   // shows that 15 is the longest length accepted.
                   std::vector<std::uint8_t> bytes(10, 0x3E);
                   bytes.insert(bytes.end(), {0x81, 0x05, 0, 0, 0, 0, 1, 0, 0, 0});
                   return bytes;
                 }(),
                 kInvalid}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return info.param.name; });

TEST(InstructionLengthTest, ReportsPrefixesAndImmediateOfARelativeBranch) {
  // One 0x3E prefix, the 0x0F escape, opcode 0x85 and four offset bytes: 1 + 1 + 1 + 4 = 7.
  const std::vector<std::uint8_t> hintedJump = {0x3E, 0x0F, 0x85, 0x10, 0x00, 0x00, 0x00};
  const DecodedInstruction decoded = DecodeInstruction(hintedJump);
  EXPECT_EQ(decoded.prefixCount, 1);
  // The escape moves decoding to the two-byte map, and opcode holds the byte after it rather than
  // the escape.
  EXPECT_EQ(decoded.map, OpcodeMap::TwoByte);
  EXPECT_EQ(decoded.opcode, 0x85);
  // The four-byte branch offset is reported as the immediate.
  EXPECT_EQ(decoded.immediateSize, 4);
  EXPECT_EQ(decoded.length, 7);
}

}  // namespace
}  // namespace routedrv

// The small routines under the stream framing: CRC-32, the variable-length integers and
// the ARM branch conversion.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "decompressor/xz/stream_decoder.h"

namespace {

using bytes = std::vector<u8>;

// The table has to be built before the first update. The third argument is the finished CRC of the
// bytes before, with 0 for none, so a result can be passed straight back in: "1234" and then
// "56789" must give the same value as all nine bytes. An empty piece returns the value it was
// given.
TEST(Crc32, MatchesTheCheckValueAndContinuesAcrossPieces) {
    crc32_table_build();
    const std::string s = "123456789";
    const u8 *p = reinterpret_cast<const u8 *>(s.data());
    EXPECT_EQ(crc32_update(p, 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32_update(p + 4, 5, crc32_update(p, 4, 0)), 0xCBF43926u);
    EXPECT_EQ(crc32_update(p, 0, 0x12345678u), 0x12345678u);
}

// Buffers from every start alignment, short ones (bytes only or a word between bytes) and
// long ones (the four lanes, with words and bytes left after them), against the same bytes
// fed one at a time.
TEST(Crc32, EveryAlignmentAndLengthGivesTheByteByByteValue) {
    crc32_table_build();
    // The three extra bytes let the longest size start at offset 3 without leaving the buffer.
    bytes data(100003 + 3);
    // The unsigned product wraps modulo 2^32, which gives a fixed, well-mixed pattern, so bytes
    // taken in the wrong order change the CRC.
    for (u32 i = 0; i < data.size(); i++) data[i] = static_cast<u8>((i * 2654435761u) >> 11);
    for (u32 offset = 0; offset < 4; offset++) {
        for (u32 size : {1u, 3u, 4u, 5u, 6u, 7u, 8u, 11u, 1023u, 1024u, 1025u, 1027u, 4099u, 4112u, 100003u}) {
            const u8 *p = data.data() + offset;
            // A nonzero start value shows that the fast path takes up the earlier CRC as well as
            // the data.
            u32 slow = 0x5EED0001u;
            for (u32 i = 0; i < size; i++) slow = crc32_update(p + i, 1, slow);
            EXPECT_EQ(crc32_update(p, size, 0x5EED0001u), slow) << "offset " << offset << " size " << size;
        }
    }
}

// value is compared only when result is decode_stream_end. decode_ok means that the input ran out
// inside the number.
struct varint_case {
    const char *name;
    bytes in;
    decode_result result;
    u64 value;
};
// Test names print the case name, never its bytes (which hold pointers).
void PrintTo(const varint_case &c, std::ostream *os) { *os << c.name; }

class ReadVarintTest : public ::testing::TestWithParam<varint_case> {};

// The integers hold seven bits per byte, low group first, with the top bit set on all but the last
// byte: FF 7F is 127 + (127 << 7) = 16383. The state starts zeroed, since a number that was begun
// earlier would be continued.
TEST_P(ReadVarintTest, WholeAndByteByByte) {
    const varint_case &c = GetParam();
    stream_decoder_state s{};
    u32 pos = 0;
    EXPECT_EQ(read_varint(&s, c.in.data(), &pos, static_cast<u32>(c.in.size())), c.result);
    if (c.result == decode_stream_end) {
        EXPECT_EQ(s.integer_value, c.value);
    }
    // A number that is cut off has no final result for the second pass to reach.
    if (c.result == decode_ok) return;
    // The same bytes one call each: the partial value carries over in the state.
    stream_decoder_state t{};
    decode_result r = decode_ok;
    for (u32 i = 0; i < c.in.size() && r == decode_ok; i++) {
        u32 at = i;
        // The last argument is the end index in the buffer, not a count, so i and i + 1 offer
        // exactly one byte. The loop stops at the first result other than decode_ok, because a
        // further call would begin a new number.
        r = read_varint(&t, c.in.data(), &at, i + 1);
    }
    EXPECT_EQ(r, c.result);
    if (c.result == decode_stream_end) {
        EXPECT_EQ(t.integer_value, c.value);
    }
}

// In across_32_bits the fifth byte adds 0x10 << 28, which needs a 64-bit shift. Nine bytes hold 63
// bits, so a ninth byte that still asks for more is an error. 80 00 is refused although it works
// out to 0, because a shorter form exists.
INSTANTIATE_TEST_SUITE_P(
    Integers, ReadVarintTest,
    ::testing::Values(varint_case{"zero", {0x00}, decode_stream_end, 0},
                      varint_case{"two_bytes", {0xFF, 0x7F}, decode_stream_end, 16383},
                      varint_case{"across_32_bits", {0x80, 0x80, 0x80, 0x80, 0x10}, decode_stream_end, 1ull << 32},
                      varint_case{"crossing_shift_28", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, decode_stream_end, (1ull << 35) - 1},
                      varint_case{"largest",
                                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                                  decode_stream_end,
                                  0x7FFFFFFFFFFFFFFFull},
                      varint_case{"mixed", {0xEF, 0x9B, 0xAF, 0xCD, 0xF8, 0xAC, 0xD1, 0x91, 0x01}, decode_stream_end,
                                  0x0123456789ABCDEFull},
                      varint_case{"final_zero_group", {0x80, 0x00}, decode_data_error, 0},
                      varint_case{"nine_continued_bytes", bytes(9, 0x80), decode_data_error, 0},
                      varint_case{"cut_off", {0x80, 0x80}, decode_ok, 0}),
    [](const ::testing::TestParamInfo<varint_case> &info) { return std::string(info.param.name); });

// position is the stream offset of in[0]; the conversion depends on it, so the same word gives
// different output at another position.
struct convert_case {
    const char *name;
    u32 position;
    bytes in, out;
};
// Test names print the case name, never its bytes (which hold pointers).
void PrintTo(const convert_case &c, std::ostream *os) { *os << c.name; }

class ArmConvertTest : public ::testing::TestWithParam<convert_case> {};

// The encoder stored absolute targets, and the conversion subtracts the instruction's address plus
// 8. At 0x100 the field 0x400 means 0x1000; less 0x108 that is 0xEF8, and divided by 4 it is
// 0x3BE, stored as BE 03 00.
TEST_P(ArmConvertTest, ConvertsOnlyAlignedAlwaysBl) {
    const convert_case &c = GetParam();
    filter_state f{};
    ASSERT_EQ(filter_state_reset(&f, 0x07), decode_ok);
    // Set after the reset, so that the reset cannot disturb the case's position.
    f.position = c.position;
    bytes b = c.in;
    // The return value counts whole words: for 7 bytes it is 4, and the last three bytes stay as
    // they were for a later call. The call leaves position alone, so advancing it is up to the
    // caller.
    EXPECT_EQ(arm_branch_convert(&f, b.data(), static_cast<u32>(b.size())), b.size() & ~size_t{3});
    EXPECT_EQ(b, c.out);
    EXPECT_EQ(f.position, c.position);
}

// The 24-bit field wraps: at 0x10 the field 1 gives 4 - 0x18 = -20, or -5 words, stored as FB FF
// FF.
INSTANTIATE_TEST_SUITE_P(
    Words, ArmConvertTest,
    ::testing::Values(
        convert_case{"bl_at_block_start", 0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}},
        convert_case{"bl_at_0x100", 0x100, {0x00, 0x04, 0x00, 0xEB}, {0xBE, 0x03, 0x00, 0xEB}},
        convert_case{"second_word_counts_its_offset", 0xFC, {1, 2, 3, 4, 0x00, 0x04, 0x00, 0xEB},
                     {1, 2, 3, 4, 0xBE, 0x03, 0x00, 0xEB}},
        convert_case{"plain_branch", 0, {0x00, 0x00, 0x00, 0xEA}, {0x00, 0x00, 0x00, 0xEA}},
        convert_case{"blx_immediate", 0, {0x00, 0x00, 0x00, 0xFB}, {0x00, 0x00, 0x00, 0xFB}},
        convert_case{"unaligned_eb", 0, {0x00, 0x00, 0xEB, 0x00, 0xEB, 0x00}, {0x00, 0x00, 0xEB, 0x00, 0xEB, 0x00}},
        convert_case{"tail_of_three", 0, {0x00, 0x00, 0x00, 0xEB, 0x00, 0x00, 0xEB},
                     {0xFE, 0xFF, 0xFF, 0xEB, 0x00, 0x00, 0xEB}},
        convert_case{"offset_wraps_below_zero", 0x10, {0x01, 0x00, 0x00, 0xEB}, {0xFB, 0xFF, 0xFF, 0xEB}}),
    [](const ::testing::TestParamInfo<convert_case> &info) { return std::string(info.param.name); });

// A refused id must leave the state as it was. Position 12 is nonzero so that a stray clear would
// show, and 0x87 is 0x07 with the top bit set, so the whole byte has to be compared.
TEST(ArmFilter, OnlyTheArmFilterIdIsAccepted) {
    filter_state f{};
    ASSERT_EQ(filter_state_reset(&f, 0x07), decode_ok);
    f.position = 12;
    for (u8 id : {0x03, 0x04, 0x08, 0x21, 0x87}) {
        EXPECT_EQ(filter_state_reset(&f, id), decode_options_error);
        EXPECT_EQ(f.position, 12u);
    }
}

}  // namespace

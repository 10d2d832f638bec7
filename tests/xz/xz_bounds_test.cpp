// Bounds of the single call, run against the ASan build: inputs and outputs are heap
// blocks of exactly the size the decoder is told, so a read past in_size or a write at or
// past out_size stops the test.
#include <gtest/gtest.h>

#include "xz_fixtures.h"

namespace xzt {
namespace {

// 3000 bytes give 3001 failing or passing rooms up to the size, few enough to decode the stream
// once for each.
stream_layout small_payload() { return payload_stream(a32_code(0, 3000)); }

// 4099 is 4096 + 3, so the ARM filter is left with three bytes that form no word, and with no
// sizes in the block header the end of the data shows only in the LZMA2 chunks.
stream_layout payload_4k_plus_3() { return payload_stream(a32_code(0, 4099), header_sizes::none); }

stream_layout mixed_blocks() {
    return four_kinds_of_block({5000, 1500, 700, 900, false, header_sizes::uncompressed_only});
}

// Check type none has a size of 0, so no check bytes stand between the block padding and the
// index.
stream_layout check_none_text() {
    stream_spec s;
    s.check = LZMA_CHECK_NONE;
    block_spec b;
    b.data = text_bytes(2500, 3);
    b.sizes = header_sizes::compressed_only;
    s.blocks = {b};
    return build_stream(s);
}

stream_layout no_blocks() { return build_stream(stream_spec{}); }

stream_layout big_payload() { return payload_stream(a32_code(0, 200000)); }

// The table holds functions, not streams, so each stream is built only inside the test that uses
// it. The names become test name suffixes and must be unique.
const named_stream small_cases[] = {{"small_payload", small_payload},
                                   {"payload_4k_plus_3", payload_4k_plus_3},
                                   {"mixed_blocks", mixed_blocks},
                                   {"check_none_text", check_none_text},
                                   {"no_blocks", no_blocks}};

class bounds : public ::testing::TestWithParam<named_stream> {};

// Every prefix of a valid stream is an input that ended too soon.
TEST_P(bounds, every_truncation_is_data_error_with_positions_back_at_0) {
    stream_layout s = GetParam().make();
    // The room is the full decoded size, so a failure below can only come from the cut input.
    const u32 room = static_cast<u32>(s.expected.size());
    for (size_t n = 0; n < s.stream_size; ++n) {
        ours_result r = ours_single_call(bytes(s.bytes.begin(), s.bytes.begin() + n), room);
        ASSERT_STREQ(decode_result_name(r.ret), "decode_data_error") << "prefix of " << n << " bytes";
        ASSERT_EQ(r.in_pos, 0u) << "prefix of " << n << " bytes";
        ASSERT_EQ(r.out_pos, 0u) << "prefix of " << n << " bytes";
        ASSERT_FALSE(r.live_blocks_left);
    }
    // The same stream and room without the cut must succeed, which shows that the prefixes failed
    // for their length alone.
    ours_result whole = ours_single_call(s.bytes, room);
    EXPECT_STREQ(decode_result_name(whole.ret), "decode_stream_end");
}

// A failed ASSERT returns from this helper only; the caller's loop goes on with the next room.
void check_room(const stream_layout &s, u32 room) {
    const u32 size = static_cast<u32>(s.expected.size());
    ours_result r = ours_single_call(s.bytes, room);
    if (room < size) {
        ASSERT_STREQ(decode_result_name(r.ret), "decode_buffer_error") << "room " << room;
        ASSERT_EQ(r.in_pos, 0u) << "room " << room;
        ASSERT_EQ(r.out_pos, 0u) << "room " << room;
    } else {
        ASSERT_STREQ(decode_result_name(r.ret), "decode_stream_end") << "room " << room;
        ASSERT_EQ(r.out_pos, size);
        ASSERT_TRUE(std::equal(s.expected.begin(), s.expected.end(), r.out.begin())) << "room " << room;
    }
}

// For the stream without blocks the size is 0, so its rooms 0 to 4 all take the success branch.
TEST_P(bounds, every_output_room_up_to_the_size) {
    stream_layout s = GetParam().make();
    for (u32 room = 0; room <= s.expected.size() + 4; ++room) check_room(s, room);
}

INSTANTIATE_TEST_SUITE_P(streams, bounds, ::testing::ValuesIn(small_cases),
                         [](const auto &i) { return i.param.name; });

TEST(bounds_large, sampled_output_rooms) {
    stream_layout s = big_payload();
    const u32 size = static_cast<u32>(s.expected.size());
    std::vector<u32> rooms;
    for (u32 r = 0; r < 64; ++r) rooms.push_back(r);
    // 4093 is 1 more than a multiple of 4, so successive samples fall on all four alignments
    // within a word.
    for (u32 r = 64; r < size; r += 4093) rooms.push_back(r);
    for (u32 r = size - 64; r <= size + 1; ++r) rooms.push_back(r);
    for (u32 room : rooms) check_room(s, room);
}

}  // namespace
}  // namespace xzt

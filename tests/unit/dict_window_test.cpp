// The dictionary window in both shapes: the caller's output (single_call_mode) and a
// circular block of its own (multi-call modes).
#include <gtest/gtest.h>

#include <string>

#include "decompressor/xz/dict_window.h"

namespace {

std::string text(const u8 *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// Returns a window over the output of b, so the array behind b must outlive it. Only mode and size
// are set here; dict_reset derives buffer and end from the output position.
dict_window single_window(decode_buffers *b) {
    dict_window w{};
    w.mode = single_call_mode;
    w.size = 1u << 20;
    dict_reset(&w, b);
    return w;
}

// Unlike the single-call shape, the buffer and its end are given here before dict_reset runs. The
// block must hold size bytes and outlive the window.
dict_window circular_window(u8 *block, u32 size, decode_buffers *b) {
    dict_window w{};
    w.mode = preallocated_dictionary_mode;
    w.buffer = block;
    w.size = w.end = size;
    dict_reset(&w, b);
    return w;
}

TEST(DictWindow, ResetRebasesOnTheOutputAndHasNoSpaceUntilALimitIsSet) {
    u8 out[32] = {};
    decode_buffers b{nullptr, 0, 0, out, 10, 32};
    dict_window w = single_window(&b);
    EXPECT_EQ(w.buffer, out + 10);
    EXPECT_EQ(w.end, 22u);
    EXPECT_EQ(w.filled, 0u);
    // A reset leaves no room to write, so a decoder has to call dict_set_limit before it puts any
    // byte.
    EXPECT_FALSE(dict_has_space(&w));
    dict_set_limit(&w, 5);
    EXPECT_TRUE(dict_has_space(&w));
    EXPECT_EQ(w.limit, 5u);
    // The limit is cut to the room left in the output: 32 - 10 = 22, not 100.
    dict_set_limit(&w, 100);
    EXPECT_EQ(w.limit, 22u);
}

TEST(DictWindow, ADistanceZeroMatchRepeatsTheLastByte) {
    u8 out[16] = {};
    decode_buffers b{nullptr, 0, 0, out, 0, 16};
    dict_window w = single_window(&b);
    dict_set_limit(&w, 16);
    dict_put_byte(&w, 'x');
    u32 pending = 5;
    // Distances count from zero, so 0 means one byte back. Each copied byte becomes the source of
    // the next: one 'x' and five copies give six.
    dictionary_copy_match(&w, &pending, 0);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(text(out, w.position), "xxxxxx");
    EXPECT_EQ(w.filled, 6u);
}

TEST(DictWindow, AMatchStopsAtTheLimitAndKeepsTheRestPending) {
    u8 out[16] = {};
    decode_buffers b{nullptr, 0, 0, out, 0, 16};
    dict_window w = single_window(&b);
    dict_set_limit(&w, 7);
    dict_put_byte(&w, 'a');
    dict_put_byte(&w, 'b');
    u32 pending = 9;
    // Distance 1 is two bytes back. Two of the seven allowed bytes are used, so five of the nine
    // are copied and four stay in pending for a later call.
    dictionary_copy_match(&w, &pending, 1);
    EXPECT_EQ(pending, 4u);
    EXPECT_EQ(text(out, 7), "abababa");
    EXPECT_FALSE(dict_has_space(&w));
}

TEST(DictWindow, TheFirstByteHasNoPreviousByte) {
    u8 out[4] = {9, 9, 9, 9};
    decode_buffers b{nullptr, 0, 0, out, 1, 4};
    dict_window w = single_window(&b);
    // out[0] holds 9 but lies before the window, which starts at out + 1. The answer for an empty
    // window is 0, not the byte that happens to precede it.
    EXPECT_EQ(dict_byte_at(&w, 0), 0);
}

TEST(DictWindow, SingleCallFlushOnlyAdvancesTheOutput) {
    u8 out[8] = {};
    decode_buffers b{nullptr, 0, 0, out, 2, 8};
    dict_window w = single_window(&b);
    dict_set_limit(&w, 6);
    for (u8 c : {'p', 'q', 'r'}) dict_put_byte(&w, c);
    EXPECT_EQ(dict_flush(&w, &b), 3u);
    EXPECT_EQ(b.out_pos, 5u);
    // The explicit length keeps the zero bytes in the string. The zeros around "pqr" show that the
    // flush wrote nothing outside the three bytes.
    EXPECT_EQ(text(out, 8), std::string("\0\0pqr\0\0\0", 8));
    EXPECT_EQ(dict_flush(&w, &b), 0u);
}

// A circular window of 8 bytes: a match and the previous byte reach across its end, and a
// flush at the end wraps the position, while the output sees the plain sequence.
TEST(DictWindow, CircularWindowWrapsMatchesAndFlushes) {
    u8 block[8] = {};
    u8 out[32] = {};
    decode_buffers b{nullptr, 0, 0, out, 0, 32};
    dict_window w = circular_window(block, 8, &b);
    dict_set_limit(&w, 6);
    for (u8 c : {'a', 'b', 'c', 'd', 'e', 'f'}) dict_put_byte(&w, c);
    EXPECT_EQ(dict_flush(&w, &b), 6u);
    dict_set_limit(&w, 100);
    // Position 6 plus 100 is cut to the block's end at 8, so only two more bytes fit before a
    // flush.
    EXPECT_EQ(w.limit, 8u);
    u32 pending = 5;
    dictionary_copy_match(&w, &pending, 3);  // "cdefc" from 4 back
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(dict_flush(&w, &b), 2u);
    EXPECT_EQ(w.position, 0u);
    EXPECT_EQ(w.filled, 8u);
    // With the position back at 0, distance 0 has to look at block[7], the 'd' just copied, and
    // distance 7 at block[0], the oldest byte.
    EXPECT_EQ(dict_byte_at(&w, 0), 'd');
    EXPECT_EQ(dict_byte_at(&w, 7), 'a');
    dict_set_limit(&w, 100);
    // The rest of the match goes on with the same distance: four back from position 0 is index 4,
    // which yields "efc" for positions 0 to 2.
    dictionary_copy_match(&w, &pending, 3);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(dict_flush(&w, &b), 3u);
    // The source runs from the window's last bytes on into the bytes just written.
    pending = 5;
    // Five back from position 3 is index 6, so the source is block[6], block[7] and then block[0]
    // to block[2]. The limit of 8 still holds, and the five bytes just reach it.
    dictionary_copy_match(&w, &pending, 4);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(dict_flush(&w, &b), 5u);
    EXPECT_EQ(text(out, b.out_pos), "abcdefcdefccdefc");
}

TEST(DictWindow, CircularStoredCopyFillsWindowAndOutputAndWraps) {
    u8 block[8] = {};
    u8 out[32] = {};
    const u8 in[] = "0123456789";
    decode_buffers b{in, 0, 10, out, 0, 32};
    dict_window w = circular_window(block, 8, &b);
    u32 left = 10;
    // The first copy stops at the end of the 8-byte block with two bytes left. It has already
    // passed its bytes to the output, so position and start are both back at 0 with no dict_flush
    // call.
    dict_copy_stored(&w, &b, &left);
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(w.position, 0u);
    EXPECT_EQ(w.start, 0u);
    dict_copy_stored(&w, &b, &left);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(b.in_pos, 10u);
    EXPECT_EQ(text(out, b.out_pos), "0123456789");
    // The last two bytes, '8' and '9', overwrite the oldest two in the block.
    EXPECT_EQ(text(block, 8), "89234567");
}

TEST(DictWindow, StoredCopyIsBoundedByOutputChunkAndInput) {
    struct bound_case {
        u32 in_size, out_size, left, copied;
    };
    // In each case a different bound is the smallest: output room 3, chunk remainder 4, input 5.
    for (const bound_case &c : {bound_case{10, 3, 10, 3}, bound_case{10, 20, 4, 4}, bound_case{5, 20, 10, 5}}) {
        u8 out[32] = {};
        const u8 in[] = "abcdefghij";
        decode_buffers b{in, 0, c.in_size, out, 0, c.out_size};
        dict_window w = single_window(&b);
        u32 left = c.left;
        dict_copy_stored(&w, &b, &left);
        EXPECT_EQ(b.out_pos, c.copied);
        EXPECT_EQ(b.in_pos, c.copied);
        EXPECT_EQ(left, c.left - c.copied);
        // Equal start and position mean nothing is left to flush, so a later dict_flush can't
        // count these bytes twice.
        EXPECT_EQ(w.start, w.position);
        EXPECT_EQ(text(out, c.copied), std::string("abcdefghij", c.copied));
    }
}

}  // namespace

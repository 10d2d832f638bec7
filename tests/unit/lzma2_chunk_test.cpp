// LZMA2 chunk edge cases that whole .xz streams from a real encoder seldom or never
// contain: control bytes in the wrong place, chunk sizes at their bounds, properties at
// their bounds, matches at the dictionary's edges, chunks shorter than the 21-byte margin,
// and matches cut by the output limit.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <memory>
#include <string>

#include "decompressor/arena.h"
#include "decompressor/xz/lzma2_decoder.h"
#include "tests/support/low_memory.h"
#include "tests/unit/lzma_chunk_writer.h"

namespace {

using zalix_test::lzma2_lzma_chunk;
using zalix_test::lzma2_stored_chunk;
using zalix_test::lzma_chunk_writer;

using bytes = std::vector<u8>;

// Takes a by value so that it can append to its own copy; the tests use it to join chunks into a
// stream.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes of(const std::string &s) { return bytes(s.begin(), s.end()); }

// What one decoding run gave: the last result, only the bytes actually written, and how many input
// bytes were consumed.
struct lzma2_outcome {
    decode_result result;
    bytes out;
    u32 in_pos;
};

// One lzma2_decode call in single_call_mode over all of in, with room bytes of output.
lzma2_outcome decode_single(const bytes &in, u32 room = 4096, u8 dict_property = 0) {
    // Declared before the state is created, so the arena is still there when the state is released
    // below.
    zalix_test::host_arena arena;
    lzma2_state *s = lzma2_state_create(single_call_mode, 0);
    EXPECT_NE(s, nullptr);
    // The reset sets the dictionary size from the property byte and has to come before the first
    // lzma2_decode.
    EXPECT_EQ(lzma2_state_reset(s, dict_property), decode_ok);
    bytes out(room);
    decode_buffers b{in.data(), 0, static_cast<u32>(in.size()), out.data(), 0, room};
    const decode_result r = lzma2_decode(s, &b);
    // Cut to what the decoder reported as written, so comparisons never see the unused zero bytes
    // of the buffer.
    out.resize(b.out_pos);
    lzma2_state_release(s);
    EXPECT_EQ(arena_live_count, 0u);
    return {r, out, b.in_pos};
}

// Multi-call decoding that offers at most in_step new input bytes and out_step bytes of
// output room per call, each in a fresh buffer of exactly that size, as a streaming caller
// would (under AddressSanitizer any access past them is caught).
lzma2_outcome decode_sliced(const bytes &in, u32 in_step, u32 out_step, u8 dict_property = 0) {
    // Large enough for the 0x10000-byte dictionary and the state beside it.
    zalix_test::host_arena arena(0x20000);
    lzma2_state *s = lzma2_state_create(preallocated_dictionary_mode, 0x10000);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(lzma2_state_reset(s, dict_property), decode_ok);
    lzma2_outcome o{decode_ok, {}, 0};
    // The loop ends on any result but decode_ok, or after four calls in a row that neither read
    // nor write. A stalled decoder thus returns decode_ok to the test instead of hanging it.
    for (int idle = 0; o.result == decode_ok && idle < 4;) {
        const u32 n = std::min<u32>(static_cast<u32>(in.size()) - o.in_pos, in_step);
        std::unique_ptr<u8[]> in_slice(new u8[n]);
        std::copy(in.begin() + o.in_pos, in.begin() + o.in_pos + n, in_slice.get());
        std::unique_ptr<u8[]> out_slice(new u8[out_step]);
        decode_buffers b{in_slice.get(), 0, n, out_slice.get(), 0, out_step};
        o.result = lzma2_decode(s, &b);
        // in_pos counts within the slice, so it is added to the total. Input bytes the decoder
        // left unread are offered again at the start of the next slice.
        o.in_pos += b.in_pos;
        o.out.insert(o.out.end(), out_slice.get(), out_slice.get() + b.out_pos);
        idle = b.in_pos == 0 && b.out_pos == 0 ? idle + 1 : 0;
    }
    lzma2_state_release(s);
    return o;
}

// An LZMA chunk that resets everything (0xE0) made by the writer's symbols.
template <class F>
bytes first_chunk(F symbols, bytes *expected = nullptr, u32 lc = 3, u32 lp = 0, u32 pb = 2) {
    // A fresh writer has an empty history, which matches the full reset that 0xE0 makes in the
    // decoder. The history after the symbols is the expected output, and its size is the unpacked
    // size in the header.
    lzma_chunk_writer w(lc, lp, pb);
    symbols(w);
    const bytes packed = w.take_chunk();
    if (expected) *expected = w.history();
    return lzma2_lzma_chunk(0xE0, static_cast<u32>(w.history().size()), packed, w.properties_byte());
}

void literals(lzma_chunk_writer &w, const std::string &s) {
    for (char c : s) w.literal(static_cast<u8>(c));
}

TEST(Lzma2Chunks, OnlyTheEndMarkerEndsWithNoOutput) {
    const lzma2_outcome o = decode_single({0x00, 0x55});
    EXPECT_EQ(o.result, decode_stream_end);
    // The byte 0x55 after the marker must stay unread, so in_pos is 1 and not 2.
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_pos, 1u);
}

struct refused_case {
    const char *name;
    bytes in;
};
// Test names print the case name, never its bytes (which hold pointers).
void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class Lzma2RefusedTest : public ::testing::TestWithParam<refused_case> {};

// Only the result counts: some cases put a good stored chunk first, so output may exist before the
// refusal.
TEST_P(Lzma2RefusedTest, IsDataError) { EXPECT_EQ(decode_single(GetParam().in).result, decode_data_error); }

// Control 0x01 resets the dictionary but brings no LZMA properties. A chunk 0x80 or 0xA0 after it
// is therefore still refused, as neither carries a properties byte.
const bytes stored_x = lzma2_stored_chunk(0x01, of("x"));
const bytes lzma_header_tail = {0x00, 0x00, 0x00, 0x10};  // 1 byte unpacked, 17 packed

// The properties byte is (pb * 5 + lp) * 9 + lc, so 224 is the largest that can be split up, with
// lc 8 and lp 4. LZMA2 also wants lc + lp to be at most 4, which refuses 224 (sum 12) and 0x15 =
// 21 = 2 * 9 + 3 (sum 5). Sizes are stored less one, so 0x0003 declares 4 compressed bytes, fewer
// than the five that start the range decoder.
INSTANTIATE_TEST_SUITE_P(
    Controls, Lzma2RefusedTest,
    ::testing::Values(
        refused_case{"stored_without_reset_first", lzma2_stored_chunk(0x02, of("x"))},
        refused_case{"lzma_0x80_first", bytes{0x80} + lzma_header_tail},
        refused_case{"lzma_0xA0_first", bytes{0xA0} + lzma_header_tail},
        refused_case{"lzma_0xC0_first", bytes{0xC0} + lzma_header_tail + bytes{0x5D}},
        refused_case{"lzma_0x80_after_stored_reset", stored_x + bytes{0x80} + lzma_header_tail},
        refused_case{"lzma_0xA0_after_stored_reset", stored_x + bytes{0xA0} + lzma_header_tail},
        refused_case{"control_0x03_after_reset", stored_x + bytes{0x03}},
        refused_case{"control_0x7F_after_reset", stored_x + bytes{0x7F}},
        refused_case{"control_0x03_first", bytes{0x03}},
        refused_case{"compressed_size_4", bytes{0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0}},
        refused_case{"properties_225", bytes{0xE0, 0x00, 0x00, 0x00, 0x10, 225}},
        refused_case{"properties_224_lc_lp_12", bytes{0xE0, 0x00, 0x00, 0x00, 0x10, 224}},
        refused_case{"properties_lc3_lp2", bytes{0xE0, 0x00, 0x00, 0x00, 0x10, 0x15}}),
    [](const ::testing::TestParamInfo<refused_case> &info) { return std::string(info.param.name); });

TEST(Lzma2Chunks, StoredThenLzmaWithNewPropertiesIsAcceptedAtFiveCompressedBytes) {
    const bytes stored = of("0123456789abcdef");
    // The writer gets the stored bytes as its history, because 0xC0 resets state and properties
    // but keeps the dictionary. The short rep then repeats the last stored byte, 'f'.
    lzma_chunk_writer w(3, 0, 2, stored);
    w.short_rep();  // 4 bits at even odds: no byte beyond the five start bytes
    const bytes packed = w.take_chunk();
    ASSERT_EQ(packed.size(), 5u);
    const bytes in = lzma2_stored_chunk(0x01, stored) + lzma2_lzma_chunk(0xC0, 1, packed, w.properties_byte()) +
                     bytes{0x00};
    const lzma2_outcome o = decode_single(in);
    EXPECT_EQ(o.result, decode_stream_end);
    EXPECT_EQ(o.out, of("0123456789abcdeff"));
    EXPECT_EQ(o.in_pos, in.size());
}

TEST(Lzma2Chunks, MatchesAtTheDictionaryEdge) {
    // The symbols are a plain function pointer, which works because none of the lambdas captures
    // anything.
    struct match_case {
        const char *name;
        void (*symbols)(lzma_chunk_writer &);
        bool valid;
    };
    // A zero-based distance d needs at least d + 1 bytes in the window. After "abcd", 3 reaches
    // the 'a' and is valid, while 4 is one too far. As a first symbol even distance 0 has nothing
    // to copy.
    const match_case cases[] = {
        {"distance_0_after_one_byte", [](lzma_chunk_writer &w) { w.literal('x'), w.match(5, 0); }, true},
        {"distance_1_after_one_byte", [](lzma_chunk_writer &w) { w.literal('x'), w.match(5, 1); }, false},
        {"match_as_first_symbol", [](lzma_chunk_writer &w) { w.match(2, 0); }, false},
        {"short_rep_as_first_symbol", [](lzma_chunk_writer &w) { w.short_rep(); }, false},
        {"distance_at_filled_size", [](lzma_chunk_writer &w) { literals(w, "abcd"), w.match(3, 4); }, false},
        {"distance_just_inside", [](lzma_chunk_writer &w) { literals(w, "abcd"), w.match(3, 3); }, true},
    };
    for (const match_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes expected;
        const lzma2_outcome o = decode_single(first_chunk(c.symbols, &expected) + bytes{0x00});
        if (c.valid) {
            EXPECT_EQ(o.result, decode_stream_end);
            EXPECT_EQ(o.out, expected);
        } else {
            EXPECT_EQ(o.result, decode_data_error);
        }
    }
}

TEST(Lzma2Chunks, ADistanceBeyondTheDictionarySizeIsRefused) {
    // Property 0 is a 4 KiB dictionary: 5000 bytes back reach past it.
    auto symbols = [](lzma_chunk_writer &w) {
        for (int i = 0; i < 6000; i++) w.literal(static_cast<u8>(i * 7));
        // The window already holds 6000 bytes, so 5001 back is data that exists. Only the
        // dictionary size can decide, which is why the same stream fails with property 0 and
        // passes with 2.
        w.match(4, 5000);
    };
    bytes expected;
    const bytes in = first_chunk(symbols, &expected) + bytes{0x00};
    EXPECT_EQ(decode_single(in, 8192, 0).result, decode_data_error);
    const lzma2_outcome o = decode_single(in, 8192, 2);  // 8 KiB
    EXPECT_EQ(o.result, decode_stream_end);
    EXPECT_EQ(o.out, expected);
}

TEST(Lzma2Chunks, LiteralCodingFollowsEachAcceptedPropertiesByte) {
    struct props_case {
        u32 lc, lp, pb;
    };
    // 0x5D, 0x5E, 0x24 and 0.
    for (const props_case &c : {props_case{3, 0, 2}, props_case{4, 0, 2}, props_case{0, 4, 0}, props_case{0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "lc " << c.lc << " lp " << c.lp << " pb " << c.pb);
        auto symbols = [](lzma_chunk_writer &w) {
            literals(w, "literal context and position bits ");
            // The text before is 34 bytes long, so distance 33 reaches its very first byte.
            w.match(12, 33);
            literals(w, "x");
            w.long_rep(0, 4);
            literals(w, "yz");
            w.match(3, 1);
            // The match before made 1 the latest distance, so index 1 picks 33 and moves it to the
            // front. Indexes 2 and 3 below then pick distances still at their initial 0, and the
            // short rep uses the front one. The decoder must reorder its four distances just as
            // the writer does.
            w.long_rep(1, 2);
            w.literal('q');
            w.long_rep(2, 3);
            w.long_rep(3, 5);
            w.short_rep();
            literals(w, "end");
        };
        bytes expected;
        const bytes in = first_chunk(symbols, &expected, c.lc, c.lp, c.pb) + bytes{0x00};
        const lzma2_outcome o = decode_single(in);
        EXPECT_EQ(o.result, decode_stream_end);
        EXPECT_EQ(o.out, expected);
    }
}

TEST(Lzma2Chunks, AMatchEndingExactlyAtTheChunkEndIsAcceptedOneRunningPastIsNot) {
    lzma_chunk_writer w(3, 0, 2);
    literals(w, "abc");
    w.match(10, 2);
    const bytes packed = w.take_chunk();
    // "abc" and ten matched bytes make 13. The second stream has the same packed bytes but
    // declares 12, so one byte of the match is still pending when the chunk is full.
    const bytes exact = lzma2_lzma_chunk(0xE0, 13, packed, w.properties_byte()) + bytes{0x00};
    const lzma2_outcome o = decode_single(exact);
    EXPECT_EQ(o.result, decode_stream_end);
    EXPECT_EQ(o.out, w.history());
    const bytes past = lzma2_lzma_chunk(0xE0, 12, packed, w.properties_byte()) + bytes{0x00};
    EXPECT_EQ(decode_single(past).result, decode_data_error);
}

TEST(Lzma2Chunks, CompressedBytesLeftAtTheChunkEndAreCorrupt) {
    lzma_chunk_writer w(3, 0, 2);
    literals(w, "some literal bytes to pack");
    bytes packed = w.take_chunk();
    // The header is built from the padded size, so the chunk framing agrees with itself. What is
    // wrong is that all declared output is made while three packed bytes remain.
    packed.insert(packed.end(), 3, 0x00);  // declared size larger than the data
    const bytes in = lzma2_lzma_chunk(0xE0, static_cast<u32>(w.history().size()), packed, w.properties_byte()) +
                     bytes{0x00};
    EXPECT_EQ(decode_single(in).result, decode_data_error);
}

TEST(Lzma2Chunks, InputEndingInsideAChunkAsksForMore) {
    bytes expected;
    bytes in = first_chunk([](lzma_chunk_writer &w) { literals(w, "a block cut short by its input"); }, &expected);
    // The header still declares the full packed size. Missing bytes are not corruption, so the
    // result is decode_ok, the value on which decode_sliced goes on feeding input.
    in.resize(in.size() - 2);
    EXPECT_EQ(decode_single(in).result, decode_ok);
}

TEST(Lzma2Chunks, AChunkShorterThanTheInputMarginDecodesFromTheInputBuffer) {
    bytes expected;
    const bytes in = first_chunk(
                         [](lzma_chunk_writer &w) {
                             literals(w, "abc");
                             w.match(6, 2);
                         },
                         &expected) +
                     bytes{0x00};
    // Guards the premise of the test: if the packed data grew to 21 bytes or more with header and
    // marker, the short-input path would no longer be the one tested.
    ASSERT_LT(in.size(), 21u);
    const lzma2_outcome o = decode_single(in);
    EXPECT_EQ(o.result, decode_stream_end);
    EXPECT_EQ(o.out, of("abcabcabc"));
    EXPECT_EQ(o.in_pos, in.size());
}

// A longer stream of several chunks of every kind, decoded whole and in every slicing of
// input and output from one byte on: the input buffer, the carried pending length and
// the stored-chunk copies must give the same bytes.
bytes mixed_chunks(bytes *expected) {
    lzma_chunk_writer w(3, 0, 2);
    // An 11-byte pattern that shifts by one every 50 bytes, so the data repeats but not exactly.
    for (int i = 0; i < 300; i++) w.literal(static_cast<u8>("LZMA2 chunk"[i % 11] + i / 50));
    // 273 is the longest match LZMA can code, so these matches are the hardest to fit into small
    // output slices.
    w.match(273, 10);
    w.match(273, 0);
    w.long_rep(0, 200);
    // Past the 4 KiB dictionary of property 0, so that a circular window wraps.
    for (u32 k = 0; k < 20; k++) w.match(273, k * 7 + 1);
    bytes in = lzma2_lzma_chunk(0xE0, static_cast<u32>(w.history().size()), w.take_chunk(), w.properties_byte());
    // The same writer goes on into the next chunk. Control 0x80 resets nothing, so probabilities,
    // distances and history carry over, and the unpacked size is only the growth of the history.
    const u32 before = static_cast<u32>(w.history().size());
    for (int i = 0; i < 40; i++) w.literal(static_cast<u8>(i));
    w.match(100, 39);
    in = in + lzma2_lzma_chunk(0x80, static_cast<u32>(w.history().size()) - before, w.take_chunk());
    // The stored chunk uses 0x02, which keeps the dictionary, so later matches may still reach the
    // data before it.
    const bytes stored = of("stored bytes between LZMA chunks");
    in = in + lzma2_stored_chunk(0x02, stored);
    // The first writer knows nothing of the stored bytes, so they are joined to its history by
    // hand. The second writer starts from the result, or its distances and literal contexts would
    // differ from the decoder's.
    bytes history = w.history() + stored;
    lzma_chunk_writer w2(0, 4, 0, history);
    for (int i = 0; i < 30; i++) w2.literal(static_cast<u8>(200 + i));
    // Only 202 bytes lie between the first chunk and this match, so 3001 back crosses the second
    // LZMA chunk and the stored one into the first. It is still inside the 4096-byte dictionary.
    w2.match(50, 3000);
    in = in + lzma2_lzma_chunk(0xC0, static_cast<u32>(w2.history().size() - history.size()), w2.take_chunk(),
                               w2.properties_byte());
    *expected = w2.history();
    return in + bytes{0x00};
}

TEST(Lzma2Chunks, MixedChunksDecodeInOneCall) {
    bytes expected;
    const bytes in = mixed_chunks(&expected);
    // The whole stream unpacks to 6758 bytes, so the room of 16384 never cuts it.
    const lzma2_outcome o = decode_single(in, 16384);
    EXPECT_EQ(o.result, decode_stream_end);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.in_pos, in.size());
}

TEST(Lzma2Chunks, MixedChunksDecodeInAnySlicing) {
    bytes expected;
    const bytes in = mixed_chunks(&expected);
    // The steps 20, 21 and 22 lie around the 21-byte margin, and the output steps 272 and 274
    // around the longest match. Steps of 1 suspend the decoder at as many points as possible.
    for (u32 in_step : {1u, 2u, 7u, 20u, 21u, 22u, 43u, 1000u}) {
        for (u32 out_step : {1u, 3u, 16u, 272u, 274u, 100000u}) {
            SCOPED_TRACE(testing::Message() << "in " << in_step << " out " << out_step);
            const lzma2_outcome o = decode_sliced(in, in_step, out_step);
            ASSERT_EQ(o.result, decode_stream_end);
            ASSERT_EQ(o.out, expected);
        }
    }
}

TEST(Lzma2Chunks, ALongMatchCutByTheOutputLimitWritesUpToItExactly) {
    bytes expected;
    const bytes in = first_chunk(
        [](lzma_chunk_writer &w) {
            literals(w, "0123456789");
            w.match(273, 9);
        },
        &expected);
    // The full output is 283 bytes, ten literals and the match. The rooms cut the match after 1,
    // 90 and 272 bytes, the last one byte short of the end.
    for (u32 room : {11u, 100u, 282u}) {
        SCOPED_TRACE(room);
        const lzma2_outcome o = decode_single(in + bytes{0x00}, room);
        // A full output is not an error: the chunk and the end marker are still to come, so the
        // result is decode_ok rather than decode_stream_end.
        EXPECT_EQ(o.result, decode_ok);
        EXPECT_EQ(o.out, bytes(expected.begin(), expected.begin() + room));
    }
}

TEST(Lzma2Chunks, DictionaryPropertyBounds) {
    zalix_test::host_arena arena;
    lzma2_state *s = lzma2_state_create(single_call_mode, 0);
    ASSERT_NE(s, nullptr);
    // The size is (2 + the low bit) shifted left by property / 2 + 11: 39 gives 3 << 30, 0 gives 2
    // << 11 = 4096 and 1 gives 3 << 11 = 6144. In this mode the output is the window, so even 3
    // GiB needs no block of that size.
    EXPECT_EQ(lzma2_state_reset(s, 39), decode_ok);
    EXPECT_EQ(s->dict.size, 3u << 30);
    EXPECT_EQ(lzma2_state_reset(s, 40), decode_options_error);
    // A refused property doesn't spoil the state: the next reset with a valid one succeeds.
    EXPECT_EQ(lzma2_state_reset(s, 0), decode_ok);
    EXPECT_EQ(s->dict.size, 4096u);
    EXPECT_EQ(lzma2_state_reset(s, 1), decode_ok);
    EXPECT_EQ(s->dict.size, 6144u);
    lzma2_state_release(s);
}

TEST(Lzma2Chunks, MultiCallDictionariesRespectTheLimitAndTheArena) {
    zalix_test::host_arena arena(0x10000);
    lzma2_state *pre = lzma2_state_create(preallocated_dictionary_mode, 4096);
    ASSERT_NE(pre, nullptr);
    EXPECT_EQ(lzma2_state_reset(pre, 0), decode_ok);
    // Property 0 needs exactly the 4096 bytes set aside and fits; 6144 exceeds them, and this mode
    // reports that rather than allocating more.
    EXPECT_EQ(lzma2_state_reset(pre, 1), decode_memory_limit);
    lzma2_state_release(pre);
    EXPECT_EQ(arena_live_count, 0u);

    lzma2_state *on_demand = lzma2_state_create(on_demand_dictionary_mode, 1u << 30);
    ASSERT_NE(on_demand, nullptr);
    // Only the state is live so far. The dictionary becomes the second block at the first reset,
    // when its size is known.
    EXPECT_EQ(arena_live_count, 1u);
    EXPECT_EQ(lzma2_state_reset(on_demand, 0), decode_ok);
    EXPECT_EQ(arena_live_count, 2u);
    // 4 MiB is within the 1 GiB limit but not within the 64 KiB arena, hence out of memory and not
    // a limit error. The count falls to 1 because the old dictionary is given back even though the
    // new one fails, and the release below must then free only the state.
    EXPECT_EQ(lzma2_state_reset(on_demand, 20), decode_out_of_memory);  // 4 MiB
    EXPECT_EQ(arena_live_count, 1u);
    lzma2_state_release(on_demand);
    EXPECT_EQ(arena_live_count, 0u);

    // The dictionary alone is as large as the arena, so it can't fit beside the state. A failed
    // create must also give back what it had already taken.
    EXPECT_EQ(lzma2_state_create(preallocated_dictionary_mode, 0x10000), nullptr);
    EXPECT_EQ(arena_live_count, 0u);
}

TEST(Lzma2Chunks, ASecondDictionaryResetCutsTheDataInTwo) {
    bytes first_expected, second_expected;
    const bytes c1 = first_chunk([](lzma_chunk_writer &w) { literals(w, "first half"); }, &first_expected);
    // Distance 5 reaches the 's' of "second", the first byte after the reset, so this match is
    // just inside the new window.
    const bytes c2 = first_chunk([](lzma_chunk_writer &w) { literals(w, "second"), w.match(4, 5); }, &second_expected);
    const lzma2_outcome o = decode_single(c1 + c2 + bytes{0x00});
    EXPECT_EQ(o.result, decode_stream_end);
    EXPECT_EQ(o.out, first_expected + second_expected);
    // A match reaching back over the reset is outside the new window.
    const bytes reaching = first_chunk([](lzma_chunk_writer &w) { w.literal('s'), w.match(4, 3); });
    EXPECT_EQ(decode_single(c1 + reaching + bytes{0x00}).result, decode_data_error);
}

}  // namespace

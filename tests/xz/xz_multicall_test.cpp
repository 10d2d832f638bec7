// The multi-call modes: any slicing of input and output gives the one-call output; the
// no-progress rule; the dictionary limit and the arena. Each call gets fresh heap blocks of
// exactly its slice sizes (ASan build), so the decoder can keep no pointer into earlier
// input or output and cannot touch bytes outside the slices.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "decompressor/arena.h"
#include "xz_fixtures.h"

namespace xzt {
namespace {

// Drives the decoder through many small calls and compares the joined output with what the
// stream's maker expects. A stream comes from one of the small makers, run_sliced feeds it to a
// decoder created over an installed host arena, and the pieces are collected until a result other
// than decode_ok appears. The parameterised suite crosses streams with the two dictionary modes,
// and the fixture-based tests check single rules with hand-chosen calls. Each decoder needs an
// installed arena before it is created and a release afterwards, after which the arena's live
// count must be back at 0.
constexpr u32 limit_1mib = 1u << 20;

struct multi_result {
    decode_result ret;
    bytes out;
    size_t in_used;
};

struct slicing {
    u32 seed, max_in, max_out;
};

// Feeds the stream in random slices of 1..max_in input bytes and 1..max_out output bytes.
multi_result run_sliced(stream_decoder_state *s, const bytes &in, slicing sl) {
    // A fixed seed gives the same slice lengths on every run, so the seed and limits printed by a
    // failing test are enough to repeat it.
    std::mt19937 rng(sl.seed);
    multi_result r{decode_ok, {}, 0};
    size_t calls = 0;
    // The bound turns a decoder that keeps answering decode_ok without finishing into a test
    // failure instead of an endless loop.
    while (calls++ < 4 * (in.size() + 1) + 4 * 1024 * 1024) {
        // Once the input is used up n becomes 0, while room stays at least 1. Such calls let the
        // decoder hand over output it still holds back.
        size_t n = std::min<size_t>(in.size() - r.in_used, 1 + rng() % sl.max_in);
        u32 room = 1 + rng() % sl.max_out;
        std::unique_ptr<u8[]> input(new u8[n]);
        std::copy(in.begin() + r.in_used, in.begin() + r.in_used + n, input.get());
        std::unique_ptr<u8[]> output(new u8[room]);
        decode_buffers b{input.get(), 0, static_cast<u32>(n), output.get(), 0, room};
        r.ret = stream_decoder_run(s, &b);
        // Only the consumed bytes count. Whatever the decoder left in its slice is offered again
        // at the start of the next one, in a fresh buffer and perhaps with another length.
        r.in_used += b.in_pos;
        r.out.insert(r.out.end(), output.get(), output.get() + b.out_pos);
        // The test comes after the bookkeeping, so the bytes moved by the final call are included
        // in the result.
        if (r.ret != decode_ok) return r;
    }
    // r.ret is still decode_ok here, so a caller that expects the end of the stream or an error
    // fails as well.
    ADD_FAILURE() << "no end after " << calls << " calls";
    return r;
}

stream_layout payload() { return payload_stream(a32_code(0, 20000)); }

// 4099 is 1024 whole A32 words and 3 bytes. The ARM filter works on whole words, so the last 3
// bytes must come out although no fourth one ever arrives.
stream_layout payload_4k_plus_3() { return payload_stream(a32_code(20000, 4099), header_sizes::none); }

stream_layout mixed_blocks() {
    // The text goes through the ARM filter too, and 7001 = 4 * 1750 + 1 leaves one byte beyond its
    // last whole word.
    return four_kinds_of_block({30000, 5000, 3000, 7001, true, header_sizes::compressed_only});
}

// A 4 KiB dictionary over 60 KB: the circular window wraps many times.
stream_layout small_dictionary() {
    stream_spec s;
    block_spec b;
    b.data = a32_code(40000, 40000);
    bytes t = text_bytes(20000, 3);
    b.data.insert(b.data.end(), t.begin(), t.end());
    b.dict_size = 4096;
    b.arm = true;
    s.blocks = {b};
    return build_stream(s);
}

stream_layout check_none() {
    stream_spec s;
    // Without a check field, a wrong byte shows up only in the comparison with the expected
    // output.
    s.check = LZMA_CHECK_NONE;
    block_spec b;
    b.data = text_bytes(10000, 4);
    s.blocks = {b};
    return build_stream(s);
}

// The names become part of gtest's test names, so they must be unique and hold only letters,
// digits and underscores.
const named_stream streams[] = {{"payload", payload},
                               {"payload_4k_plus_3", payload_4k_plus_3},
                               {"mixed_blocks", mixed_blocks},
                               {"small_dictionary", small_dictionary},
                               {"check_none", check_none}};

// The extremes come first: one byte each way, then input starved against ample output, then the
// reverse. The odd limits such as 7 and 13 make slices end inside fields and inside A32 words.
const slicing slicings[] = {{1, 1, 1},     {2, 1, 4096},   {3, 4096, 1},   {4, 7, 13},   {5, 64, 5},
                            {6, 300, 300}, {7, 21, 17},   {8, 4096, 4096}, {9, 2, 65536}};

class multi_call : public ::testing::TestWithParam<std::tuple<named_stream, decode_mode>> {};

TEST_P(multi_call, any_slicing_gives_the_one_call_output) {
    auto [sc, mode] = GetParam();
    stream_layout s = sc.make();
    // Room for a dictionary as large as the limit, plus 256 KiB for the decoder's other state.
    host_arena arena(limit_1mib + 256 * 1024);
    for (slicing sl : slicings) {
        arena.install();
        crc32_table_build();
        stream_decoder_state *st = stream_decoder_create(mode, limit_1mib);
        ASSERT_NE(st, nullptr);
        multi_result r = run_sliced(st, s.bytes, sl);
        // Release comes before the ASSERT lines, which leave the test at once when they fail.
        stream_decoder_release(st);
        EXPECT_EQ(arena_live_count, 0u);
        // Comparing names rather than enum values makes a failure print readable results.
        ASSERT_STREQ(decode_result_name(r.ret), "decode_stream_end")
            << "seed " << sl.seed << " slices " << sl.max_in << "/" << sl.max_out;
        EXPECT_EQ(r.in_used, s.stream_size);
        ASSERT_TRUE(r.out == s.expected) << "seed " << sl.seed << " slices " << sl.max_in << "/" << sl.max_out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    streams, multi_call,
    ::testing::Combine(::testing::ValuesIn(streams),
                       ::testing::Values(preallocated_dictionary_mode, on_demand_dictionary_mode)),
    [](const auto &i) {
        return std::get<0>(i.param).name +
               (std::get<1>(i.param) == preallocated_dictionary_mode ? "_preallocated" : "_on_demand");
    });

class multi_call_rules : public ::testing::Test {
protected:
    host_arena arena{limit_1mib + 256 * 1024};
    void SetUp() override {
        arena.install();
        crc32_table_build();
    }
    // One call with the caller's exact buffers. The positions left in in_pos and out_pos count
    // from the pointers passed in, not from the start of the stream.
    decode_result run(stream_decoder_state *s, const u8 *in, u32 n, u8 *out, u32 room) {
        decode_buffers b{in, 0, n, out, 0, room};
        decode_result r = stream_decoder_run(s, &b);
        in_pos = b.in_pos;
        out_pos = b.out_pos;
        return r;
    }
    u32 in_pos = 0, out_pos = 0;
};

TEST_F(multi_call_rules, second_call_without_progress_is_buffer_error) {
    stream_layout s = payload();
    for (decode_mode mode : {preallocated_dictionary_mode, on_demand_dictionary_mode}) {
        arena.install();
        stream_decoder_state *st = stream_decoder_create(mode, limit_1mib);
        ASSERT_NE(st, nullptr);
        bytes out(s.expected.size());
        // Gives the empty slices a valid address, so that these calls test zero lengths and not
        // null pointers.
        u8 dummy = 0;
        // Nothing to read and nowhere to write, from the very start.
        EXPECT_STREQ(decode_result_name(run(st, &dummy, 0, &dummy, 0)), "decode_ok");
        EXPECT_STREQ(decode_result_name(run(st, &dummy, 0, &dummy, 0)), "decode_buffer_error");
        // Half the input: progress, then two idle calls.
        const u32 half = static_cast<u32>(s.bytes.size() / 2);
        // The buffer error just returned is not final: a call that makes progress succeeds and
        // also allows one more idle call before the next error.
        EXPECT_STREQ(decode_result_name(run(st, s.bytes.data(), half, out.data(), out.size())), "decode_ok");
        // Saved now, because each later run overwrites in_pos and out_pos.
        u32 used = in_pos, written = out_pos;
        EXPECT_EQ(used, half);
        EXPECT_STREQ(decode_result_name(run(st, s.bytes.data() + used, 0, out.data() + written, 0)), "decode_ok");
        EXPECT_STREQ(decode_result_name(run(st, s.bytes.data() + used, 0, out.data() + written, 0)),
                     "decode_buffer_error");
        // The idle calls changed nothing: the rest of the stream completes it.
        EXPECT_STREQ(decode_result_name(run(st, s.bytes.data() + used, static_cast<u32>(s.bytes.size() - used),
                                            out.data() + written, static_cast<u32>(out.size() - written))),
                     "decode_stream_end");
        EXPECT_EQ(written + out_pos, s.expected.size());
        EXPECT_TRUE(out == s.expected);
        stream_decoder_release(st);
        EXPECT_EQ(arena_live_count, 0u);
    }
}

TEST_F(multi_call_rules, reset_starts_a_new_stream_with_the_same_decoder) {
    // The small dictionary first: the second stream's larger one replaces it.
    stream_layout a = small_dictionary(), b = payload();
    for (decode_mode mode : {preallocated_dictionary_mode, on_demand_dictionary_mode}) {
        arena.install();
        stream_decoder_state *st = stream_decoder_create(mode, limit_1mib);
        ASSERT_NE(st, nullptr);
        multi_result ra = run_sliced(st, a.bytes, {11, 500, 700});
        // Without the reset the second stream would meet a decoder that has already reached the
        // end of the first.
        stream_decoder_reset(st);
        multi_result rb = run_sliced(st, b.bytes, {12, 500, 700});
        EXPECT_STREQ(decode_result_name(ra.ret), "decode_stream_end");
        EXPECT_STREQ(decode_result_name(rb.ret), "decode_stream_end");
        EXPECT_TRUE(ra.out == a.expected);
        EXPECT_TRUE(rb.out == b.expected);
        stream_decoder_release(st);
        EXPECT_EQ(arena_live_count, 0u);
    }
}

// The dictionary property at, above and far above the limit.
TEST_F(multi_call_rules, dictionary_above_the_limit_is_memory_limit) {
    struct row {
        u8 prop;
        u32 limit;
        decode_result expected;
    };
    // An even property p means 2 << (p / 2 + 11) bytes and an odd one 3 << (p / 2 + 11). So 16
    // gives 2 << 19 = 1 MiB, 17 gives 3 << 19 = 1.5 MiB, 0 gives 4096 and 1 gives 6144. A size
    // equal to the limit is accepted.
    const row rows[] = {{16, limit_1mib, decode_stream_end},      // 1 MiB, limit 1 MiB
                        {17, limit_1mib, decode_memory_limit},    // 1.5 MiB
                        {39, limit_1mib, decode_memory_limit},    // 3 GiB
                        {0, 4096, decode_stream_end},
                        {1, 4096, decode_memory_limit}};
    for (const row &rw : rows) {
        for (decode_mode mode : {preallocated_dictionary_mode, on_demand_dictionary_mode}) {
            stream_spec spec;
            block_spec b;
            b.data = text_bytes(3000, 5);
            // The encoder looks back 4 KiB at most, so the data decode with any declared size from
            // 4 KiB up, and only the property byte differs between rows.
            b.dict_size = 4096;
            b.dict_prop = rw.prop;
            spec.blocks = {b};
            stream_layout s = build_stream(spec);
            arena.install();
            stream_decoder_state *st = stream_decoder_create(mode, rw.limit);
            ASSERT_NE(st, nullptr);
            multi_result r = run_sliced(st, s.bytes, {13, 1000, 1000});
            EXPECT_STREQ(decode_result_name(r.ret), decode_result_name(rw.expected))
                << "property " << int(rw.prop) << " mode " << mode;
            stream_decoder_release(st);
            EXPECT_EQ(arena_live_count, 0u);
        }
    }
}

// The real arena is 64 KiB: the decoder's state fits, a 1 MiB dictionary does not.
TEST_F(multi_call_rules, arena_exhaustion) {
    host_arena small(64 * 1024);
    small.install();
    // This mode takes the dictionary at creation, so the lack of room already shows here.
    EXPECT_EQ(stream_decoder_create(preallocated_dictionary_mode, limit_1mib), nullptr);
    EXPECT_EQ(arena_live_count, 0u) << "a failed create must give back what it took";

    small.install();
    stream_decoder_state *st = stream_decoder_create(on_demand_dictionary_mode, limit_1mib);
    ASSERT_NE(st, nullptr);
    multi_result r = run_sliced(st, payload().bytes, {14, 1000, 1000});
    // Creation succeeded because this mode takes the dictionary while running. The 1 MiB limit
    // lies above the arena's 64 KiB, so it is the allocation that fails and not the limit check.
    EXPECT_STREQ(decode_result_name(r.ret), "decode_out_of_memory");
    stream_decoder_release(st);
    EXPECT_EQ(arena_live_count, 0u);

    host_arena tiny(8 * 1024);
    tiny.install();
    EXPECT_EQ(stream_decoder_create(single_call_mode, 0), nullptr);
    EXPECT_EQ(arena_live_count, 0u);
    // Releasing a null decoder must be harmless, so a caller can release after a failed create.
    stream_decoder_release(nullptr);
}

}  // namespace
}  // namespace xzt

// The decoder against liblzma over streams of every shape the decoder accepts, and over
// the shapes it deliberately refuses: same result class, identical output, same end.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "decompressor/arena.h"
#include "xz_fixtures.h"

namespace xzt {
namespace {

// Maps liblzma's codes to this decoder's results so the two can be compared. The single-call
// decoder reports a finished stream as LZMA_OK, hence its place beside LZMA_STREAM_END. Everything
// not listed becomes a data error, even LZMA_MEMLIMIT_ERROR, so a caller that expects the memory
// cap to be hit must deal with it first.
decode_result class_of(lzma_ret r) {
    switch (r) {
    case LZMA_OK:
    case LZMA_STREAM_END:
        return decode_stream_end;
    case LZMA_FORMAT_ERROR:
        return decode_format_error;
    case LZMA_OPTIONS_ERROR:
        return decode_options_error;
    case LZMA_BUF_ERROR:
        return decode_buffer_error;
    default:
        return decode_data_error;
    }
}

// A stream, and what it decodes to when it was made here (liblzma's own streams: unknown).
struct fixture {
    bytes stream;
    std::optional<bytes> expected;
    // Both constructors are implicit on purpose: a lambda stored in diff_case::make may return
    // plain bytes or a stream_layout and is converted to a fixture.
    fixture(bytes s) : stream(std::move(s)) {}
    // Takes the whole byte vector, including anything a case appended after the footer, while
    // expected still covers the first stream only.
    fixture(stream_layout l) : stream(std::move(l.bytes)), expected(std::move(l.expected)) {}
};

// One parameter of the differential test. The stream is made when the test runs, so listing the
// cases costs no encoding.
struct diff_case {
    std::string name;
    std::function<fixture()> make;
    // decode_stream_end: both must agree on everything. Anything else: liblzma decodes
    // the stream, this decoder refuses it with that result.
    decode_result ours_refuses = decode_stream_end;
    // When set, the same limit is given to both decoders.
    size_t room = 0;  // 0: what liblzma writes
};

// GoogleTest uses this to print the parameter; without it the output would be a dump of the
// object's bytes.
std::ostream &operator<<(std::ostream &os, const diff_case &c) { return os << c.name; }

// Has liblzma write the whole stream, so the cases do not rest on build_stream's framing alone.
// The chain is taken by value because the terminator is appended to it, and the option structs it
// points to must live until this returns.
bytes encode_with_liblzma(const bytes &data, std::vector<lzma_filter> chain, lzma_check check) {
    chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
    bytes out(data.size() + data.size() / 8 + 4096);
    size_t pos = 0;
    lzma_ret r = lzma_stream_buffer_encode(chain.data(), check, nullptr, data.data(), data.size(),
                                           out.data(), &pos, out.size());
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_EQ(r, LZMA_OK);
    out.resize(pos);
    return out;
}

// The threaded encoder cuts its input into independent blocks of block_size bytes, which gives a
// multi-block stream that liblzma framed itself.
bytes encode_multithreaded(const bytes &data, u64 block_size) {
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = block_size;
    mt.preset = 6;
    mt.check = LZMA_CHECK_CRC32;
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&strm, &mt), LZMA_OK);
    // Each block adds its own header, check and index record, so the spare room is larger than for
    // a single block.
    bytes out(data.size() + data.size() / 8 + 65536);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // One call is enough: all input is present, the output has room for the whole stream, and the
    // zero timeout in mt makes lzma_code block until it has finished.
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

lzma_options_delta delta_of(u32 distance) {
    lzma_options_delta d{};
    d.type = LZMA_DELTA_TYPE_BYTE;
    d.dist = distance;
    return d;
}

block_spec block_of(bytes data, bool arm, header_sizes sizes = header_sizes::both) {
    block_spec b;
    b.data = std::move(data);
    b.arm = arm;
    b.sizes = sizes;
    return b;
}

stream_layout stream_of(std::vector<block_spec> blocks, u8 check = LZMA_CHECK_CRC32) {
    stream_spec s;
    s.check = check;
    s.blocks = std::move(blocks);
    return build_stream(s);
}

std::vector<diff_case> framing_cases() {
    // Static, so that the lambdas can use it without capturing it and it stays valid when they run
    // after this function has returned.
    static const bytes &code = a32_corpus();
    std::vector<diff_case> v;
    v.push_back({"payload_chain_64k", [] { return payload_stream(a32_code(0, 65536)); }});
    v.push_back({"whole_corpus_many_chunks", [] { return payload_stream(code); }});
    v.push_back({"synthetic_bl_dense", [] { return payload_stream(synthetic_a32(40000, 7)); }});
    // Starts at 4096 in the corpus and has 4099 bytes, so the last three are no full word and the
    // filter must pass them through.
    v.push_back({"size_4k_plus_3", [] { return payload_stream(a32_code(4096, 4099)); }});
    v.push_back({"sizes_absent", [] { return payload_stream(a32_code(0, 30000), header_sizes::none); }});
    v.push_back({"compressed_size_only",
                 [] { return payload_stream(a32_code(0, 30000), header_sizes::compressed_only); }});
    v.push_back({"uncompressed_size_only",
                 [] { return payload_stream(a32_code(0, 30000), header_sizes::uncompressed_only); }});
    v.push_back({"check_none", [] {
                     return stream_of({block_of(a32_code(0, 20000), true)}, LZMA_CHECK_NONE);
                 }});
    v.push_back({"lzma2_only", [] { return stream_of({block_of(a32_code(0, 20000), false)}); }});
    v.push_back({"no_blocks", [] { return stream_of({}); }});
    v.push_back({"no_blocks_check_none", [] { return stream_of({}, LZMA_CHECK_NONE); }});
    // With no data the encoder emits just the LZMA2 end marker, a single 0x00, followed by three
    // bytes of block padding.
    v.push_back({"empty_block", [] { return stream_of({block_of({}, false)}); }});
    v.push_back({"empty_arm_block", [] { return stream_of({block_of({}, true, header_sizes::none)}); }});
    // The fourth block starts at output offset 9000 + 5001 + 0 = 14001, which is not a multiple of
    // 4. The filter therefore has to count words from the start of its block, not from the start
    // of the output. The blocks of 12003 and 7 bytes also end with three bytes over.
    v.push_back({"many_blocks_mixed", [] {
                     return stream_of({block_of(a32_code(0, 9000), true),
                                       block_of(text_bytes(5001, 2), false, header_sizes::none),
                                       block_of({}, true),
                                       block_of(a32_code(9000, 12003), true, header_sizes::compressed_only),
                                       block_of(random_bytes(3000, 3), false, header_sizes::uncompressed_only),
                                       block_of(a32_code(40000, 7), true)});
                 }});
    // Both blocks hold the same code. A position carried over from the first would put the BL
    // targets of the second off by 8192.
    v.push_back({"same_code_in_two_blocks", [] {
                     // The filter restarts at offset 0 in each block.
                     return stream_of({block_of(a32_code(100, 8192), true),
                                       block_of(a32_code(100, 8192), true)});
                 }});
    // A stored chunk holds at most 64 KiB, so 150000 stored bytes need at least three of them.
    v.push_back({"incompressible_stored_chunks", [] { return stream_of({block_of(random_bytes(150000, 4), false)}); }});
    // The code begins at block offset 70000, a multiple of 4, so its words line up with the
    // filter's. The total of 140003 bytes leaves three at the end.
    v.push_back({"stored_then_lzma_chunks", [] {
                     bytes d = random_bytes(70000, 5);
                     bytes c = a32_code(0, 70000);
                     d.insert(d.end(), c.begin(), c.end());
                     bytes r = random_bytes(3, 6);
                     d.insert(d.end(), r.begin(), r.end());
                     return stream_of({block_of(d, true)});
                 }});
    v.push_back({"text_5mib_chunks_of_2mib", [] { return stream_of({block_of(text_bytes(5 << 20, 8), false)}); }});
    // After the first zero, matches reach back into the bytes they are themselves writing, so the
    // copy must go forward byte by byte in effect. Zero words are no BL and pass the filter
    // unchanged.
    v.push_back({"zeros_long_matches", [] { return stream_of({block_of(bytes(300000, 0), true)}); }});
    v.push_back({"liblzma_stream_encoder_arm", [] {
                     lzma_options_lzma o;
                     lzma_lzma_preset(&o, 9 | LZMA_PRESET_EXTREME);
                     // Replaces the larger dictionary of preset 9 with 4 MiB. It must follow
                     // lzma_lzma_preset, which fills in the whole struct.
                     o.dict_size = 1 << 22;
                     return encode_with_liblzma(code, {{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &o}},
                                                LZMA_CHECK_CRC32);
                 }});
    v.push_back({"liblzma_stream_encoder_check_none", [] {
                     lzma_options_lzma o;
                     lzma_lzma_preset(&o, 1);
                     return encode_with_liblzma(a32_code(0, 50000), {{LZMA_FILTER_LZMA2, &o}}, LZMA_CHECK_NONE);
                 }});
    // Over the 256 KiB synthetic corpus this makes six blocks: five of 50000 bytes and one of
    // 12144.
    v.push_back({"liblzma_multithreaded_blocks", [] { return encode_multithreaded(code, 50000); }});
    v.push_back({"size_word_after_stream", [] {
                     stream_layout s = payload_stream(a32_code(0, 10000));
                     // 0x2710 in little-endian order, that is 10000, the decoded size. It is added
                     // after build_stream, so stream_size still marks the end of the footer.
                     s.bytes.insert(s.bytes.end(), {0x10, 0x27, 0x00, 0x00});
                     return s;
                 }});
    v.push_back({"second_stream_after", [] {
                     stream_layout a = payload_stream(a32_code(0, 10000));
                     bytes b = payload_stream(a32_code(10000, 10000)).bytes;
                     // The expected output stays that of the first stream: both decoders are to
                     // stop at its footer.
                     a.bytes.insert(a.bytes.end(), b.begin(), b.end());
                     return a;
                 }});
    // The room is 9096 bytes for 5000 of output, and out_pos must still end at 5000.
    v.push_back({"output_room_larger_than_needed", [] { return payload_stream(a32_code(0, 5000)); },
                 decode_stream_end, 5000 + 4096});

    // What liblzma accepts and this decoder refuses by design.
    const bytes small = a32_code(0, 6000);
    // The struct is static because the filter chain keeps a pointer to it after this lambda has
    // returned. Each call sets it back to preset 6.
    auto lzma2_opts = [] {
        static lzma_options_lzma o;
        lzma_lzma_preset(&o, 6);
        return &o;
    };
    // The cases from here on capture by value, because small is gone by the time they run.
    v.push_back({"check_crc64", [=] { return stream_of({block_of(small, true)}, LZMA_CHECK_CRC64); },
                 decode_options_error});
    // Goes through liblzma's stream encoder because check_of refuses to make SHA-256 checks.
    v.push_back({"check_sha256", [=] {
                     return encode_with_liblzma(small, {{LZMA_FILTER_LZMA2, lzma2_opts()}}, LZMA_CHECK_SHA256);
                 },
                 decode_options_error});
    // A start offset other than zero is stored as four property bytes in the filter flags, where
    // the plain ARM filter has none.
    v.push_back({"arm_start_offset_property", [=] {
                     static lzma_options_bcj bcj{0x1000};
                     return encode_with_liblzma(small, {{LZMA_FILTER_ARM, &bcj}, {LZMA_FILTER_LZMA2, lzma2_opts()}},
                                                LZMA_CHECK_CRC32);
                 },
                 decode_options_error});
    // The options are static so the pointer in the chain stays valid, and they do not change
    // between runs.
    v.push_back({"delta_filter", [=] {
                     static lzma_options_delta d = delta_of(4);
                     return encode_with_liblzma(small, {{LZMA_FILTER_DELTA, &d}, {LZMA_FILTER_LZMA2, lzma2_opts()}},
                                                LZMA_CHECK_CRC32);
                 },
                 decode_options_error});
    v.push_back({"x86_filter", [=] {
                     return encode_with_liblzma(small, {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, lzma2_opts()}},
                                                LZMA_CHECK_CRC32);
                 },
                 decode_options_error});
    v.push_back({"armthumb_filter", [=] {
                     return encode_with_liblzma(
                         small, {{LZMA_FILTER_ARMTHUMB, nullptr}, {LZMA_FILTER_LZMA2, lzma2_opts()}}, LZMA_CHECK_CRC32);
                 },
                 decode_options_error});
    v.push_back({"three_filters", [=] {
                     static lzma_options_delta d = delta_of(1);
                     return encode_with_liblzma(small,
                                                {{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_DELTA, &d},
                                                 {LZMA_FILTER_LZMA2, lzma2_opts()}},
                                                LZMA_CHECK_CRC32);
                 },
                 decode_options_error});
    v.push_back({"dictionary_property_40", [=] {
                     // liblzma reads 40 as a dictionary of 4 GiB - 1; this decoder stops at 39.
                     block_spec b = block_of(small, true);
                     // Only the declared property changes; the data is encoded with the block's
                     // own dictionary size. The declared size is above the memory cap of the test,
                     // so the fixture's expected bytes replace liblzma's output here.
                     b.dict_prop = 40;
                     return stream_of({b});
                 },
                 decode_options_error});
    return v;
}

std::vector<diff_case> lzma_property_cases() {
    struct lclppb {
        u32 lc, lp, pb;
    };
    // LZMA2 allows lc + lp up to 4, and pb up to 4 by itself. The set touches that limit from
    // several sides: 4 + 0, 0 + 4, 1 + 3, 2 + 2 and 3 + 1.
    static constexpr lclppb variants[] = {{0, 0, 0}, {3, 0, 2}, {4, 0, 2}, {0, 4, 0}, {1, 3, 4},
                                          {2, 2, 1}, {4, 0, 4}, {0, 0, 4}, {3, 1, 0}};
    std::vector<diff_case> v;
    for (lclppb p : variants) {
        // The test name is built from the values, such as lc3_lp0_pb2, and p is captured by copy
        // because the loop variable does not outlive the loop.
        v.push_back({"lc" + std::to_string(p.lc) + "_lp" + std::to_string(p.lp) + "_pb" + std::to_string(p.pb), [p] {
                         block_spec b = block_of(bytes(), true);
                         b.data = a32_corpus();
                         b.data.resize(120000);
                         bytes t = text_bytes(30000, 9);
                         // 120000 is a multiple of 4 and the text is plain ASCII, so none of its
                         // words has 0xEB on top and the ARM filter leaves them alone.
                         b.data.insert(b.data.end(), t.begin(), t.end());
                         b.lc = p.lc;
                         b.lp = p.lp;
                         b.pb = p.pb;
                         return stream_of({b});
                     }});
    }
    // Every dictionary property: encoded with that dictionary where liblzma's encoder can
    // afford it, else encoded smaller and declared as the property.
    for (u8 p = 0; p < 40; ++p) {
        v.push_back({"dict_prop_" + std::to_string(p), [p] {
                         // Runs from 4 KiB for property 0 to 3 GiB for 39.
                         u32 size = dict_size_of(p);
                         block_spec b = block_of(bytes(), true);
                         b.data = a32_corpus();
                         // The data is three times the dictionary, so older bytes drop out of its
                         // window, but no more than 3 * 64 KiB = 196608 bytes. Property 0 gives
                         // 12288 bytes, and from property 8 on the length stays the same.
                         b.data.resize(std::min<size_t>(b.data.size(), std::max<u32>(3 * 4096, 3 * std::min(size, 1u << 16))));
                         // Property 22 is exactly 8 MiB; above it the stream declares more than
                         // the encoder used. That is valid, since no match can reach further back
                         // than the smaller dictionary.
                         b.dict_size = std::min(size, 8u << 20);
                         b.dict_prop = p;
                         return stream_of({b});
                     }});
    }
    return v;
}

class differential : public ::testing::TestWithParam<diff_case> {};

// Decodes the stream with liblzma first, confirms that the fixture itself is sound, and only then
// holds this decoder's result against it. A bad fixture thus fails with its own message and is not
// blamed on the decoder.
TEST_P(differential, matches_liblzma) {
    const diff_case &c = GetParam();
    fixture f = c.make();
    const bytes &stream = f.stream;
    // liblzma's memory is capped so that the largest dictionaries are not allocated; there
    // the encoder's input stands in for liblzma's output.
    liblzma_result ref = liblzma_decode(stream, c.room ? c.room : 64u << 20, 300u << 20);
    // Among the dictionary properties this applies from 33 on, which declares 384 MiB; 32 declares
    // 256 MiB and stays under the cap. A fixture without expected bytes cannot take this way and
    // would fail the next assertion.
    if (ref.ret == LZMA_MEMLIMIT_ERROR && f.expected) {
        ref.ret = LZMA_OK;
        ref.out = *f.expected;
        // Holds only for fixtures that end with their footer, as those with large dictionaries do.
        ref.in_pos = stream.size();
    }
    ASSERT_EQ(class_of(ref.ret), decode_stream_end) << "liblzma refused the fixture: " << ref.ret;
    if (f.expected && c.ours_refuses == decode_stream_end) {
        ASSERT_TRUE(ref.out == *f.expected) << "liblzma does not decode the fixture to its input";
    }
    // Unless the case sets a room, the decoder gets exactly as many bytes as the output needs, so
    // a write of one more is out of bounds.
    u32 room = static_cast<u32>(c.room ? c.room : ref.out.size());
    ours_result ours = ours_single_call(stream, room);
    EXPECT_FALSE(ours.live_blocks_left);
    if (c.ours_refuses != decode_stream_end) {
        EXPECT_STREQ(decode_result_name(ours.ret), decode_result_name(c.ours_refuses));
        // A refused stream must leave both positions where they started, even if the cause was
        // found late.
        EXPECT_EQ(ours.in_pos, 0u);
        EXPECT_EQ(ours.out_pos, 0u);
        return;
    }
    ASSERT_STREQ(decode_result_name(ours.ret), "decode_stream_end");
    // Catches a decoder that stops early or counts bytes after the footer as consumed.
    EXPECT_EQ(ours.in_pos, ref.in_pos);
    ASSERT_EQ(ours.out_pos, ref.out.size());
    EXPECT_TRUE(ours.out == ref.out) << "output differs from liblzma's";
}

// The names go into the test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(framing, differential, ::testing::ValuesIn(framing_cases()),
                         [](const auto &i) { return i.param.name; });
INSTANTIATE_TEST_SUITE_P(lzma_properties, differential, ::testing::ValuesIn(lzma_property_cases()),
                         [](const auto &i) { return i.param.name; });

// A stream that liblzma refuses too: the result class must be the same.
TEST(differential_errors, declared_dictionary_too_small_is_data_error_in_both) {
    block_spec b = block_of(a32_code(0, 200000), false);
    b.dict_size = 1 << 16;
    // The encoder may use distances up to 65536, while property 0 declares a dictionary of 4096.
    // The first match that reaches further back is invalid for a decoder that holds to the
    // declared size.
    b.dict_prop = 0;
    bytes stream = stream_of({b}).bytes;
    liblzma_result ref = liblzma_decode(stream, 200000);
    ours_result ours = ours_single_call(stream, 200000);
    EXPECT_EQ(class_of(ref.ret), decode_data_error);
    EXPECT_STREQ(decode_result_name(ours.ret), "decode_data_error");
}

// The stream ends where its footer ends: what follows is never read.
TEST(stream_end, leaves_trailing_bytes_unread) {
    stream_layout s = payload_stream(a32_code(0, 10000));
    // The tails are a size word, a complete second stream, and 64 zeros, which the format would
    // also allow as padding between streams.
    for (bytes tail : {bytes{0x10, 0x27, 0x00, 0x00}, payload_stream(text_bytes(100, 1)).bytes, bytes(64, 0)}) {
        bytes in = s.bytes;
        in.insert(in.end(), tail.begin(), tail.end());
        // The room fits the first stream only, so decoding any of the second would have nowhere to
        // go.
        ours_result r = ours_single_call(in, 10000);
        ASSERT_STREQ(decode_result_name(r.ret), "decode_stream_end");
        EXPECT_EQ(r.in_pos, s.stream_size);
        EXPECT_EQ(r.out_pos, 10000u);
        EXPECT_TRUE(r.out == s.expected);
    }
}

TEST(stream_end, stream_without_blocks_is_32_bytes_and_writes_nothing) {
    bytes s = stream_of({}).bytes;
    // 12 bytes of header, 8 of index (indicator, record count 0, two of padding, CRC-32) and 12 of
    // footer.
    ASSERT_EQ(s.size(), 32u);
    ours_result r = ours_single_call(s, 0);
    EXPECT_STREQ(decode_result_name(r.ret), "decode_stream_end");
    EXPECT_EQ(r.in_pos, 32u);
    EXPECT_EQ(r.out_pos, 0u);
}

// Each single call starts the stream afresh: a failed run leaves nothing for the next.
TEST(single_call, runs_on_one_decoder_are_independent) {
    static host_arena arena;
    arena.install();
    crc32_table_build();
    // One decoder serves all the runs below, unlike ours_single_call, which creates a new one each
    // time.
    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    ASSERT_NE(s, nullptr);
    stream_layout a = payload_stream(a32_code(0, 9000));
    stream_layout b = stream_of({block_of(text_bytes(7000, 3), false), block_of(a32_code(500, 3000), true)});
    struct run {
        const stream_layout *s;
        size_t in_size;
        const char *expected;
    };
    // Cutting 20 bytes ends the input inside the index, when the block has already been decoded,
    // so that run fails late. Each failed run is followed by a whole one of the same stream, and
    // the last run goes back to the first stream after another with different blocks.
    const run runs[] = {{&a, a.stream_size - 20, "decode_data_error"}, {&a, a.stream_size, "decode_stream_end"},
                        {&b, b.stream_size / 2, "decode_data_error"}, {&b, b.stream_size, "decode_stream_end"},
                        {&a, a.stream_size, "decode_stream_end"}};
    for (const run &r : runs) {
        bytes out(r.s->expected.size());
        decode_buffers buf{r.s->bytes.data(), 0, static_cast<u32>(r.in_size), out.data(), 0,
                           static_cast<u32>(out.size())};
        ASSERT_STREQ(decode_result_name(stream_decoder_run(s, &buf)), r.expected);
        // Output is compared only for whole inputs; a failed run may have written part of it.
        if (r.in_size == r.s->stream_size) {
            EXPECT_TRUE(out == r.s->expected);
        }
    }
    stream_decoder_release(s);
    // Read after the release, so a block the decoder still held would show here.
    EXPECT_EQ(arena_live_count, 0u);
}

// The filter's conversion on words placed at known block offsets, through a stored chunk so
// that the encoder's side is out of the picture: the stream carries the filtered form.
TEST(arm_filter, converts_only_bl_words_at_word_offsets) {
    struct word_case {
        u32 offset;
        std::array<u8, 4> stored, decoded;
    };
    // Decoding takes the low 24 bits times 4, subtracts the word's offset plus 8, and divides by 4
    // again. At 0x100 the stored 0x400 gives 0x1000 - 0x108 = 0xEF8, and a quarter of that is
    // 0x3BE. At 0 the result is -8 / 4 = -2, which is 0xFFFFFE in 24 bits.
    const word_case cases[] = {
        {0x000, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}},
        {0x100, {0x00, 0x04, 0x00, 0xEB}, {0xBE, 0x03, 0x00, 0xEB}},
        {0x104, {0x00, 0x04, 0x00, 0xEA}, {0x00, 0x04, 0x00, 0xEA}},  // plain branch
        {0x108, {0x00, 0x04, 0x00, 0xFB}, {0x00, 0x04, 0x00, 0xFB}},  // BLX
        {0x10C, {0x00, 0x00, 0xEB, 0x00}, {0x00, 0x00, 0xEB, 0x00}},  // EB not in the top byte
        {0x1FC, {0x12, 0x34, 0x56, 0xEB}, {0x91, 0x33, 0x56, 0xEB}},  // 0x563412*4 - 0x204
    };
    // The second pass adds three bytes, making the block length no multiple of 4.
    for (u32 tail : {0u, 3u}) {
        bytes filtered(0x200 + tail, 0x11);
        // Starts as a copy of the filler, so the final comparison also proves that the bytes
        // between the cases are untouched.
        bytes expected = filtered;
        for (const word_case &c : cases) {
            std::copy(c.stored.begin(), c.stored.end(), filtered.begin() + c.offset);
            std::copy(c.decoded.begin(), c.decoded.end(), expected.begin() + c.offset);
        }
        if (tail) {
            // Three bytes that would end a BL if a fourth followed: never converted.
            for (u32 i = 0; i < 3; ++i) filtered[0x200 + i] = expected[0x200 + i] = i == 2 ? 0xEB : 0;
        }
        // Control byte 0x01 is a stored chunk that resets the dictionary. The size less one
        // follows with the high byte first: 0x200 bytes give 01 FF, 0x203 give 02 02.
        bytes lzma2{0x01, static_cast<u8>((filtered.size() - 1) >> 8), static_cast<u8>(filtered.size() - 1)};
        lzma2.insert(lzma2.end(), filtered.begin(), filtered.end());
        // The end marker of the LZMA2 data.
        lzma2.push_back(0x00);
        block_spec b;
        // The block's check and uncompressed size are taken from data, so it has to be the decoded
        // form; the hand-made chunk in lzma2 is what goes into the stream.
        b.data = expected;
        b.arm = true;
        b.lzma2 = lzma2;
        bytes stream = stream_of({b}).bytes;
        liblzma_result ref = liblzma_decode(stream, expected.size());
        // liblzma confirms the table before it is used to judge this decoder.
        ASSERT_EQ(ref.ret, LZMA_OK);
        ASSERT_TRUE(ref.out == expected) << "the table disagrees with liblzma";
        ours_result r = ours_single_call(stream, static_cast<u32>(expected.size()));
        ASSERT_STREQ(decode_result_name(r.ret), "decode_stream_end");
        // Each word is checked by itself first, so that a failure names its offset.
        for (const word_case &c : cases)
            EXPECT_TRUE(std::equal(c.decoded.begin(), c.decoded.end(), r.out.begin() + c.offset))
                << "word at 0x" << std::hex << c.offset << " tail " << tail;
        EXPECT_TRUE(r.out == expected);
    }
}

}  // namespace
}  // namespace xzt

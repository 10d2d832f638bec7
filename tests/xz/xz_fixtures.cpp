/*
 * Builds .xz streams piece by piece, with liblzma supplying the LZMA2 data and the checksums, and
 * runs streams through liblzma or the decoder under test. build_stream encodes each block, frames
 * it and notes where every part lies in a stream_layout. With those offsets a test can change
 * bytes and then call the matching fix function, so that the change is not hidden behind a CRC
 * mismatch. ours_single_call runs the decoder on exactly sized heap blocks and reuses one static
 * arena, so its calls must not overlap. The generated data depends on size and seed alone.
 */
#include "xz_fixtures.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "decompressor/arena.h"

namespace xzt {

namespace {

// Ends the whole test program: a fixture that cannot be built makes later results meaningless.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "xz fixtures: %s\n", what);
    std::abort();
}

size_t check_size_of(u8 check) {
    // Indexed by check ID: 1 (CRC-32) has 4 bytes, 4 (CRC-64) has 8, 10 (SHA-256) has 32. IDs
    // without a defined check have a fixed size too.
    static constexpr std::array<u8, 16> sizes{0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
    return sizes[check & 15];
}

bytes check_of(u8 check, const bytes &data) {
    bytes out(check_size_of(check), 0);
    if (check == LZMA_CHECK_CRC32) {
        put_u32le(out.data(), lzma_crc32(data.data(), data.size(), 0));
    } else if (check == LZMA_CHECK_CRC64) {
        u64 c = lzma_crc64(data.data(), data.size(), 0);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(c >> (8 * i));
    } else if (check != LZMA_CHECK_NONE) {
        // Only liblzma's own stream encoder makes SHA-256 streams; other IDs are not
        // verified by liblzma, so their bytes may be anything.
        if (check == LZMA_CHECK_SHA256) fail("SHA-256 blocks are made with lzma_stream_buffer_encode");
    }
    return out;
}

// Builds a block header from the spec, which can also make it wrong on purpose: the deltas falsify
// the sizes, filter_flags replaces the filter list, and flags_or sets extra flag bits. The CRC is
// computed last, so even such a header passes it.
bytes block_header(const block_spec &b, u64 compressed, u64 uncompressed, u8 prop) {
    // Places for the size byte and the flags, which are known only at the end.
    bytes h{0, 0};
    u8 flags = 0;
    bool with_c = b.sizes == header_sizes::both || b.sizes == header_sizes::compressed_only;
    bool with_u = b.sizes == header_sizes::both || b.sizes == header_sizes::uncompressed_only;
    if (with_c) {
        flags |= 0x40;
        // Added as a signed number, so a test can declare less than the true size as well as more.
        append_varint(h, static_cast<u64>(static_cast<s64>(compressed) + b.compressed_delta));
    }
    if (with_u) {
        flags |= 0x80;
        append_varint(h, static_cast<u64>(static_cast<s64>(uncompressed) + b.uncompressed_delta));
    }
    if (b.filter_flags) {
        // The low two bits hold the number of filters less one.
        flags |= static_cast<u8>((b.filter_count - 1) & 3);
        h.insert(h.end(), b.filter_flags->begin(), b.filter_flags->end());
    } else {
        if (b.arm) {
            flags |= 1;
            // Filter ID 0x07 is ARM, with zero property bytes.
            h.push_back(0x07);
            h.push_back(0x00);
        }
        // Filter ID 0x21 is LZMA2, with one property byte for the dictionary size.
        h.push_back(0x21);
        h.push_back(0x01);
        h.push_back(prop);
    }
    h[1] = flags | b.flags_or;
    // Adds the CRC and rounds up to a multiple of 4. ARM and LZMA2 without sizes make 7 bytes: (7
    // + 4 + 3) / 4 * 4 = 12, and the size byte becomes 12 / 4 - 1 = 2. At 1024 that byte reaches
    // 255, its limit.
    size_t size = (h.size() + 4 + 3) / 4 * 4 + 4 * b.extra_header_words;
    if (size > 1024) fail("block header too large");
    h.resize(size - 4, 0);
    h[0] = static_cast<u8>(size / 4 - 1);
    bytes crc(4);
    put_u32le(crc.data(), lzma_crc32(h.data(), h.size(), 0));
    h.insert(h.end(), crc.begin(), crc.end());
    return h;
}

}  // namespace

void put_u32le(u8 *p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u32 get_u32le(const u8 *p) {
    // The top byte is widened to u32 before the shift, because as an int it could run into the
    // sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 10000
// becomes 90 4E, and 0 is a single zero byte.
void append_varint(bytes &out, u64 v) {
    while (v >= 0x80) {
        out.push_back(static_cast<u8>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<u8>(v));
}

u32 dict_size_of(u8 prop) {
    if (prop >= 40) return UINT32_MAX;
    // Even properties give 2 and odd ones 3 times a power of two: 22 is 2 << 22 = 8 MiB, 39 is 3
    // << 30 = 3 GiB, which still fits in 32 bits.
    return (2u + (prop & 1)) << (prop / 2 + 11);
}

// Finds the smallest property that covers the size. For 100000 bytes, 9 gives 98304 and is too
// small, so the answer is 10 with 131072. Sizes above 3 GiB get 40.
u8 dict_prop_for(u32 dict_size) {
    u8 p = 0;
    while (p < 40 && dict_size_of(p) < dict_size) ++p;
    return p;
}

// Returns bare LZMA2 chunks with their end marker and no .xz framing; the ARM conversion, when
// asked for, is already in them.
bytes lzma2_encode(const bytes &data, bool arm, u32 preset, u32 dict_size, u32 lc, u32 lp, u32 pb,
                   const bytes *preset_dict) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset)) fail("bad preset");
    // These fields override the preset, so they are set after it has filled the struct.
    opt.dict_size = dict_size;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    if (preset_dict) {
        opt.preset_dict = preset_dict->data();
        opt.preset_dict_size = static_cast<u32>(preset_dict->size());
    }
    lzma_filter filters[3];
    size_t n = 0;
    if (arm) filters[n++] = {LZMA_FILTER_ARM, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &opt};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    bytes out(data.size() + data.size() / 16 + 1024);
    size_t out_pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &out_pos,
                               out.size()) != LZMA_OK)
        fail("lzma_raw_buffer_encode refused");
    out.resize(out_pos);
    return out;
}

stream_layout build_stream(const stream_spec &spec) {
    stream_layout s;
    bytes &o = s.bytes;
    // Magic, stream flags with the check type, and four bytes kept for the CRC.
    o = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, spec.check, 0, 0, 0, 0};
    fix_stream_header_crc(o);
    std::vector<std::pair<u64, u64>> records;
    for (const block_spec &b : spec.blocks) {
        // Ready-made LZMA2 bytes bypass the encoder, but the check, the declared size and the
        // expected output still come from data.
        bytes data = b.lzma2 ? *b.lzma2 : lzma2_encode(b.data, b.arm, b.preset, b.dict_size, b.lc, b.lp, b.pb);
        u8 prop = b.dict_prop ? *b.dict_prop : dict_prop_for(b.dict_size);
        bytes header = block_header(b, data.size(), b.data.size(), prop);
        block_layout l{};
        l.header_start = o.size();
        l.header_size = header.size();
        o.insert(o.end(), header.begin(), header.end());
        l.data_start = o.size();
        l.data_size = data.size();
        o.insert(o.end(), data.begin(), data.end());
        l.pad_start = o.size();
        // Five bytes of data need three of padding, eight need none.
        l.pad_size = (4 - data.size() % 4) % 4;
        o.resize(o.size() + l.pad_size, 0);
        bytes check = check_of(spec.check, b.data);
        l.check_start = o.size();
        l.check_size = check.size();
        o.insert(o.end(), check.begin(), check.end());
        // The index records the size without the padding, so it can be any number, not just a
        // multiple of 4.
        l.unpadded_size = header.size() + data.size() + check.size();
        l.uncompressed_size = b.data.size();
        records.emplace_back(l.unpadded_size, l.uncompressed_size);
        s.blocks.push_back(l);
        s.expected.insert(s.expected.end(), b.data.begin(), b.data.end());
    }
    // Replaces only what the index says; the blocks and their layout stay as built.
    if (spec.index_records) records = *spec.index_records;
    s.index_start = o.size();
    o.push_back(0x00);
    append_varint(o, records.size());
    for (auto [unpadded, uncompressed] : records) {
        append_varint(o, unpadded);
        append_varint(o, uncompressed);
    }
    while ((o.size() - s.index_start) % 4) o.push_back(0);
    // Leaves out the CRC, which is why the footer below adds 4.
    s.index_size = o.size() - s.index_start;
    o.resize(o.size() + 4);
    fix_index_crc(s);
    s.footer_start = o.size();
    o.resize(o.size() + 12);
    // Taken after the last resize, which may move the bytes.
    u8 *f = o.data() + s.footer_start;
    // The index with its CRC, in words, less one. Without blocks this is (4 + 4) / 4 - 1 = 1.
    put_u32le(f + 4, static_cast<u32>((s.index_size + 4) / 4 - 1));
    f[8] = 0;
    f[9] = spec.check;
    f[10] = 'Y';
    f[11] = 'Z';
    fix_footer_crc(s);
    s.stream_size = o.size();
    return s;
}

stream_layout payload_stream(const bytes &data, header_sizes sizes) {
    stream_spec spec;
    block_spec b;
    b.data = data;
    b.arm = true;
    b.sizes = sizes;
    spec.blocks.push_back(b);
    return build_stream(spec);
}

void fix_stream_header_crc(bytes &s) {
    // Covers the two flag bytes only, so a changed magic needs no new CRC.
    put_u32le(s.data() + 8, lzma_crc32(s.data() + 6, 2, 0));
}

void fix_block_header_crc(stream_layout &s, size_t block) {
    const block_layout &l = s.blocks.at(block);
    u8 *h = s.bytes.data() + l.header_start;
    put_u32le(h + l.header_size - 4, lzma_crc32(h, l.header_size - 4, 0));
}

void fix_index_crc(stream_layout &s) {
    u8 *i = s.bytes.data() + s.index_start;
    put_u32le(i + s.index_size, lzma_crc32(i, s.index_size, 0));
}

void fix_footer_crc(stream_layout &s) {
    u8 *f = s.bytes.data() + s.footer_start;
    // Covers the backward size and the flags, not the closing magic.
    put_u32le(f, lzma_crc32(f + 4, 6, 0));
}

// memlimit is a copy because liblzma takes its address and writes the needed amount there when the
// limit is too low.
liblzma_result liblzma_decode(const bytes &in, size_t room, u64 memlimit) {
    liblzma_result r{};
    r.out.resize(room);
    size_t out_pos = 0;
    r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &r.in_pos, in.size(),
                                      r.out.data(), &out_pos, room);
    // On failure liblzma leaves out_pos at 0, so the output comes back empty.
    r.out.resize(out_pos);
    return r;
}

namespace {

// With ZALIX_TARGET_CASES set to a directory, every single-call decode is also written
// there, numbered in the order of the run: NNNN.xz (the input) and NNNN.txt (room, result,
// in_pos, out_pos and the CRC-32 of the output up to out_pos), for tests/xz/target_cases.py,
// which decodes the same inputs with the ARM image's build of the decoder.
void export_target_case(const bytes &in, u32 room, const ours_result &r) {
    const char *dir = std::getenv("ZALIX_TARGET_CASES");
    if (!dir || !*dir) return;
    // Counts only exported cases, so the numbers follow the order of the run.
    static u32 sequence;
    char name[32];
    std::snprintf(name, sizeof(name), "/%04u", sequence++);
    const std::string base = std::string(dir) + name;
    std::ofstream(base + ".xz", std::ios::binary).write(reinterpret_cast<const char *>(in.data()),
                                                        static_cast<std::streamsize>(in.size()));
    const u32 crc = crc32_update(r.out.data(), static_cast<u32>(r.out.size()), 0);
    std::ofstream(base + ".txt") << room << ' ' << static_cast<u32>(r.ret) << ' ' << r.in_pos << ' ' << r.out_pos
                                 << ' ' << crc << '\n';
}

}  // namespace

ours_result ours_single_call(const bytes &in, u32 room) {
    static host_arena arena(64 * 1024);
    arena.install();
    crc32_table_build();
    std::unique_ptr<u8[]> input(new u8[in.size()]);
    std::copy(in.begin(), in.end(), input.get());
    // Allocated at exactly the room given, so that the sanitizer sees the first byte past it.
    std::unique_ptr<u8[]> output(new u8[room]);
    ours_result r{};
    stream_decoder_state *s = stream_decoder_create(single_call_mode, 0);
    if (!s) fail("stream_decoder_create failed in a fresh 64 KiB arena");
    decode_buffers b{input.get(), 0, static_cast<u32>(in.size()), output.get(), 0, room};
    r.ret = stream_decoder_run(s, &b);
    stream_decoder_release(s);
    // Read after the release, so it tells whether the decoder kept any arena block.
    r.live_blocks_left = arena_live_count != 0;
    r.in_pos = b.in_pos;
    r.out_pos = b.out_pos;
    // The minimum keeps this copy inside the block even if out_pos were reported too large.
    r.out.assign(output.get(), output.get() + std::min(b.out_pos, room));
    export_target_case(in, room, r);
    return r;
}

bytes random_bytes(size_t size, u32 seed) {
    std::mt19937 rng(seed);
    bytes out(size);
    // The standard fixes this generator's sequence, so the bytes are the same everywhere.
    for (u8 &c : out) c = static_cast<u8>(rng());
    return out;
}

bytes text_bytes(size_t size, u32 seed) {
    static const char *const words[] = {"the ", "kernel ", "image ", "is ", "decoded ", "into ",
                                        "its ", "place ", "and ", "entered ", "with ", "r2 ",
                                        "pointing ", "at ", "a ", "device ", "tree.\n"};
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < size) {
        const char *w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word may overshoot and is cut here.
    out.resize(size);
    return out;
}

bytes synthetic_a32(size_t size, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u32> entries(48);
    for (u32 &e : entries) e = (rng() % 0x40000) * 4;
    // Rounds down to whole words: 4099 gives 4096 bytes.
    bytes out(size & ~size_t{3});
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
        u32 word;
        u32 kind = rng() % 8;
        if (kind < 3) {
            // BL to one of a few functions: after the encoder's conversion the targets repeat.
            u32 target = entries[rng() % entries.size()];
            // The offset counts from the BL's own address plus 8. At 0x100 a target of 0x1000
            // gives 0x3BE. A target further back wraps around, and the mask keeps its low 24 bits.
            word = 0xEB000000u | (((target - static_cast<u32>(i) - 8) >> 2) & 0xFFFFFF);
        } else if (kind == 3) {
            word = 0xE59F0000u | (rng() % 16) << 12 | (rng() % 1024);  // ldr rX, [pc, #n]
        } else if (kind == 4) {
            word = 0xE1A00000u | (rng() % 16) << 12 | (rng() % 16);    // mov rX, rY
        } else if (kind == 5) {
            word = 0xE92D4000u | (rng() % 0x100);                       // push {..., lr}
        } else if (kind == 6) {
            word = 0x1A000000u | (rng() % 64);                          // bne
        } else {
            word = 0xE2800000u | (rng() % 16) << 16 | (rng() % 16) << 12 | (rng() % 256);
        }
        put_u32le(out.data() + i, word);
    }
    return out;
}

const bytes &a32_corpus() {
    static const bytes corpus = [] {
        bytes b;
#ifdef ZALIX_A32_CORPUS
        std::ifstream f(ZALIX_A32_CORPUS, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
#endif
        // Also taken when no corpus file is configured or it cannot be read, as b is then empty.
        if (b.size() < 64 * 1024) b = synthetic_a32(256 * 1024, 1);
        return b;
    }();
    return corpus;
}

// The range must lie inside the corpus, which has at least 64 KiB.
bytes a32_code(size_t from, size_t n) {
    const bytes &c = a32_corpus();
    return bytes(c.begin() + from, c.begin() + from + n);
}

// Joins filtered code without declared sizes, random bytes that do not compress, an empty ARM
// block, and text whose filter and sizes the caller chooses.
stream_layout four_kinds_of_block(const four_blocks &f) {
    stream_spec s;
    block_spec code, noise, empty, text;
    code.data = a32_code(f.code_from, f.code_size);
    code.arm = true;
    code.sizes = header_sizes::none;
    noise.data = random_bytes(f.random_size, 1);
    empty.arm = true;
    text.data = text_bytes(f.text_size, 2);
    text.arm = f.text_arm;
    text.sizes = f.text_sizes;
    s.blocks = {code, noise, empty, text};
    return build_stream(s);
}

}  // namespace xzt

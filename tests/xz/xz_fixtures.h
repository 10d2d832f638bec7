// Streams for the XZ decoder tests, the fuzz seed corpus and the benchmark: a small .xz
// writer over liblzma's raw LZMA2 encoder that records where every field lies, so that
// tests can patch one field and repair the CRC that guards it; liblzma as the reference
// decoder; the decoder's arena over host memory; and A32 code to compress.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decompressor/xz/xz_decoder.h"
#include "tests/support/low_memory.h"

namespace xzt {

using bytes = std::vector<u8>;

// Which of the two optional size fields a block header carries.
enum class header_sizes { both, none, compressed_only, uncompressed_only };

struct block_spec {
    bytes data;                          // the block's uncompressed content
    bool arm = false;                    // ARM branch filter ahead of LZMA2
    u32 preset = 6;
    u32 lc = 3, lp = 0, pb = 2;
    u32 dict_size = 1u << 20;            // dictionary the encoder works with
    std::optional<u8> dict_prop;         // written to the header; else the encoder's own
    std::optional<bytes> lzma2;          // hand-made LZMA2 data instead of encoding `data`
    std::optional<bytes> filter_flags;   // raw filter flags (and the flags byte's chain bits)
    u8 filter_count = 0;                 // with filter_flags: the chain length to declare
    header_sizes sizes = header_sizes::both;
    s64 compressed_delta = 0;            // added to the declared sizes
    s64 uncompressed_delta = 0;
    u32 extra_header_words = 0;          // more header padding
    u8 flags_or = 0;                     // extra bits for the header's flags byte
};

struct block_layout {
    size_t header_start, header_size;
    size_t data_start, data_size;
    size_t pad_start, pad_size;
    size_t check_start, check_size;
    u64 unpadded_size, uncompressed_size;
};

struct stream_layout {
    std::vector<u8> bytes;
    std::vector<u8> expected;            // what a correct decoder writes
    std::vector<block_layout> blocks;
    size_t index_start, index_size;      // indicator to end of padding, CRC excluded
    size_t footer_start;
    size_t stream_size;                  // without anything appended
};

struct stream_spec {
    u8 check = LZMA_CHECK_CRC32;
    std::vector<block_spec> blocks;
    // Records written to the index instead of the real ones.
    std::optional<std::vector<std::pair<u64, u64>>> index_records;
};

// Builds the stream; aborts the test program when liblzma refuses to encode.
stream_layout build_stream(const stream_spec &spec);
// One block of `data` as the boot payload has it: ARM filter, LZMA2, CRC-32.
stream_layout payload_stream(const bytes &data, header_sizes sizes = header_sizes::both);

// Repair the CRC-32 over a field after a test changed it.
void fix_stream_header_crc(bytes &s);
void fix_block_header_crc(stream_layout &s, size_t block);
void fix_index_crc(stream_layout &s);
void fix_footer_crc(stream_layout &s);
void put_u32le(u8 *p, u32 v);
u32 get_u32le(const u8 *p);
void append_varint(bytes &out, u64 v);

// LZMA2 data for `data` (raw encoder, no framing), the end marker included.
// With a preset dictionary the data start with a chunk that keeps the dictionary (0xC0).
bytes lzma2_encode(const bytes &data, bool arm, u32 preset = 6, u32 dict_size = 1u << 20,
                   u32 lc = 3, u32 lp = 0, u32 pb = 2, const bytes *preset_dict = nullptr);
u8 dict_prop_for(u32 dict_size);
u32 dict_size_of(u8 prop);

// The reference: liblzma over the whole input, with `room` bytes of output.
struct liblzma_result {
    lzma_ret ret;
    size_t in_pos;
    bytes out;
};
liblzma_result liblzma_decode(const bytes &in, size_t room, u64 memlimit = UINT64_MAX);

// The decoder's state comes from the arena words, which hold 32-bit addresses: the
// region is mapped below 4 GiB.
using zalix_test::host_arena;

// The project's decoder in single_call_mode with an output of exactly `room` bytes on the
// heap and an input of exactly the stream's bytes, so ASan sees any access past either.
struct ours_result {
    decode_result ret;
    u32 in_pos, out_pos;
    bytes out;
    bool live_blocks_left;               // the release did not bring the arena back to 0
};
ours_result ours_single_call(const bytes &in, u32 room);

// A32 code: the executable sections of the cross toolchain's ARM-mode libraries when the
// build found them, else synthetic code dense in BL instructions.
const bytes &a32_corpus();
// n bytes of that corpus from offset `from`.
bytes a32_code(size_t from, size_t n);

// Four blocks of four kinds in one stream: A32 code through the ARM filter without sizes in
// its header, incompressible bytes (stored chunks), an empty ARM-filtered block, and text
// with the given header sizes.
struct four_blocks {
    size_t code_from, code_size, random_size, text_size;
    bool text_arm;
    header_sizes text_sizes;
};
stream_layout four_kinds_of_block(const four_blocks &f);
bytes synthetic_a32(size_t size, u32 seed);
bytes random_bytes(size_t size, u32 seed);
bytes text_bytes(size_t size, u32 seed);

// A named stream maker, for the test tables; gtest prints the name.
struct named_stream {
    std::string name;
    stream_layout (*make)();
};
inline std::ostream &operator<<(std::ostream &os, const named_stream &c) { return os << c.name; }

}  // namespace xzt

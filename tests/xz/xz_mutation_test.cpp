// One changed field per row, over every header field of the stream, its blocks, index and
// footer, and over the LZMA2 chunk headers, with the result each change must give. CRCs
// over a changed field are repaired unless the row is about the CRC itself, so that the
// check under test is the one that fires.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "xz_fixtures.h"

namespace xzt {
namespace {

// Runs a table of damaged and intact streams through the single-call decoder and compares result,
// positions and output with the row. Each row holds a maker that the test calls to build its
// stream, either by patching a copy of one shared base stream or by assembling a block from
// hand-made filter flags or LZMA2 chunks. Six functions supply the rows, one for each region of
// the format, and each becomes its own gtest suite over the same test body. A row that must decode
// is also compared with liblzma; a row that must fail has to leave both positions at 0.
struct mutation {
    std::string name;
    std::function<stream_layout()> make;
    decode_result expected;
};

// Lets gtest print a row by its name; the std::function member has no printable form.
std::ostream &operator<<(std::ostream &os, const mutation &m) { return os << m.name; }

// The boot payload's shape with header padding, block padding and index padding present.
stream_layout base() {
    // The search and the encoding run once, on first use. Callers get a copy, so one row's patch
    // cannot reach another row.
    static const stream_layout s = [] {
        for (size_t n = 7000;; ++n) {
            stream_spec spec;
            block_spec b;
            b.data.assign(a32_corpus().begin(), a32_corpus().begin() + n);
            b.arm = true;
            b.extra_header_words = 1;
            spec.blocks.push_back(b);
            stream_layout l = build_stream(spec);
            // Block padding depends on the compressed length, hence the search over n. The index
            // fields take 1 + 1 + 2 + 2 = 6 bytes while both sizes need two-byte integers, and
            // padding brings that to 8. Rows that patch padding rely on both conditions.
            if (l.blocks[0].pad_size && l.index_size > 6) return l;
        }
    }();
    return s;
}

// A32 code through the ARM filter, then text; the index as given, or the true one.
stream_layout two_blocks_indexed(std::optional<std::vector<std::pair<u64, u64>>> index_records) {
    stream_spec spec;
    block_spec a, b;
    a.data = a32_code(0, 3000);
    a.arm = true;
    b.data = text_bytes(9000, 1);
    // The two blocks differ in content and size, so exchanging their index records really changes
    // the index.
    spec.blocks = {a, b};
    spec.index_records = std::move(index_records);
    return build_stream(spec);
}

stream_layout two_blocks() { return two_blocks_indexed(std::nullopt); }

stream_layout with_block(block_spec b, u8 check = LZMA_CHECK_CRC32) {
    stream_spec spec;
    spec.check = check;
    spec.blocks.push_back(std::move(b));
    return build_stream(spec);
}

stream_layout lzma2_block(const bytes &lzma2, const bytes &output, u8 check = LZMA_CHECK_CRC32) {
    block_spec b;
    b.data = output;
    b.lzma2 = lzma2;
    // With no sizes in the block header, a wrong length inside a chunk has to be noticed by the
    // LZMA2 decoding and not by a comparison with the header.
    b.sizes = header_sizes::none;
    return with_block(b, check);
}

// Patches a copy of the base stream; `fix` repairs the CRC that covers the patch.
using patch = std::function<void(stream_layout &)>;
std::function<stream_layout()> patched(patch p, std::function<stream_layout()> from = base) {
    // Both functions are captured by value because the row outlives this call. The stream is made
    // anew each time the row runs.
    return [p, from] {
        stream_layout s = from();
        p(s);
        return s;
    };
}

// These three return pointers into s.bytes, with i counted from the start of the field's region.
// They stay valid only while the vector is not resized.
u8 *header_byte(stream_layout &s, size_t i) { return s.bytes.data() + s.blocks[0].header_start + i; }
u8 *footer_byte(stream_layout &s, size_t i) { return s.bytes.data() + s.footer_start + i; }
u8 *index_byte(stream_layout &s, size_t i) { return s.bytes.data() + s.index_start + i; }

// Offset of the filter flags in the base's block header: size byte, flags, two sizes.
size_t filter_flags_offset(const stream_layout &s) {
    size_t i = 2;
    const u8 *h = s.bytes.data() + s.blocks[0].header_start;
    // Each size is a variable-length integer whose bytes have bit 7 set except for the last. With
    // two-byte sizes the walk goes from 2 to 6. From there the base has the ARM id at +0, its
    // property size at +1, the LZMA2 id at +2, its property size at +3, the dictionary property at
    // +4 and padding from +5.
    for (int sizes = 0; sizes < 2; ++sizes)
        while (h[i++] & 0x80) {
        }
    return i;
}

void set_header(stream_layout &s, size_t i, u8 v) {
    *header_byte(s, i) = v;
    // The new CRC makes the header intact again, so the decoder gets as far as judging the changed
    // value.
    fix_block_header_crc(s, 0);
}

void set_footer(stream_layout &s, size_t i, u8 v) {
    *footer_byte(s, i) = v;
    fix_footer_crc(s);
}

void set_index(stream_layout &s, size_t i, u8 v) {
    *index_byte(s, i) = v;
    fix_index_crc(s);
}

// One LZMA chunk of `data` as liblzma's LZMA2 encoder writes it (control 0xE0 and up,
// properties included), without the end marker. lc 0: its literals do not depend on the
// byte before the chunk, so it may follow other data.
// The rows are built while the tests are registered: a fixture that is not what a row
// needs stops the program.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "mutation fixture: %s\n", what);
        // No test is running at this point, so a gtest assertion could not report the problem.
        std::abort();
    }
}

bytes lzma_chunk(const bytes &data) {
    bytes c = lzma2_encode(data, false, 6, 1 << 16, 0, 0, 2);
    // From 0xE0 up, the control byte resets dictionary and state and brings new properties, so the
    // chunk can open a block.
    require(c[0] >= 0xE0, "an LZMA chunk that resets the dictionary");
    // Six header bytes, the packed size stored minus 1 in bytes 3 and 4, and one end marker. With
    // 0x03 and 0x83 there, the packed size is 899 + 1 = 900 and the total 907. A second chunk
    // would make the data longer than that.
    require(c.size() == 6u + ((c[3] << 8 | c[4]) + 1) + 1, "a single chunk");
    // Dropping the end marker lets callers join chunks and add the marker themselves.
    c.pop_back();
    return c;
}

bytes stored_chunk(const bytes &data, u8 control = 0x01) {
    // The size is stored minus 1, high byte first, so the data must be 1 to 65536 bytes long.
    // "abcd" becomes 01 00 03 and the four letters. Control 0x01 resets the dictionary, 0x02 keeps
    // it.
    bytes c{control, static_cast<u8>((data.size() - 1) >> 8), static_cast<u8>(data.size() - 1)};
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    // An argument written as {0} is a single zero byte, which is how the rows append the LZMA2 end
    // marker.
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An LZMA chunk with another control byte; chunks below 0xC0 carry no properties byte.
bytes with_control(bytes chunk, u8 control) {
    // The low five bits are the top bits of the uncompressed size and must survive the change of
    // control.
    chunk[0] = static_cast<u8>(control | (chunk[0] & 0x1F));
    if (control < 0xC0) chunk.erase(chunk.begin() + 5);
    return chunk;
}

const bytes abcd{'a', 'b', 'c', 'd'};

// "abcd" in one stored chunk, in a block whose header carries these filter flags as given.
stream_layout raw_filter_flags(bytes filter_flags, u32 filter_count, header_sizes sizes = header_sizes::both,
                               u8 flags_or = 0) {
    block_spec b;
    b.data = abcd;
    // The chunk data are valid, so a refusal has to come from the header.
    b.lzma2 = cat({stored_chunk(abcd), {0}});
    b.sizes = sizes;
    b.flags_or = flags_or;
    b.filter_flags = std::move(filter_flags);
    b.filter_count = filter_count;
    return with_block(b);
}
const bytes text = text_bytes(3000, 4);

std::vector<mutation> stream_header_rows() {
    std::vector<mutation> v;
    // The stream header's CRC covers only the two flag bytes, so a changed magic byte needs no
    // repair.
    for (size_t i = 0; i < 6; ++i)
        v.push_back({"magic_byte_" + std::to_string(i), patched([i](auto &s) { s.bytes[i] ^= 0x20; }),
                     decode_format_error});
    v.push_back({"header_crc", patched([](auto &s) { s.bytes[8] ^= 1; }), decode_data_error});
    // This row and flags_byte6_without_crc make the same change. With a matching CRC the flags are
    // judged and give an options error; without one the CRC is checked first and gives a data
    // error.
    v.push_back({"flags_byte6_with_crc", patched([](auto &s) {
                     s.bytes[6] = 1;
                     fix_stream_header_crc(s.bytes);
                 }),
                 decode_options_error});
    v.push_back({"flags_byte6_without_crc", patched([](auto &s) { s.bytes[6] = 1; }), decode_data_error});
    // Types 2, 3, 4, 10 and 15 are in the format's range but not accepted here, where streams use
    // CRC-32 or no check. 0x10 and 0x80 set bits above the type field.
    for (u8 check : {2, 3, 4, 10, 15, 0x10, 0x80})
        v.push_back({"check_type_" + std::to_string(check), patched([check](auto &s) {
                         s.bytes[7] = check;
                         fix_stream_header_crc(s.bytes);
                     }),
                     decode_options_error});
    // Both fields are wrong, and the result shows which one is looked at first.
    v.push_back({"magic_checked_before_crc", patched([](auto &s) {
                     s.bytes[0] = 0;
                     s.bytes[8] ^= 1;
                 }),
                 decode_format_error});
    return v;
}

std::vector<mutation> block_header_rows() {
    std::vector<mutation> v;
    v.push_back({"header_crc", patched([](auto &s) { *header_byte(s, s.blocks[0].header_size - 1) ^= 1; }),
                 decode_data_error});
    // The size byte counts words, so adding 1 makes the header 4 bytes longer and moves the place
    // where its CRC is read.
    v.push_back({"size_byte_without_crc", patched([](auto &s) { *header_byte(s, 0) += 1; }), decode_data_error});
    // The base declares two filters, stored as 1 in the low two bits. Setting 0x02 turns that into
    // 3, a chain of four; the other bits are reserved.
    for (u8 bit : {0x02, 0x04, 0x08, 0x10, 0x20})
        v.push_back({"flag_bit_" + std::to_string(bit),
                     patched([bit](auto &s) { set_header(s, 1, *header_byte(s, 1) | bit); }), decode_options_error});
    // 0x03, 0x04 and 0x08 are the delta, x86 and ARM-Thumb filters. 0x21 is LZMA2 itself, which
    // can only end a chain.
    for (u8 id : {0x03, 0x04, 0x08, 0x21, 0x00})
        v.push_back({"first_filter_" + std::to_string(id),
                     patched([id](auto &s) { set_header(s, filter_flags_offset(s), id); }), decode_options_error});
    v.push_back({"arm_property_size_1",
                 patched([](auto &s) { set_header(s, filter_flags_offset(s) + 1, 1); }), decode_options_error});
    v.push_back({"lzma2_id_0x22",
                 patched([](auto &s) { set_header(s, filter_flags_offset(s) + 2, 0x22); }), decode_options_error});
    v.push_back({"lzma2_property_size_2",
                 patched([](auto &s) { set_header(s, filter_flags_offset(s) + 3, 2); }), decode_options_error});
    v.push_back({"lzma2_property_size_0",
                 patched([](auto &s) { set_header(s, filter_flags_offset(s) + 3, 0); }), decode_options_error});
    // 40 is the largest property the format defines and is refused here all the same; 41 and 0xFF
    // lie beyond it.
    for (u8 prop : {40, 41, 0xFF})
        v.push_back({"dictionary_property_" + std::to_string(prop),
                     patched([prop](auto &s) { set_header(s, filter_flags_offset(s) + 4, prop); }),
                     decode_options_error});
    // 39 declares 3 GiB and still decodes in single-call mode. The reference runs under a limit of
    // 300 MiB, so the test makes no comparison with it for this row.
    v.push_back({"dictionary_property_39", patched([](auto &s) { set_header(s, filter_flags_offset(s) + 4, 39); }),
                 decode_stream_end});
    // The last four bytes of the header are its CRC, so the byte at size - 5 is the last of the
    // padding.
    v.push_back({"padding_last_byte",
                 patched([](auto &s) { set_header(s, s.blocks[0].header_size - 5, 1); }), decode_options_error});
    v.push_back({"padding_first_byte",
                 patched([](auto &s) { set_header(s, filter_flags_offset(s) + 5, 0x80); }), decode_options_error});
    v.push_back({"lzma2_id_as_two_byte_integer", [] {
                     block_spec b;
                     b.data = text;
                     // 0xA1 0x00 decodes to 0x21, the right id, but spends a second byte on a zero
                     // group. The longer form must not pass as LZMA2.
                     b.filter_flags = bytes{0xA1, 0x00, 0x01, 0x10};
                     b.filter_count = 1;
                     return with_block(b);
                 },
                 decode_options_error});
    // Size byte, flags and two one-byte sizes fill 4 bytes exactly, so the CRC begins where the
    // filter flags should.
    v.push_back({"no_room_for_lzma2", [] { return raw_filter_flags(bytes{}, 1); },
                 decode_data_error});
    v.push_back({"no_room_for_second_filter", [] { return raw_filter_flags(bytes{}, 2); },
                 decode_options_error});
    // Without sizes, the size byte, flags, id and property size again make 4 bytes, and the
    // property itself has no place before the CRC.
    v.push_back({"no_dictionary_property_byte",
                 [] { return raw_filter_flags(bytes{0x21, 0x01}, 1, header_sizes::none); },
                 decode_data_error});
    // Bit 0x40 announces a compressed size, which the raw bytes supply as 0x88 0x00. Its value 8
    // is correct (3 header bytes, 4 letters, 1 end marker), so only the needless zero group is
    // wrong.
    v.push_back({"compressed_size_zero_final_group",
                 [] { return raw_filter_flags(bytes{0x88, 0x00, 0x21, 0x01, 0x00}, 1, header_sizes::none, 0x40); },
                 decode_data_error});
    v.push_back({"compressed_size_cut_by_header_end", patched([](auto &s) {
                     // Every byte up to the CRC continues the integer.
                     *header_byte(s, 1) = 0x41;
                     for (size_t i = 2; i < s.blocks[0].header_size - 4; ++i) *header_byte(s, i) = 0x81;
                     fix_block_header_crc(s, 0);
                 }),
                 decode_data_error});
    struct size_row {
        const char *name;
        s64 dc, du;
    };
    // Sizes too large and too small are both tried. Adding 4 leaves the remainder modulo 4, and so
    // the amount of block padding, unchanged; the size itself has to give it away.
    for (size_row r : {size_row{"compressed_size_larger", 1, 0}, size_row{"compressed_size_smaller", -1, 0},
                       size_row{"compressed_size_larger_by_4", 4, 0}, size_row{"uncompressed_size_larger", 0, 1},
                       size_row{"uncompressed_size_smaller", 0, -1}})
        v.push_back({r.name, [r] {
                         block_spec b;
                         b.data.assign(a32_corpus().begin(), a32_corpus().begin() + 5000);
                         b.arm = true;
                         b.compressed_delta = r.dc;
                         b.uncompressed_delta = r.du;
                         return with_block(b);
                     },
                     decode_data_error});
    return v;
}

std::vector<mutation> block_rest_rows() {
    std::vector<mutation> v;
    // Needs at least one byte of block padding, which the base stream's search ensures.
    v.push_back({"block_padding_nonzero", patched([](auto &s) { s.bytes[s.blocks[0].pad_start] = 1; }),
                 decode_data_error});
    for (size_t i : {0, 3})
        v.push_back({"check_byte_" + std::to_string(i),
                     patched([i](auto &s) { s.bytes[s.blocks[0].check_start + i] ^= 0x01; }), decode_data_error});
    // The block's CRC stays as it was. Whether the chunk decoding or the check notices the damage,
    // the result is the same.
    v.push_back({"lzma2_data_byte", patched([](auto &s) { s.bytes[s.blocks[0].data_start + 100] ^= 0x01; }),
                 decode_data_error});
    v.push_back({"check_none_no_check_bytes", [] {
                     block_spec b;
                     b.data = text;
                     return with_block(b, LZMA_CHECK_NONE);
                 },
                 decode_stream_end});
    return v;
}

std::vector<mutation> index_rows() {
    std::vector<mutation> v;
    // A non-zero byte after a block starts another block header. The 1 declares one of (1 + 1) * 4
    // = 8 bytes, made of what are really index bytes, so repairing the index CRC would serve no
    // purpose.
    v.push_back({"indicator_not_zero", patched([](auto &s) { *index_byte(s, 0) = 1; }),
                 decode_data_error});
    v.push_back({"record_count_plus_1", patched([](auto &s) { set_index(s, 1, *index_byte(s, 1) + 1); }),
                 decode_data_error});
    v.push_back({"record_count_0", patched([](auto &s) { set_index(s, 1, 0); }), decode_data_error});
    v.push_back({"unpadded_size", patched([](auto &s) { set_index(s, 2, *index_byte(s, 2) ^ 0x04); }),
                 decode_data_error});
    // A change of 1 can leave the size rounded up to a multiple of 4 as it was, so the record must
    // be compared exactly.
    v.push_back({"unpadded_size_by_1", patched([](auto &s) { set_index(s, 2, *index_byte(s, 2) ^ 0x01); }),
                 decode_data_error});
    v.push_back({"uncompressed_size", patched([](auto &s) {
                     // Walks to the last byte of the unpadded size, so i + 1 is the first byte of
                     // the uncompressed size.
                     size_t i = 2;
                     while (*index_byte(s, i) & 0x80) ++i;
                     set_index(s, i + 1, *index_byte(s, i + 1) ^ 0x01);
                 }),
                 decode_data_error});
    v.push_back({"padding_nonzero", patched([](auto &s) { set_index(s, s.index_size - 1, 1); }), decode_data_error});
    // The index CRC follows directly after index_size bytes, so this is its third byte.
    v.push_back({"crc", patched([](auto &s) { *index_byte(s, s.index_size + 2) ^= 0x10; }), decode_data_error});
    v.push_back({"records_swapped", [] {
                     // Same sums, other order: only the digests' CRCs tell them apart.
                     stream_layout l = two_blocks();
                     // The first build is there to learn the true sizes; the second encodes the
                     // same blocks again and writes the records in reverse order.
                     return two_blocks_indexed({{{l.blocks[1].unpadded_size, l.blocks[1].uncompressed_size},
                                                 {l.blocks[0].unpadded_size, l.blocks[0].uncompressed_size}}});
                 },
                 decode_data_error});
    v.push_back({"record_missing", [] {
                     stream_layout l = two_blocks();
                     return two_blocks_indexed({{{l.blocks[0].unpadded_size, l.blocks[0].uncompressed_size}}});
                 },
                 decode_data_error});
    // The counterpart to the two rows before it: the same blocks with the true index must decode.
    v.push_back({"two_blocks_intact", two_blocks, decode_stream_end});
    return v;
}

std::vector<mutation> footer_rows() {
    std::vector<mutation> v;
    // The footer holds its CRC in bytes 0 to 3, the backward size in 4 to 7, the flags in 8 and 9
    // and the magic in 10 and 11. The CRC does not cover the magic, so these two rows need no
    // repair.
    v.push_back({"magic_YY", patched([](auto &s) { *footer_byte(s, 11) = 'Y'; }), decode_data_error});
    v.push_back({"magic_ZZ", patched([](auto &s) { *footer_byte(s, 10) = 'Z'; }), decode_data_error});
    v.push_back({"crc", patched([](auto &s) { *footer_byte(s, 0) ^= 1; }), decode_data_error});
    // The field stores the index size in words minus 1. The base's 8 index bytes and 4 CRC bytes
    // give 12 / 4 - 1 = 2, and the patched 3 claims 16 bytes.
    v.push_back({"backward_size_plus_1", patched([](auto &s) { set_footer(s, 4, *footer_byte(s, 4) + 1); }),
                 decode_data_error});
    // The stored value becomes 0x40000002, which stands for 0x10000000C bytes. Cut to 32 bits that
    // is 12, the true size, so a comparison after a 32-bit multiplication would miss the change.
    v.push_back({"backward_size_high_byte", patched([](auto &s) { set_footer(s, 7, 0x40); }), decode_data_error});
    v.push_back({"flags_byte8", patched([](auto &s) { set_footer(s, 8, 1); }), decode_data_error});
    // 0 is an accepted check type in itself; it is wrong here because the stream header says
    // CRC-32.
    v.push_back({"flags_check_differs", patched([](auto &s) { set_footer(s, 9, 0); }), decode_data_error});
    return v;
}

std::vector<mutation> lzma2_rows() {
    std::vector<mutation> v;
    // The bytes are captured by value, since the rows run long after this function's locals are
    // gone.
    auto row = [&v](std::string name, bytes lzma2, bytes out, decode_result r, u8 check = LZMA_CHECK_CRC32) {
        v.push_back({std::move(name), [lzma2, out, check] { return lzma2_block(lzma2, out, check); }, r});
    };
    const bytes chunk = lzma_chunk(text);
    row("end_marker_only", {0x00}, {}, decode_stream_end);
    row("stored_with_reset", cat({stored_chunk(abcd), {0}}), abcd, decode_stream_end);
    row("stored_then_stored_no_reset", cat({stored_chunk(abcd), stored_chunk(abcd, 0x02), {0}}), cat({abcd, abcd}),
        decode_stream_end);
    // A block's first chunk must reset the dictionary, which 0x02 does not do.
    row("first_chunk_stored_without_reset", cat({stored_chunk(abcd, 0x02), {0}}), abcd, decode_data_error);
    // These controls reset less than 0xE0 does, and none of them resets the dictionary, so they
    // cannot open a block.
    for (u8 c : {0x80, 0xA0, 0xC0})
        row("first_chunk_" + std::to_string(c), cat({with_control(chunk, c), {0}}), text, decode_data_error);
    // The stored chunk has reset the dictionary but set no lc, lp and pb. 0x80 and 0xA0 rely on
    // earlier properties, while 0xC0 two rows on brings its own and succeeds.
    row("lzma_after_stored_needs_properties_0x80", cat({stored_chunk(abcd), with_control(chunk, 0x80), {0}}),
        cat({abcd, text}), decode_data_error);
    row("lzma_after_stored_needs_properties_0xA0", cat({stored_chunk(abcd), with_control(chunk, 0xA0), {0}}),
        cat({abcd, text}), decode_data_error);
    row("lzma_after_stored_with_properties_0xC0", cat({stored_chunk(abcd), with_control(chunk, 0xC0), {0}}),
        cat({abcd, text}), decode_stream_end);
    row("dictionary_reset_between_chunks", cat({chunk, chunk, {0}}), cat({text, text}), decode_stream_end);
    // 0xA0 resets the state but keeps dictionary and properties. The chunk was encoded from
    // position 0, and with pb 2 the position counts modulo 4; the 3000 bytes ahead of it are a
    // multiple of 4, so it decodes alike.
    row("lzma_then_state_reset_0xA0", cat({chunk, with_control(chunk, 0xA0), {0}}), cat({text, text}),
        decode_stream_end);
    // Values between 0x02 and 0x80 are undefined. The stored chunk ahead of them supplies the
    // dictionary reset, so that its absence cannot be the cause of the error.
    for (u8 c : {0x03, 0x7F})
        row("control_" + std::to_string(c) + "_after_reset", cat({stored_chunk(abcd), {c, 0, 0, 'x'}, {0}}),
            cat({abcd, {'x'}}), decode_data_error);
    auto with_props = [&chunk](u8 p) {
        bytes c = chunk;
        c[5] = p;
        return cat({c, {0}});
    };
    // Properties are (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224. 225 is out of
    // range, while 224 is in range but has lc + lp = 12, above the LZMA2 limit of 4.
    row("properties_225", with_props(225), text, decode_data_error);
    row("properties_224", with_props(224), text, decode_data_error);
    // 21 means lc 3, lp 2 and pb 0, whose sum of 5 is the smallest one over the limit.
    row("properties_lc3_lp2", with_props(3 + 2 * 9), text, decode_data_error);
    // The stored 3 declares 4 compressed bytes, fewer than the 5 that the range decoder reads to
    // start.
    row("compressed_size_4", {0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0, 0x00}, {'a'}, decode_data_error);
    {
        bytes c = chunk;
        // The field holds the size minus 1, so writing the full size there declares one byte more
        // than the encoder produced. The zero appended below supplies that byte, which the decoder
        // then has left over.
        u32 packed = (c[3] << 8 | c[4]) + 1;
        c[3] = static_cast<u8>(packed >> 8);
        c[4] = static_cast<u8>(packed);
        c.push_back(0x00);
        row("compressed_bytes_left_at_chunk_end", cat({c, {0}}), text, decode_data_error);
    }
    for (int delta : {-1, 1}) {
        bytes c = chunk;
        // The size minus 1 is spread over five bits of the control byte and two more bytes. For
        // 3000 bytes it is 2999 = 0x0BB7, and a delta of -1 stores 0x0BB6.
        u32 unpacked = ((c[0] & 0x1F) << 16 | c[1] << 8 | c[2]) + delta;
        c[0] = static_cast<u8>((c[0] & 0xE0) | unpacked >> 16);
        c[1] = static_cast<u8>(unpacked >> 8);
        c[2] = static_cast<u8>(unpacked);
        // One byte more of room for the longer chunk, so that running out of room is not the answer.
        row(delta < 0 ? "uncompressed_size_short_by_1" : "uncompressed_size_long_by_1", cat({c, {0}}),
            delta < 0 ? text : cat({text, {0}}), decode_data_error);
    }
    // With no marker, the byte after the chunk is taken as the next control byte although the
    // block's LZMA2 data have ended.
    row("missing_end_marker", chunk, text, decode_data_error);
    {
        // Only the range decoder's final code changes: the symbols and the CRC still match.
        bytes c = chunk;
        c.back() ^= 0x01;
        row("last_range_coder_byte", cat({c, {0}}), text, decode_data_error);
    }
    {
        // One literal, then repeats: decoded alike whatever lc and lp say, so only the
        // lc + lp limit can refuse the wider settings.
        const bytes run(1000, 'a');
        // The encoder's own end marker stays on, so the rows below pass c without adding one.
        bytes c = lzma2_encode(run, false, 6, 1 << 16, 0, 0, 2);
        struct lclp {
            u32 lc, lp;
            decode_result r;
        };
        // Sums of exactly 4 pass and sums of 5 fail, whichever of lc and lp makes up the larger
        // part.
        for (lclp p : {lclp{3, 1, decode_stream_end}, lclp{0, 4, decode_stream_end}, lclp{3, 2, decode_data_error},
                       lclp{1, 4, decode_data_error}, lclp{4, 1, decode_data_error}}) {
            // pb stays at 2. For lc 3 and lp 1 the byte is (10 + 1) * 9 + 3 = 102.
            c[5] = static_cast<u8>((2 * 5 + p.lp) * 9 + p.lc);
            row("single_literal_lc" + std::to_string(p.lc) + "_lp" + std::to_string(p.lp), c, run, p.r,
                LZMA_CHECK_NONE);
        }
    }
    {
        // A chunk that keeps the dictionary, encoded against 64 bytes that a stored chunk
        // supplies: its first match reaches back to the first of them. With one byte fewer
        // stored, that match starts just before the window. No check, so that only the
        // distance test can refuse it.
        const bytes p = random_bytes(64, 9);
        // lp 0 and pb 0 make the coding independent of the position, so the same chunk can follow
        // 64 bytes or 63.
        bytes c = lzma2_encode(p, false, 6, 1 << 16, 3, 0, 0, &p);
        require((c[0] & 0xE0) == 0xC0, "a chunk that keeps the dictionary");
        row("match_to_window_start", cat({stored_chunk(p), c}), cat({p, p}), decode_stream_end, LZMA_CHECK_NONE);
        // Only 63 bytes come before the chunk now, while its first match asks for a distance of
        // 64.
        const bytes tail(p.begin() + 1, p.end());
        row("match_before_window_start", cat({stored_chunk(tail), c}), cat({tail, p}), decode_data_error,
            LZMA_CHECK_NONE);
    }
    return v;
}

class mutations : public ::testing::TestWithParam<mutation> {};

TEST_P(mutations, give_their_result) {
    const mutation &m = GetParam();
    stream_layout s = m.make();
    // The output has room for the expected bytes and no more, so a decoder that writes too much
    // runs out of space.
    ours_result r = ours_single_call(s.bytes, static_cast<u32>(s.expected.size()));
    EXPECT_STREQ(decode_result_name(r.ret), decode_result_name(m.expected));
    EXPECT_FALSE(r.live_blocks_left);
    if (m.expected == decode_stream_end) {
        EXPECT_EQ(r.in_pos, s.stream_size);
        EXPECT_TRUE(r.out == s.expected);
        liblzma_result ref = liblzma_decode(s.bytes, s.expected.size(), 300u << 20);
        // liblzma may stop for its memory limit on a stream that this decoder accepts, so its
        // output counts only when it succeeded.
        if (ref.ret == LZMA_OK) {
            EXPECT_TRUE(ref.out == s.expected) << "the row disagrees with liblzma";
        }
    } else {
        // A failed single call reports no progress at all, even when the error lies in the footer
        // and the output was already decoded.
        EXPECT_EQ(r.in_pos, 0u);
        EXPECT_EQ(r.out_pos, 0u);
    }
}

// gtest needs names that are unique within one suite. "header_crc" and "crc" each occur in two
// tables, and the suite prefixes below keep them apart.
auto name_of = [](const auto &i) { return i.param.name; };
INSTANTIATE_TEST_SUITE_P(stream_header, mutations, ::testing::ValuesIn(stream_header_rows()), name_of);
INSTANTIATE_TEST_SUITE_P(block_header, mutations, ::testing::ValuesIn(block_header_rows()), name_of);
INSTANTIATE_TEST_SUITE_P(block, mutations, ::testing::ValuesIn(block_rest_rows()), name_of);
INSTANTIATE_TEST_SUITE_P(index, mutations, ::testing::ValuesIn(index_rows()), name_of);
INSTANTIATE_TEST_SUITE_P(footer, mutations, ::testing::ValuesIn(footer_rows()), name_of);
INSTANTIATE_TEST_SUITE_P(lzma2, mutations, ::testing::ValuesIn(lzma2_rows()), name_of);

}  // namespace
}  // namespace xzt

// The .xz stream framing: stream header, blocks, index and footer, with the decoder
// object's state.
#pragma once

#include "decompressor/xz/arm_filter.h"

enum stream_step : u32 {
    read_stream_header = 0,
    await_block_or_index = 1,
    read_block_header = 2,
    decode_block_data = 3,
    skip_block_alignment = 4,
    verify_block_check = 5,
    read_index_records = 6,
    skip_index_alignment = 7,
    verify_index_crc = 8,
    read_stream_footer = 9,
};

// Sizes over completed blocks or over index records; equal digests mean equal lists.
struct size_digest {
    u64 unpadded;
    u64 uncompressed;
    u32 crc;
};

constexpr u32 header_buffer_size = 1024;  // the largest block header, (255 + 1) * 4
constexpr u64 size_unknown = ~static_cast<u64>(0);

struct stream_decoder_state {
    u32 step;
    u32 bit_position;       // shift of the next 7-bit group, or bit offset in a CRC being compared
    u64 integer_value;
    u32 count_start;
    u32 output_start;
    u32 running_crc;
    u32 check_type;
    u32 mode;
    bool allow_buffer_error;
    u64 header_compressed;
    u64 header_uncompressed;
    u32 header_size;
    u64 block_compressed;
    u64 block_uncompressed;
    u64 block_count;
    size_digest block_digest;
    u32 index_step;
    u64 index_size;
    u64 records_left;
    size_digest index_digest;
    u32 header_fill;
    u32 header_target;
    u8 header_buffer[header_buffer_size];
    lzma2_state *lzma2;
    filter_state *filter;
    bool filter_active;
};

// decode_ok: the bytes ended inside the integer; decode_stream_end: complete in
// integer_value; decode_data_error: malformed.
decode_result read_varint(stream_decoder_state *s, const u8 *bytes, u32 *position, u32 size);
bool gather_header_bytes(stream_decoder_state *s, decode_buffers *b);

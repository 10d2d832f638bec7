// The single-call XZ decoder: stream framing, CRC-32, the ARM branch filter, LZMA2 and
// LZMA, over a dictionary window that in single_call_mode is the caller's output itself.
// Portable C++: the same sources build into the ARM image and into the host tests; the
// hot loops of the A32 image are inline assembly under __arm__ (lzma_decoder.cpp,
// arm_filter.cpp), which tests/xz/target_cases.py checks on the target. All state comes
// from the arena (decompressor/arena.h); the only globals are the CRC-32
// table and the arena words.
#pragma once

#include "lib/types.h"

// The caller's buffers, handed to every run; positions are advanced by the decoder.
struct decode_buffers {
    const u8 *in;
    u32 in_pos;
    u32 in_size;
    u8 *out;
    u32 out_pos;
    u32 out_size;
};

enum decode_result : u32 {
    decode_ok = 0,
    decode_stream_end = 1,
    decode_unsupported_check = 2,
    decode_out_of_memory = 3,
    decode_memory_limit = 4,
    decode_format_error = 5,
    decode_options_error = 6,
    decode_data_error = 7,
    decode_buffer_error = 8,
};

enum decode_mode : u32 {
    single_call_mode = 0,
    preallocated_dictionary_mode = 1,
    on_demand_dictionary_mode = 2,
};

struct stream_decoder_state;

extern "C" {
// CRC-32 as .xz defines it; the table lives in the decompressor's bss.
extern u32 crc32_table[256];
void crc32_table_build();
u32 crc32_update(const u8 *bytes, u32 count, u32 crc);

stream_decoder_state *stream_decoder_create(decode_mode mode, u32 dict_limit);
void stream_decoder_reset(stream_decoder_state *s);
decode_result stream_decoder_run(stream_decoder_state *s, decode_buffers *b);
void stream_decoder_release(stream_decoder_state *s);
}

// Name of a result code ("decode_stream_end", ...), for tools and tests.
const char *decode_result_name(u32 result);

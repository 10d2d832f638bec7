// The LZMA2 chunk machine over the LZMA decoder: control bytes, chunk sizes, properties,
// stored chunks and the input handling that lets the symbol loop run without testing
// every byte against the end of its input.
#pragma once

#include "decompressor/xz/lzma_decoder.h"

enum lzma2_step : u32 {
    await_control = 0,
    read_unpacked_high = 1,
    read_unpacked_low = 2,
    read_packed_high = 3,
    read_packed_low = 4,
    read_properties = 5,
    start_range_decoder = 6,
    decode_lzma_data = 7,
    copy_stored_data = 8,
};

// The input buffer holds up to 42 bytes of a chunk plus 21 readable bytes behind them.
constexpr u32 lzma2_input_buffer_size = 3 * lzma_input_margin;

struct lzma2_state {
    range_decoder rc;
    dict_window dict;
    u32 step;
    u32 next_step;
    u32 uncompressed_left;
    u32 compressed_left;
    bool need_dict_reset;
    bool need_properties;
    lzma_state lzma;
    u32 input_buffer_size;
    u8 input_buffer[lzma2_input_buffer_size];
};

lzma2_state *lzma2_state_create(decode_mode mode, u32 dict_limit);
decode_result lzma2_state_reset(lzma2_state *s, u8 dict_property);
void lzma2_state_release(lzma2_state *s);
// decode_ok: more input or output space needed; decode_stream_end: the end-of-data control
// byte has been read; decode_data_error: corrupt data.
decode_result lzma2_decode(lzma2_state *s, decode_buffers *b);

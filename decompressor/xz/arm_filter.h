// The .xz ARM (A32) branch filter: turns the absolute targets of BL instructions back
// into offsets, between the stream decoder and the LZMA2 decoder.
#pragma once

#include "decompressor/xz/lzma2_decoder.h"

constexpr u8 arm_filter_id = 0x07;

struct filter_state {
    u32 filter_id;
    u32 last_result;        // what lzma2_decode answered last
    bool single_call;
    u32 position;           // offset in the block's data of the next byte to convert
    u8 *saved_out;          // the caller's output while decoding into buffer
    u32 saved_out_pos;
    u32 saved_out_size;
    u32 converted;          // converted bytes at the front of buffer waiting for output room
    u32 buffer_size;        // bytes held in buffer, converted ones first
    u8 buffer[16];
};

filter_state *filter_state_create(bool single_call);
decode_result filter_state_reset(filter_state *s, u8 filter_id);
decode_result filter_chain_run(filter_state *s, lzma2_state *lzma2, decode_buffers *b);
// Converts the whole 4-byte units of bytes[0, size) at the state's position; returns the
// bytes covered without moving the position.
u32 arm_branch_convert(const filter_state *s, u8 *bytes, u32 size);
void filter_flush_output(filter_state *s, decode_buffers *b);

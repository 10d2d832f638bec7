// The ARM (A32) branch filter of .xz. In single_call_mode a block's LZMA2 data are decoded
// straight into the output and converted there in one pass; the 16-byte buffer holds back
// bytes only in the multi-call modes, where output may arrive in pieces.
#include "decompressor/arena.h"
#include "decompressor/xz/arm_filter.h"

namespace {

// BL with condition code "always": the top byte of the instruction word.
constexpr u8 arm_bl_always = 0xEB;

// Decodes into the caller's output, converting what arrived.
decode_result decode_straight(filter_state *s, lzma2_state *lzma2, decode_buffers *b) {
    u32 out_start = b->out_pos;
    if (s->buffer_size) __builtin_memcpy(b->out + b->out_pos, s->buffer, s->buffer_size);
    b->out_pos += s->buffer_size;
    s->last_result = lzma2_decode(lzma2, b);
    if (s->last_result == decode_stream_end) {
        s->position += arm_branch_convert(s, b->out + out_start, b->out_pos - out_start);
        return decode_stream_end;
    }
    if (s->last_result != decode_ok) return static_cast<decode_result>(s->last_result);
    if (s->single_call) return decode_ok;
    u32 covered = arm_branch_convert(s, b->out + out_start, b->out_pos - out_start);
    s->position += covered;
    out_start += covered;
    // The 0 to 3 bytes that cannot hold a whole instruction yet go back into the buffer.
    s->buffer_size = b->out_pos - out_start;
    if (s->buffer_size) __builtin_memcpy(s->buffer, b->out + out_start, s->buffer_size);
    b->out_pos = out_start;
    return decode_ok;
}

}  // namespace

filter_state *filter_state_create(bool single_call) {
    auto *s = static_cast<filter_state *>(arena_alloc(sizeof(filter_state)));
    if (s) s->single_call = single_call;
    return s;
}

decode_result filter_state_reset(filter_state *s, u8 filter_id) {
    if (filter_id != arm_filter_id) return decode_options_error;
    s->filter_id = arm_filter_id;
    s->last_result = decode_ok;
    s->position = 0;
    s->converted = 0;
    s->buffer_size = 0;
    return decode_ok;
}

u32 arm_branch_convert(const filter_state *s, u8 *bytes, u32 size) {
    size &= ~3u;
    // The program counter leads the instruction by 8 bytes.
    u32 pc = s->position + 8;
    for (u32 i = 0; i < size; i += 4, pc += 4) {
        if (bytes[i + 3] != arm_bl_always) continue;
        u32 src = bytes[i] | static_cast<u32>(bytes[i + 1]) << 8 | static_cast<u32>(bytes[i + 2]) << 16;
        u32 dest = ((src << 2) - pc) >> 2;
        bytes[i] = static_cast<u8>(dest);
        bytes[i + 1] = static_cast<u8>(dest >> 8);
        bytes[i + 2] = static_cast<u8>(dest >> 16);
    }
    return size;
}

void filter_flush_output(filter_state *s, decode_buffers *b) {
    u32 n = b->out_size - b->out_pos;
    if (n > s->converted) n = s->converted;
    if (n == 0) return;
    __builtin_memcpy(b->out + b->out_pos, s->buffer, n);
    b->out_pos += n;
    s->converted -= n;
    s->buffer_size -= n;
    __builtin_memmove(s->buffer, s->buffer + n, s->buffer_size);
}

decode_result filter_chain_run(filter_state *s, lzma2_state *lzma2, decode_buffers *b) {
    if (s->converted) {
        filter_flush_output(s, b);
        if (s->converted) return decode_ok;
        if (s->last_result == decode_stream_end) return decode_stream_end;
    }

    if (s->buffer_size == 0 || b->out_size - b->out_pos > s->buffer_size) {
        decode_result r = decode_straight(s, lzma2, b);
        if (r != decode_ok || s->single_call) return r;
        if (b->out_pos + s->buffer_size < b->out_size) return decode_ok;
    }

    if (b->out_pos < b->out_size) {
        s->saved_out = b->out;
        s->saved_out_pos = b->out_pos;
        s->saved_out_size = b->out_size;
        b->out = s->buffer;
        b->out_pos = s->buffer_size;
        b->out_size = sizeof(s->buffer);
        s->last_result = lzma2_decode(lzma2, b);
        s->buffer_size = b->out_pos;
        b->out = s->saved_out;
        b->out_pos = s->saved_out_pos;
        b->out_size = s->saved_out_size;
        if (s->last_result != decode_ok && s->last_result != decode_stream_end)
            return static_cast<decode_result>(s->last_result);
        u32 covered = arm_branch_convert(s, s->buffer + s->converted, s->buffer_size - s->converted);
        s->position += covered;
        s->converted += covered;
        if (s->last_result == decode_stream_end) s->converted = s->buffer_size;
        filter_flush_output(s, b);
        if (s->converted) return decode_ok;
    }
    return static_cast<decode_result>(s->last_result);
}

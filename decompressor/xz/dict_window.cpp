// Dictionary window operations. The hot paths of the LZMA symbol loop keep their own
// copies of these rules on local variables; these routines serve the LZMA2 chunk machine.
#include "decompressor/xz/dict_window.h"

void dict_reset(dict_window *w, const decode_buffers *b) {
    if (w->mode == single_call_mode) {
        w->buffer = b->out + b->out_pos;
        w->end = b->out_size - b->out_pos;
    }
    w->start = 0;
    w->position = 0;
    w->limit = 0;
    w->filled = 0;
}

void dict_set_limit(dict_window *w, u32 room) {
    w->limit = w->end - w->position <= room ? w->end : w->position + room;
}

bool dict_has_space(const dict_window *w) { return w->position < w->limit; }

void dict_put_byte(dict_window *w, u8 byte) {
    w->buffer[w->position++] = byte;
    if (w->position > w->filled) w->filled = w->position;
}

u8 dict_byte_at(const dict_window *w, u32 distance) {
    if (w->filled == 0) return 0;
    u32 at = w->position - distance - 1;
    if (distance >= w->position) at += w->end;
    return w->buffer[at];
}

void dictionary_copy_match(dict_window *w, u32 *pending_length, u32 distance) {
    u32 n = w->limit - w->position;
    if (n > *pending_length) n = *pending_length;
    *pending_length -= n;
    u32 source = w->position - distance - 1;
    if (distance >= w->position) source += w->end;
    u8 *buf = w->buffer;
    u32 pos = w->position;
    for (; n; n--) {
        buf[pos++] = buf[source++];
        if (source == w->end) source = 0;
    }
    w->position = pos;
    if (pos > w->filled) w->filled = pos;
}

void dict_copy_stored(dict_window *w, decode_buffers *b, u32 *compressed_left) {
    u32 n = w->end - w->position;
    if (n > b->out_size - b->out_pos) n = b->out_size - b->out_pos;
    if (n > *compressed_left) n = *compressed_left;
    if (n > b->in_size - b->in_pos) n = b->in_size - b->in_pos;
    if (n == 0) return;
    *compressed_left -= n;
    // The input may overlap the window when a caller decodes in place.
    __builtin_memmove(w->buffer + w->position, b->in + b->in_pos, n);
    w->position += n;
    if (w->position > w->filled) w->filled = w->position;
    if (w->mode != single_call_mode) {
        if (w->position == w->end) w->position = 0;
        __builtin_memcpy(b->out + b->out_pos, b->in + b->in_pos, n);
    }
    w->start = w->position;
    b->out_pos += n;
    b->in_pos += n;
}

u32 dict_flush(dict_window *w, decode_buffers *b) {
    u32 n = w->position - w->start;
    if (w->mode != single_call_mode) {
        if (w->position == w->end) w->position = 0;
        if (n) __builtin_memcpy(b->out + b->out_pos, w->buffer + w->start, n);
    }
    w->start = w->position;
    b->out_pos += n;
    return n;
}

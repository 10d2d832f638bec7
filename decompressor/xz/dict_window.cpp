// Dictionary window operations of the LZMA2 chunk machine: resets, limits, stored chunks
// and the flush to the output. The symbol loop's operations are inline in the header.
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

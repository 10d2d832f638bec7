// The dictionary window: where every decoded byte of an LZMA2 block is written and from
// where matches copy earlier bytes. In single_call_mode it is the caller's output itself
// (from the output position at the last dictionary reset to the output's end); in the
// multi-call modes it is a circular block of its own, flushed to the output by copying.
#pragma once

#include "decompressor/xz/xz_decoder.h"

struct dict_window {
    u8 *buffer;      // single_call_mode: the output at the last reset; else the dictionary block
    u32 start;       // bytes before this position have been handed to the output
    u32 position;    // where the next byte is written
    u32 filled;      // bytes of the window that hold data
    u32 limit;       // decoding into the window stops here
    u32 end;         // the window's size in bytes
    u32 size;        // dictionary size from the block's property
    u32 size_limit;  // the creator's dictionary limit (multi-call modes)
    u32 allocated;   // size of the dictionary block held (on_demand_dictionary_mode)
    u32 mode;        // decode_mode
};

void dict_reset(dict_window *w, const decode_buffers *b);
void dict_set_limit(dict_window *w, u32 room);

// The symbol loop's operations, inline: it runs them on a local copy of the window, which
// the compiler keeps in registers.
inline bool dict_has_space(const dict_window *w) { return w->position < w->limit; }

inline void dict_put_byte(dict_window *w, u8 byte) {
    w->buffer[w->position++] = byte;
    if (w->position > w->filled) w->filled = w->position;
}

// The byte distance + 1 places back (0: the byte just before the position); 0 while the
// window holds nothing.
inline u8 dict_byte_at(const dict_window *w, u32 distance) {
    if (w->filled == 0) return 0;
    u32 at = w->position - distance - 1;
    if (distance >= w->position) at += w->end;
    return w->buffer[at];
}

// Copies up to limit - position bytes of a match at distance d; what does not fit stays
// in *pending_length. The caller has checked d against filled and size.
inline void dictionary_copy_match(dict_window *w, u32 *pending_length, u32 distance) {
    u32 n = w->limit - w->position;
    if (n > *pending_length) n = *pending_length;
    *pending_length -= n;
    if (!n) return;
    u32 source = w->position - distance - 1;
    if (distance >= w->position) source += w->end;
    u8 *d = w->buffer + w->position;
    w->position += n;
    if (n <= w->end - source) {
        // The usual case: the source does not wrap, a plain forward byte copy (which also
        // repeats the last distance + 1 bytes when the match overlaps itself).
        const u8 *from = w->buffer + source;
        do *d++ = *from++;
        while (--n);
    } else {
        do {
            *d++ = w->buffer[source++];
            if (source == w->end) source = 0;
        } while (--n);
    }
    if (w->position > w->filled) w->filled = w->position;
}
void dict_copy_stored(dict_window *w, decode_buffers *b, u32 *compressed_left);
u32 dict_flush(dict_window *w, decode_buffers *b);

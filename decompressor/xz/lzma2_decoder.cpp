// The LZMA2 chunk machine. All output goes through the dictionary window; the LZMA symbol
// loop reads either the caller's input directly (21 bytes before its end at the latest)
// or, for a chunk's last bytes and for input that ends inside a chunk, the small input
// buffer with zeros behind its real bytes.
#include "decompressor/arena.h"
#include "decompressor/xz/lzma2_decoder.h"

namespace {

// Property 39 gives 3 << 30 bytes; 40 would shift 2 by 31 places and leave 0 in a u32.
constexpr u32 max_dict_property = 39;
constexpr u32 max_properties_byte = (4 * 5 + 4) * 9 + 8;  // pb 4, lp 4, lc 8
// At most 42 real bytes, so that 21 zeros still fit behind them in the 63-byte buffer.
constexpr u32 input_buffer_real_max = 2 * lzma_input_margin;

inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Leaves lc and the two position masks alone, so read_properties may set them before calling this.
inline void range_decoder_start(lzma2_state *s) {
    lzma_state_reset(&s->lzma);
    range_decoder_reset(&s->rc);
}

// One turn of decode_lzma_data. Returns decode_data_error for corrupt data, else
// decode_ok after the turn; *stop is set when the caller has to come back later.
decode_result decode_lzma_turn(lzma2_state *s, decode_buffers *b, bool *stop) {
    // Bounded by the chunk as well as the output: a match that would cross either bound stops
    // there, and its rest stays in pending_length.
    dict_window *dict = &s->dict;
    dict_set_limit(dict, min_u32(b->out_size - b->out_pos, s->uncompressed_left));
    u32 avail = b->in_size - b->in_pos;

    // With compressed_left at 0 the range decoder may still hold undecoded symbols in its code, so
    // the turn runs on an empty, zero-filled buffer.
    if (s->input_buffer_size != 0 || s->compressed_left == 0) {
        const u32 held = s->input_buffer_size;
        // Held bytes have already left the caller's input but still count in compressed_left,
        // hence the subtraction, which cannot wrap because held never exceeds compressed_left.
        u32 take = min_u32(min_u32(input_buffer_real_max - held, avail), s->compressed_left - held);
        if (take) __builtin_memcpy(s->input_buffer + held, b->in + b->in_pos, take);
        const u32 total = held + take;
        // The rest of the chunk is in the buffer. A symbol may start as late as the limit and read
        // on into the zeros instead of the next chunk's bytes.
        if (total == s->compressed_left) {
            __builtin_memset(s->input_buffer + total, 0, lzma2_input_buffer_size - total);
            s->rc.input_limit = total;
        } else if (total < lzma_input_margin) {
            s->input_buffer_size = total;
            b->in_pos += take;
            goto flush;
        } else {
            // The chunk goes on, so the last symbol must start with 21 real bytes ahead of it: 42
            // bytes in the buffer give a limit of 21.
            s->rc.input_limit = total - lzma_input_margin;
        }
        s->rc.input = s->input_buffer;
        s->rc.input_position = 0;
        if (!lzma_decode_symbols(&s->rc, &s->lzma, dict)) return decode_data_error;
        const u32 used = s->rc.input_position;
        // Symbols that ate into the zeros needed more bytes than the chunk has.
        if (used > total) return decode_data_error;
        s->compressed_left -= used;
        // Not even the old bytes are used up. The newly taken ones were only copied and in_pos has
        // not moved, so they are fetched again later: held 10, take 15, used 6 keeps 4 bytes.
        if (used < held) {
            s->input_buffer_size = held - used;
            __builtin_memmove(s->input_buffer, s->input_buffer + used, s->input_buffer_size);
            goto flush;
        }
        // The held bytes were counted in in_pos when they were stored; with held 10 and used 24 it
        // moves by 14.
        b->in_pos += used - held;
        s->input_buffer_size = 0;
        avail = b->in_size - b->in_pos;
    }

    if (avail >= lzma_input_margin) {
        s->rc.input = b->in;
        s->rc.input_position = b->in_pos;
        // The limit is the chunk's end if 21 readable bytes follow it, else 21 bytes before the
        // input's end. With 100 bytes available and 90 left in the chunk, the last symbol starts
        // at offset 79 at the latest, and the remainder goes through the input buffer.
        s->rc.input_limit = avail >= s->compressed_left + lzma_input_margin
                                ? b->in_pos + s->compressed_left
                                : b->in_size - lzma_input_margin;
        if (!lzma_decode_symbols(&s->rc, &s->lzma, dict)) return decode_data_error;
        const u32 used = s->rc.input_position - b->in_pos;
        if (used > s->compressed_left) return decode_data_error;
        s->compressed_left -= used;
        b->in_pos = s->rc.input_position;
        avail = b->in_size - b->in_pos;
    }

    if (avail < lzma_input_margin) {
        const u32 n = min_u32(avail, s->compressed_left);
        if (n) __builtin_memcpy(s->input_buffer, b->in + b->in_pos, n);
        s->input_buffer_size = n;
        b->in_pos += n;
    }

flush:
    s->uncompressed_left -= dict_flush(dict, b);
    if (s->uncompressed_left == 0) {
        // A chunk must end exactly: packed bytes used up, no match running over its end, and the
        // range decoder's code back at 0.
        if (s->compressed_left != 0 || s->lzma.pending_length != 0 || s->rc.code != 0)
            return decode_data_error;
        s->step = await_control;
        // Only the range decoder starts afresh; the probabilities stay, as a following chunk with
        // control 0x80 to 0x9F continues with them.
        range_decoder_reset(&s->rc);
        return decode_ok;
    }
    // Without new input another turn is still possible when the buffer holds the whole rest of the
    // chunk, so that case does not stop.
    if (b->out_pos == b->out_size) {
        *stop = true;
    } else if (b->in_pos == b->in_size && s->input_buffer_size < s->compressed_left) {
        *stop = true;
    }
    return decode_ok;
}

}  // namespace

lzma2_state *lzma2_state_create(decode_mode mode, u32 dict_limit) {
    auto *s = static_cast<lzma2_state *>(arena_alloc(sizeof(lzma2_state)));
    if (!s) return nullptr;
    s->dict.mode = mode;
    s->dict.size_limit = dict_limit;
    s->dict.buffer = nullptr;
    s->dict.allocated = 0;
    if (mode == preallocated_dictionary_mode) {
        s->dict.buffer = static_cast<u8 *>(arena_alloc(static_cast<s32>(dict_limit)));
        if (!s->dict.buffer) {
            arena_release(s);
            return nullptr;
        }
    }
    return s;
}

// Prepares the state for a new block. The size is 2 or 3 times a power of two: property 0 gives
// 4096 bytes, 1 gives 6144. In single_call_mode neither limit nor block applies, as dict_reset
// takes the window from the output.
decode_result lzma2_state_reset(lzma2_state *s, u8 dict_property) {
    if (dict_property > max_dict_property) return decode_options_error;
    dict_window *dict = &s->dict;
    dict->size = (2 + (dict_property & 1u)) << (dict_property / 2 + 11);
    if (dict->mode != single_call_mode) {
        if (dict->size > dict->size_limit) return decode_memory_limit;
        dict->end = dict->size;
        if (dict->mode == on_demand_dictionary_mode && dict->allocated < dict->size) {
            dict->allocated = dict->size;
            // The old block goes first, so both need not fit in the arena at once; its contents
            // are not carried over. A block that is already large enough is kept.
            if (dict->buffer) arena_release(dict->buffer);
            dict->buffer = static_cast<u8 *>(arena_alloc(static_cast<s32>(dict->size)));
            if (!dict->buffer) {
                dict->allocated = 0;
                return decode_out_of_memory;
            }
        }
    }
    s->step = await_control;
    // This also covers the properties: the first control byte accepted has to reset the
    // dictionary, and that sets need_properties.
    s->need_dict_reset = true;
    s->input_buffer_size = 0;
    return decode_ok;
}

void lzma2_state_release(lzma2_state *s) {
    // In single_call_mode the buffer points into the caller's output, which is not this state's to
    // release.
    if (s->dict.mode != single_call_mode && s->dict.buffer) arena_release(s->dict.buffer);
    arena_release(s);
}

// Each header byte is a step of its own, so a call can end after any byte and the next one resumes
// there. The LZMA step also runs without input, because the input buffer or the range decoder may
// still yield output.
decode_result lzma2_decode(lzma2_state *s, decode_buffers *b) {
    while (b->in_pos < b->in_size || s->step == decode_lzma_data) {
        switch (s->step) {
        case await_control: {
            const u32 c = b->in[b->in_pos++];
            if (c == 0x00) return decode_stream_end;
            // After 0x01 need_properties stays set, so the next LZMA chunk must bring its own;
            // from 0xE0 up it is cleared again below.
            if (c == 0x01 || c >= 0xE0) {
                s->need_dict_reset = false;
                s->need_properties = true;
                dict_reset(&s->dict, b);
            } else if (s->need_dict_reset) {
                return decode_data_error;
            }
            if (c <= 0x7F) {
                if (c > 0x02) return decode_data_error;
                // A stored chunk has a single size, which is kept in compressed_left, so the
                // unpacked size steps are skipped.
                s->step = read_packed_high;
                s->next_step = copy_stored_data;
                break;
            }
            // Bits 16 to 20 of the size less one: control 0xE1 followed by 0x00 and 0xFF gives
            // 0x10000 + 0xFF + 1 = 65792 bytes.
            s->uncompressed_left = (c & 0x1F) << 16;
            s->step = read_unpacked_high;
            if (c >= 0xC0) {
                s->need_properties = false;
                s->next_step = read_properties;
            } else {
                if (s->need_properties) return decode_data_error;
                s->next_step = start_range_decoder;
                if (c >= 0xA0) range_decoder_start(s);
            }
            break;
        }
        case read_unpacked_high:
            s->uncompressed_left += static_cast<u32>(b->in[b->in_pos++]) << 8;
            s->step = read_unpacked_low;
            break;
        case read_unpacked_low:
            s->uncompressed_left += static_cast<u32>(b->in[b->in_pos++]) + 1;
            s->step = read_packed_high;
            break;
        case read_packed_high:
            s->compressed_left = static_cast<u32>(b->in[b->in_pos++]) << 8;
            s->step = read_packed_low;
            break;
        case read_packed_low:
            s->compressed_left += static_cast<u32>(b->in[b->in_pos++]) + 1;
            s->step = s->next_step;
            break;
        case read_properties: {
            const u32 props = b->in[b->in_pos++];
            if (props > max_properties_byte) return decode_data_error;
            // The byte is (pb * 5 + lp) * 9 + lc: 93 gives pb 2, lp 0 and lc 3, hence pos_mask 3
            // and literal_pos_mask 0.
            const u32 pb = props / 45;
            const u32 lp = (props % 45) / 9;
            const u32 lc = props % 9;
            // Keeps the symbol loop's literal coder index below 2^4 = 16.
            if (lc + lp > 4) return decode_data_error;
            s->lzma.lc = lc;
            s->lzma.literal_pos_mask = (1u << lp) - 1;
            s->lzma.pos_mask = (1u << pb) - 1;
            range_decoder_start(s);
            s->step = start_range_decoder;
            break;
        }
        case start_range_decoder:
            // The five start bytes count as part of the chunk; with fewer, the subtraction below
            // would wrap.
            if (s->compressed_left <= 4) return decode_data_error;
            // The count lives in the state, so the start bytes may be spread over several calls.
            // The first of the five is shifted out of the 32-bit code.
            while (s->rc.start_bytes_left && b->in_pos < b->in_size) {
                s->rc.code = (s->rc.code << 8) + b->in[b->in_pos++];
                s->rc.start_bytes_left--;
            }
            if (s->rc.start_bytes_left) return decode_ok;
            s->compressed_left -= 5;
            s->step = decode_lzma_data;
            break;
        case decode_lzma_data: {
            bool stop = false;
            const decode_result r = decode_lzma_turn(s, b, &stop);
            if (r != decode_ok || stop) return r;
            break;
        }
        case copy_stored_data:
            if (s->compressed_left == 0) {
                s->step = await_control;
                break;
            }
            // One copy ends at the window's end at the latest, so a circular window may need
            // another: with 30 bytes to the end, 100 stored bytes go as 30 and 70.
            for (;;) {
                if (b->out_pos >= b->out_size) return decode_ok;
                dict_copy_stored(&s->dict, b, &s->compressed_left);
                if (s->compressed_left == 0) {
                    s->step = await_control;
                    break;
                }
                if (b->in_pos == b->in_size) return decode_ok;
            }
            break;
        default:
            return decode_data_error;
        }
    }
    return decode_ok;
}

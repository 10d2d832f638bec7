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

inline u32 load_le32(const u32 *w) {
    u32 v;
    __builtin_memcpy(&v, w, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_le32(u32 *w, u32 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    __builtin_memcpy(w, &v, 4);
}

// The first word from w on, below end, whose top byte is 0xEB (a BL), or end. Most words
// are not: the scan is the filter's whole cost.
#if defined(__arm__) && !defined(__thumb__)
// A32: four words per load-multiple, one compare of the top byte and one branch each.
inline u32 *find_bl_always(u32 *w, u32 *end) {
    u32 *const end4 = w + ((end - w) & ~3);
    const u32 bl = arm_bl_always;
    asm(".syntax unified\n\t"
        "1: cmp   %[w], %[end4]\n\t"
        "   beq   3f\n\t"
        "   ldmia %[w]!, {r4, r5, r6, r7}\n\t"
        "   cmp   %[bl], r4, lsr #24\n\t"
        "   beq   4f\n\t"
        "   cmp   %[bl], r5, lsr #24\n\t"
        "   beq   5f\n\t"
        "   cmp   %[bl], r6, lsr #24\n\t"
        "   beq   6f\n\t"
        "   cmp   %[bl], r7, lsr #24\n\t"
        "   bne   1b\n\t"
        "   sub   %[w], %[w], #4\n\t"
        "   b     9f\n\t"
        "4: sub   %[w], %[w], #16\n\t"
        "   b     9f\n\t"
        "5: sub   %[w], %[w], #12\n\t"
        "   b     9f\n\t"
        "6: sub   %[w], %[w], #8\n\t"
        "   b     9f\n\t"
        "3: cmp   %[w], %[end]\n\t"
        "   beq   9f\n\t"
        "   ldr   r4, [%[w]], #4\n\t"
        "   cmp   %[bl], r4, lsr #24\n\t"
        "   bne   3b\n\t"
        "   sub   %[w], %[w], #4\n\t"
        "9:\n\t"
        ".syntax divided"
        : [w] "+r"(w)
        : [end4] "r"(end4), [end] "r"(end), [bl] "r"(bl), "m"(*static_cast<const u32(*)[]>(static_cast<void *>(w)))
        : "r4", "r5", "r6", "r7", "cc");
    return w;
}
#else
inline u32 *find_bl_always(u32 *w, u32 *end) {
    while (w != end && load_le32(w) >> 24 != arm_bl_always) w++;
    return w;
}
#endif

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
    if ((reinterpret_cast<uintptr_t>(bytes) & 3) == 0) {
        // Aligned, as the image's output is: whole words. The 24-bit field less the word
        // offset of the program counter is ((src << 2) - pc) >> 2 in its low 24 bits.
        u32 *const start = static_cast<u32 *>(__builtin_assume_aligned(bytes, 4));
        u32 *const end = start + size / 4;
        for (u32 *w = find_bl_always(start, end); w != end; w = find_bl_always(w + 1, end)) {
            const u32 word = load_le32(w);
            const u32 at = pc + 4 * static_cast<u32>(w - start);
            store_le32(w, (word & 0xFF000000u) | ((word - (at >> 2)) & 0x00FFFFFFu));
        }
        return size;
    }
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

// The LZMA symbol loop: the hot path of the whole boot. The range decoder, the LZMA state
// and the window positions are copied into locals on entry and back on exit, and every bit
// is decoded inline: in the A32 image as predicated assembly (an in-order core pays for
// every instruction), on the host as branch-free C (an out-of-order core pays for
// mispredicted branches). The caller guarantees 21 readable bytes past the input limit, so
// the input is tested once per symbol, never per byte.
#include "decompressor/xz/lzma_decoder.h"

#define ZALIX_INLINE inline __attribute__((always_inline))

namespace {

constexpr u32 top_value = 1u << 24;
constexpr u32 probability_bits = 11;
constexpr u32 move_bits = 5;
constexpr u32 literal_states = 7;  // states below this follow a literal

// The range decoder as the symbol loop holds it: in registers, reading through a pointer.
struct rc_registers {
    u32 range;
    u32 code;
    const u8 *next;
};

ZALIX_INLINE void rc_normalize(rc_registers &rc) {
    if (rc.range < top_value) {
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.next++;
    }
}

#if defined(__arm__) && !defined(__thumb__)
// The A32 image: every bit is one run of predicated instructions, no branch and no mask
// arithmetic. The comparison of code with bound leaves the bit in the carry flag (set: 1),
// which the tails turn into the symbol's next bit or the caller's branch. The probability
// is loaded first so that its latency hides behind the normalisation. Two scratch
// registers: t holds the bound once range >> 11 is no longer needed (mul's destination
// differs from its first source, as ARMv4 and ARMv5 require).
#define ZALIX_RC_BIT_A32                                                                   \
    "ldrh   %[p], [%[prob]]\n\t"                                                           \
    "cmp    %[range], #0x1000000\n\t"                                                      \
    "lsllo  %[range], %[range], #8\n\t"                                                    \
    "ldrblo %[t], [%[next]], #1\n\t"                                                       \
    "orrlo  %[code], %[t], %[code], lsl #8\n\t"                                            \
    "lsr    %[t], %[range], #11\n\t"                                                       \
    "mul    %[t], %[p], %[t]\n\t"                                                          \
    "cmp    %[code], %[t]\n\t"                                                             \
    "subhs  %[range], %[range], %[t]\n\t"                                                  \
    "subhs  %[code], %[code], %[t]\n\t"                                                    \
    "movlo  %[range], %[t]\n\t"                                                            \
    "subhs  %[p], %[p], %[p], lsr #5\n\t"                                                  \
    "rsblo  %[t], %[p], #2048\n\t"                                                         \
    "addlo  %[p], %[p], %[t], lsr #5\n\t"                                                  \
    "strh   %[p], [%[prob]]\n\t"
// GCC takes inline assembly in the divided syntax; the blocks here are written unified.
#define ZALIX_A32_BEGIN ".syntax unified\n\t"
#define ZALIX_A32_END "\n\t.syntax divided"
#define ZALIX_RC_OPERANDS_A32                                                              \
    [range] "+r"(rc.range), [code] "+r"(rc.code), [next] "+r"(rc.next), [p] "=&r"(p), [t] "=&r"(t)

// One bit with an adaptive probability, for the caller to branch on.
ZALIX_INLINE u32 rc_bit(rc_registers &rc, u16 *prob) {
    u32 p, t;
    bool bit;
    asm(ZALIX_A32_BEGIN ZALIX_RC_BIT_A32 ZALIX_A32_END
        : ZALIX_RC_OPERANDS_A32, "+m"(*prob), "=@cchs"(bit)
        : [prob] "r"(prob));
    return bit;
}

// One bit of a forward tree: symbol * 2 + bit, the carry shifted in.
#define ZALIX_TREE_BIT_A32                                                                 \
    "add    %[prob], %[probs], %[symbol], lsl #1\n\t" ZALIX_RC_BIT_A32                     \
    "adc    %[symbol], %[symbol], %[symbol]\n\t"
// The trees' bits are unrolled here rather than by the assembler's .rept: the compiler
// sizes an asm statement by its lines, and a block longer than it believes puts the
// function's literal pool out of reach of its loads.
#define ZALIX_TREE_BITS_A32_3 ZALIX_TREE_BIT_A32 ZALIX_TREE_BIT_A32 ZALIX_TREE_BIT_A32
#define ZALIX_TREE_BITS_A32_6 ZALIX_TREE_BITS_A32_3 ZALIX_TREE_BITS_A32_3
#define ZALIX_TREE_BITS_A32_8 ZALIX_TREE_BITS_A32_6 ZALIX_TREE_BIT_A32 ZALIX_TREE_BIT_A32
#define ZALIX_TREE_A32(tree_bits)                                                          \
    asm(ZALIX_A32_BEGIN "mov    %[symbol], #1\n\t" tree_bits ZALIX_A32_END                  \
        : ZALIX_RC_OPERANDS_A32, [symbol] "=&r"(symbol), [prob] "=&r"(prob),                \
          "+m"(*reinterpret_cast<u16(*)[1u << bits]>(probs))                               \
        : [probs] "r"(probs)                                                               \
        : "cc")

// A forward tree of 2^bits probabilities, its bits in one unrolled block.
template <u32 bits>
ZALIX_INLINE u32 rc_tree(rc_registers &rc, u16 *probs) {
    static_assert(bits == 3 || bits == 6 || bits == 8, "a tree of the LZMA coders");
    u32 p, t, symbol;
    u16 *prob;
    if constexpr (bits == 3) {
        ZALIX_TREE_A32(ZALIX_TREE_BITS_A32_3);
    } else if constexpr (bits == 6) {
        ZALIX_TREE_A32(ZALIX_TREE_BITS_A32_6);
    } else {
        ZALIX_TREE_A32(ZALIX_TREE_BITS_A32_8);
    }
    return symbol - (1u << bits);
}

// A reverse tree whose index 1 is probs[first + 1] (first may be -1 in u32 arithmetic):
// the symbol walks the tree as a forward one does, and each 1 bit sets the result's bit at
// the mask, which moves up one place per bit.
ZALIX_INLINE u32 rc_reverse_tree(rc_registers &rc, u16 *probs, u32 first, u32 bits) {
    u32 p, t, symbol, mask, result;
    u16 *prob;
    u16 *const base = probs + first;
    asm(ZALIX_A32_BEGIN
        "mov    %[symbol], #1\n\t"
        "mov    %[mask], #1\n\t"
        "mov    %[result], #0\n"
        "1:\n\t"
        "add    %[prob], %[base], %[symbol], lsl #1\n\t"
        ZALIX_RC_BIT_A32
        "adc    %[symbol], %[symbol], %[symbol]\n\t"
        "orrhs  %[result], %[result], %[mask]\n\t"
        "lsl    %[mask], %[mask], #1\n\t"
        "subs   %[bits], %[bits], #1\n\t"
        "bne    1b" ZALIX_A32_END
        : ZALIX_RC_OPERANDS_A32, [symbol] "=&r"(symbol), [prob] "=&r"(prob), [mask] "=&r"(mask),
          [result] "=&r"(result), [bits] "+r"(bits), "+m"(*reinterpret_cast<u16(*)[114]>(probs))
        : [base] "r"(base)
        : "cc");
    return result;
}

// The 8-bit tree of a literal coder; returns 0x100 + the byte.
ZALIX_INLINE u32 decode_plain_literal(rc_registers &rc, u16 *probs) {
    return rc_tree<8>(rc, probs) + 0x100;
}

// A literal decoded against the match byte: index offset + match_bit + symbol, where a 1
// bit keeps offset at match_bit and a 0 bit at offset & ~match_bit. Once the decoded bits
// differ from the match byte's, offset is 0 for good and the rest is the plain tree: the
// matched bits are unrolled, and the first one that leaves offset 0 jumps into the
// unrolled plain bits at the next bit.
#define ZALIX_MATCHED_BIT_A32                                                              \
    "lsl    %[match_byte], %[match_byte], #1\n\t"                                          \
    "and    %[match_bit], %[match_byte], %[offset]\n\t"                                    \
    "add    %[t], %[offset], %[match_bit]\n\t"                                             \
    "add    %[t], %[t], %[symbol]\n\t"                                                     \
    "add    %[prob], %[probs], %[t], lsl #1\n\t" ZALIX_RC_BIT_A32                          \
    "adc    %[symbol], %[symbol], %[symbol]\n\t"                                           \
    "movhs  %[offset], %[match_bit]\n\t"                                                   \
    "biclo  %[offset], %[offset], %[match_bit]\n\t"
#define ZALIX_MATCHED_BIT_OR_PLAIN_A32(plain_label)                                        \
    ZALIX_MATCHED_BIT_A32                                                                  \
    "cmp    %[offset], #0\n\t"                                                             \
    "beq    " plain_label "\n\t"
#define ZALIX_PLAIN_BIT_A32(label) label ":\n\t" ZALIX_TREE_BIT_A32

ZALIX_INLINE u32 decode_matched_literal(rc_registers &rc, u16 *probs, u32 match_byte) {
    u32 p, t, symbol, offset, match_bit;
    u16 *prob;
    asm(ZALIX_A32_BEGIN
        "mov    %[symbol], #1\n\t"
        "mov    %[offset], #0x100\n\t"
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("2f")
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("3f")
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("4f")
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("5f")
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("6f")
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("7f")
        ZALIX_MATCHED_BIT_OR_PLAIN_A32("8f")
        ZALIX_MATCHED_BIT_A32
        "b      9f\n"
        ZALIX_PLAIN_BIT_A32("2")
        ZALIX_PLAIN_BIT_A32("3")
        ZALIX_PLAIN_BIT_A32("4")
        ZALIX_PLAIN_BIT_A32("5")
        ZALIX_PLAIN_BIT_A32("6")
        ZALIX_PLAIN_BIT_A32("7")
        ZALIX_PLAIN_BIT_A32("8")
        "9:" ZALIX_A32_END
        : ZALIX_RC_OPERANDS_A32, [symbol] "=&r"(symbol), [prob] "=&r"(prob), [offset] "=&r"(offset),
          [match_bit] "=&r"(match_bit), [match_byte] "+r"(match_byte),
          "+m"(*reinterpret_cast<u16(*)[lzma_literal_coder_size]>(probs))
        : [probs] "r"(probs)
        : "cc");
    return symbol;
}

// count direct bits appended below value, most significant first. code -= range, and a
// result negative as a signed number (N set) is a 0 bit whose subtraction is undone.
ZALIX_INLINE u32 rc_direct_bits(rc_registers &rc, u32 value, u32 count) {
    u32 t;
    asm(ZALIX_A32_BEGIN
        "1:\n\t"
        "cmp    %[range], #0x1000000\n\t"
        "lsllo  %[range], %[range], #8\n\t"
        "ldrblo %[t], [%[next]], #1\n\t"
        "orrlo  %[code], %[t], %[code], lsl #8\n\t"
        "lsr    %[range], %[range], #1\n\t"
        "subs   %[code], %[code], %[range]\n\t"
        "addmi  %[code], %[code], %[range]\n\t"
        "lsl    %[value], %[value], #1\n\t"
        "orrpl  %[value], %[value], #1\n\t"
        "subs   %[count], %[count], #1\n\t"
        "bne    1b" ZALIX_A32_END
        : [range] "+r"(rc.range), [code] "+r"(rc.code), [next] "+r"(rc.next), [t] "=&r"(t),
          [value] "+r"(value), [count] "+r"(count)
        :
        : "cc");
    return value;
}
#else
// One bit with an adaptive probability.
ZALIX_INLINE u32 rc_bit(rc_registers &rc, u16 *prob) {
    rc_normalize(rc);
    u32 p = *prob;
    u32 bound = (rc.range >> probability_bits) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *prob = static_cast<u16>(p + ((lzma_bit_model_total - p) >> move_bits));
        return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    *prob = static_cast<u16>(p - (p >> move_bits));
    return 1;
}

// One bit of a tree whose probability p = probs[index] is already loaded. The two
// probabilities that may come next, probs[next0] and probs[next1], are loaded before the
// bit is known, so that no load lies on the chain from one bit to the next. Returns the
// bit; p becomes the next probability.
ZALIX_INLINE u32 rc_tree_bit(rc_registers &rc, u16 *probs, u32 index, u32 &p, u32 next0, u32 next1) {
    rc_normalize(rc);
    const u32 bound = (rc.range >> probability_bits) * p;
    const u32 p0 = probs[next0], p1 = probs[next1];
    const u32 bit = rc.code >= bound;
    const u32 mask = 0u - bit;
    rc.range = (bound & ~mask) | ((rc.range - bound) & mask);
    rc.code -= bound & mask;
    // Selected by the mask, not by a condition that the compiler may turn into a branch.
    const u32 up = p + ((lzma_bit_model_total - p) >> move_bits);
    const u32 down = p - (p >> move_bits);
    probs[index] = static_cast<u16>((up & ~mask) | (down & mask));
    p = p0 ^ ((p0 ^ p1) & mask);
    return bit;
}

// symbol * 2 + bit of a forward tree, the next probability loaded ahead.
ZALIX_INLINE u32 rc_tree_step(rc_registers &rc, u16 *probs, u32 symbol, u32 &p) {
    return (symbol << 1) + rc_tree_bit(rc, probs, symbol, p, symbol << 1, (symbol << 1) + 1);
}

// A forward tree of 2^bits probabilities; the last bit loads nothing ahead.
template <u32 bits>
ZALIX_INLINE u32 rc_tree(rc_registers &rc, u16 *probs) {
    u32 symbol = 1;
    u32 p = probs[1];
    for (u32 i = 1; i < bits; i++) symbol = rc_tree_step(rc, probs, symbol, p);
    symbol = (symbol << 1) + rc_tree_bit(rc, probs, symbol, p, symbol, symbol);
    return symbol - (1u << bits);
}

ZALIX_INLINE u32 decode_plain_literal(rc_registers &rc, u16 *probs) {
    // The last bit looks ahead at indices 0x100 to 0x1FF, still inside the coder's 0x300
    // probabilities.
    u32 symbol = 1;
    u32 prob = probs[1];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) symbol = rc_tree_step(rc, probs, symbol, prob);
    return symbol;
}

ZALIX_INLINE u32 decode_matched_literal(rc_registers &rc, u16 *probs, u32 match_byte) {
    // Index offset + match_bit + symbol; a 1 bit keeps offset at match_bit, a 0 bit at
    // offset & ~match_bit.
    u32 symbol = 1;
    match_byte <<= 1;
    u32 offset = 0x100;
    u32 match_bit = match_byte & offset;
    u32 prob = probs[offset + match_bit + symbol];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        match_byte <<= 1;
        const u32 index = offset + match_bit + symbol;
        const u32 offset0 = offset & ~match_bit;
        // After the last bit there is no next probability to load.
        const u32 next0 = i < 7 ? offset0 + (match_byte & offset0) + (symbol << 1) : index;
        const u32 next1 = i < 7 ? match_bit + (match_byte & match_bit) + (symbol << 1) + 1 : index;
        const u32 bit = rc_tree_bit(rc, probs, index, prob, next0, next1);
        symbol = (symbol << 1) + bit;
        offset = offset0 ^ ((offset0 ^ match_bit) & (0u - bit));
        match_bit = match_byte & offset;
    }
    return symbol;
}

ZALIX_INLINE u32 rc_direct_bits(rc_registers &rc, u32 value, u32 count) {
    do {
        rc_normalize(rc);
        rc.range >>= 1;
        rc.code -= rc.range;
        u32 mask = 0u - (rc.code >> 31);  // all ones when code went negative: a 0 bit
        rc.code += rc.range & mask;
        value = (value << 1) + (mask + 1);
    } while (--count);
    return value;
}

// A reverse tree whose index 1 is probs[first + 1] (first may be -1 in u32 arithmetic).
ZALIX_INLINE u32 rc_reverse_tree(rc_registers &rc, u16 *probs, u32 first, u32 bits) {
    u32 symbol = 1;
    u32 result = 0;
    for (u32 i = 0; i < bits; i++) {
        u32 bit = rc_bit(rc, probs + (first + symbol));
        symbol = (symbol << 1) + bit;
        result |= bit << i;
    }
    return result;
}
#endif

// One match length with the match or the repeat coder, stored as the pending length.
ZALIX_INLINE void decode_match_length(rc_registers &rc, u32 &pending_length, length_coder &coder,
                                      u32 pos_state) {
    if (!rc_bit(rc, &coder.choice)) {
        pending_length = 2 + rc_tree<3>(rc, coder.low[pos_state]);
    } else if (!rc_bit(rc, &coder.choice2)) {
        pending_length = 10 + rc_tree<3>(rc, coder.mid[pos_state]);
    } else {
        pending_length = 18 + rc_tree<8>(rc, coder.high);
    }
}

ZALIX_INLINE u32 decode_distance(rc_registers &rc, lzma_probabilities &p, u32 length) {
    u32 dist_state = length < 6 ? length - 2 : 3;
    u32 slot = rc_tree<6>(rc, p.dist_slot[dist_state]);
    if (slot < 4) return slot;
    u32 n = (slot >> 1) - 1;
    u32 base = (2 | (slot & 1)) << n;
    if (slot < 14) {
        // The tree's index 1 is the first probability of this slot's stretch.
        return base + rc_reverse_tree(rc, p.dist_special, base - slot - 1, n);
    }
    u32 value = rc_direct_bits(rc, 2 | (slot & 1), n - 4);
    return (value << 4) + rc_reverse_tree(rc, p.dist_align, 0, 4);
}

// n bytes (1 or more) to d from step bytes before it, in order, so that a step below n
// repeats the last step bytes. When step is a multiple of 4 and the copy is long, the bulk
// goes a word at a time between aligned addresses: every source word then lies at least one
// word below the word being written, so it already holds the copied bytes.
ZALIX_INLINE void copy_match_bytes(u8 *d, u32 step, u32 n) {
    const u8 *from = d - step;
    if (n >= 16 && (step & 3) == 0) {
        while (reinterpret_cast<uintptr_t>(d) & 3) {
            *d++ = *from++;
            n--;
        }
        u32 *dw = static_cast<u32 *>(__builtin_assume_aligned(d, 4));
        const u32 *fw = static_cast<const u32 *>(__builtin_assume_aligned(from, 4));
        for (u32 words = n / 4; words; words--) {
            u32 v;
            __builtin_memcpy(&v, fw++, 4);
            __builtin_memcpy(dw++, &v, 4);
        }
        d = reinterpret_cast<u8 *>(dw);
        from = reinterpret_cast<const u8 *>(fw);
        n &= 3;
        if (!n) return;
    }
    // Four bytes a turn while more than four are left, each loaded after the store before
    // it, as the repetition needs; then the last 1 to 4.
    for (; n > 4; n -= 4, d += 4, from += 4) {
        d[0] = from[0];
        d[1] = from[1];
        d[2] = from[2];
        d[3] = from[3];
    }
    do *d++ = *from++;
    while (--n);
}

// dict_byte_at for a window whose filled size is max(w.filled, w.position).
ZALIX_INLINE u8 byte_at_distance(const dict_window &w, u32 distance) {
    if (distance < w.position) return w.buffer[w.position - distance - 1];
    if (w.filled == 0 && w.position == 0) return 0;
    return w.buffer[w.position - distance - 1 + w.end];
}

// A table rather than comparisons, which would become poorly predicted branches.
constexpr u8 state_after_literal_table[lzma_states] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

ZALIX_INLINE u32 state_after_literal(u32 state) { return state_after_literal_table[state]; }

}  // namespace

void lzma_state_reset(lzma_state *s) {
    s->state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
    s->pending_length = 0;
    u16 *p = reinterpret_cast<u16 *>(&s->probs);
    for (u32 i = 0; i < sizeof(s->probs) / sizeof(u16); i++) p[i] = lzma_bit_model_total / 2;
}

void range_decoder_reset(range_decoder *rc) {
    rc->range = 0xFFFFFFFFu;
    rc->code = 0;
    rc->start_bytes_left = 5;
}

bool lzma_decode_symbols(range_decoder *rcp, lzma_state *s, dict_window *dict) {
    rc_registers rc{rcp->range, rcp->code, rcp->input + rcp->input_position};
    // Inside one call the position only grows (it goes back to 0 only in the flush), so the
    // filled size is max(w.filled, w.position): w.filled is brought up to date only by the
    // wrap-around copy and on the way out.
    dict_window w = *dict;
    u32 len = s->pending_length;
    u32 rep0 = s->rep0;
    bool ok = true;

    if (dict_has_space(&w)) {
        const u8 *in_limit = rcp->input + rcp->input_limit;
        // One value for the compiler to keep (or spill), not its two parts to add again in
        // every turn.
        asm("" : "+r"(in_limit));
        lzma_probabilities &p = s->probs;
        const u32 lc = s->lc;
        const u32 prev_shift = 8 - lc;
        u16 (*const literal)[lzma_literal_coder_size] = p.literal;
        const u32 lit_mask = s->literal_pos_mask;
        const u32 pos_mask = s->pos_mask;
        u32 state = s->state;
        u32 rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;

        // The byte before the position, kept in a register for the literal coder.
        u32 prev = dict_byte_at(&w, 0);

        // A match cut short by the previous call's limit is finished first.
        if (len) goto copy_match;

        do {
            if (rc.next > in_limit) break;
            {
                const u32 pos_state = w.position & pos_mask;
                if (!rc_bit(rc, &p.is_match[(state << 4) + pos_state])) {
                    u16 *probs = literal[((w.position & lit_mask) << lc) + (prev >> prev_shift)];
                    const u32 symbol = state < literal_states
                                           ? decode_plain_literal(rc, probs)
                                           : decode_matched_literal(rc, probs, byte_at_distance(w, rep0));
                    prev = symbol & 0xFF;
                    w.buffer[w.position++] = static_cast<u8>(prev);
                    state = state_after_literal(state);
                    continue;
                }

                if (!rc_bit(rc, &p.is_rep[state])) {
                    state = state < literal_states ? 7 : 10;
                    rep3 = rep2;
                    rep2 = rep1;
                    rep1 = rep0;
                    decode_match_length(rc, len, p.match_len, pos_state);
                    rep0 = decode_distance(rc, p, len);
                } else {
                    if (!rc_bit(rc, &p.is_rep0[state])) {
                        if (!rc_bit(rc, &p.is_rep0_long[(state << 4) + pos_state])) {
                            state = state < literal_states ? 9 : 11;
                            len = 1;
                            goto copy_match;
                        }
                    } else {
                        u32 distance;
                        if (!rc_bit(rc, &p.is_rep1[state])) {
                            distance = rep1;
                        } else {
                            if (!rc_bit(rc, &p.is_rep2[state])) {
                                distance = rep2;
                            } else {
                                distance = rep3;
                                rep3 = rep2;
                            }
                            rep2 = rep1;
                        }
                        rep1 = rep0;
                        rep0 = distance;
                    }
                    state = state < literal_states ? 8 : 11;
                    decode_match_length(rc, len, p.rep_len, pos_state);
                }
            }
        copy_match:
            // rep0 must lie below the filled size, max(w.filled, w.position), and below the
            // dictionary size.
            if (rep0 >= w.size) {
                ok = false;
                break;
            }
            if (rep0 < w.position) {
                // The source lies below the position, as it always does in single_call_mode:
                // the copy of dictionary_copy_match without its wrap-around.
                u32 n = w.limit - w.position;
                if (n > len) n = len;
                len -= n;
                u8 *d = w.buffer + w.position;
                w.position += n;
                copy_match_bytes(d, rep0 + 1, n);
                prev = w.buffer[w.position - 1];
            } else {
                if (rep0 >= w.filled) {
                    ok = false;
                    break;
                }
                dictionary_copy_match(&w, &len, rep0);
                prev = dict_byte_at(&w, 0);
            }
        } while (dict_has_space(&w));

        s->state = state;
        s->rep1 = rep1;
        s->rep2 = rep2;
        s->rep3 = rep3;
    }

    if (ok) rc_normalize(rc);
    rcp->range = rc.range;
    rcp->code = rc.code;
    rcp->input_position = static_cast<u32>(rc.next - rcp->input);
    dict->position = w.position;
    dict->filled = w.filled > w.position ? w.filled : w.position;
    s->pending_length = len;
    s->rep0 = rep0;
    return ok;
}

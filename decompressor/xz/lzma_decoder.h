// The LZMA decoder of LZMA2 chunks: the range decoder, the LZMA state with its adaptive
// probabilities, and the symbol loop that writes into the dictionary window.
#pragma once

#include "decompressor/xz/dict_window.h"

struct range_decoder {
    u32 range;
    u32 code;
    u32 start_bytes_left;  // start bytes still to read for a chunk (5 after a reset)
    const u8 *input;       // the caller's input or the LZMA2 input buffer
    u32 input_position;    // index of the next byte in input
    u32 input_limit;       // no new symbol is begun once input_position is above this
};

// Bytes past input_limit that one symbol and the closing normalisation may read.
constexpr u32 lzma_input_margin = 21;

constexpr u32 lzma_bit_model_total = 2048;
constexpr u32 lzma_states = 12;
constexpr u32 lzma_position_states_max = 16;
constexpr u32 lzma_literal_coders_max = 16;  // lc + lp at most 4
constexpr u32 lzma_literal_coder_size = 0x300;

struct length_coder {
    u16 choice;
    u16 choice2;
    u16 low[lzma_position_states_max][8];
    u16 mid[lzma_position_states_max][8];
    u16 high[256];
};

// Every group has its own probabilities; the order in memory is free.
struct lzma_probabilities {
    u16 is_match[lzma_states * lzma_position_states_max];
    u16 is_rep[lzma_states];
    u16 is_rep0[lzma_states];
    u16 is_rep1[lzma_states];
    u16 is_rep2[lzma_states];
    u16 is_rep0_long[lzma_states * lzma_position_states_max];
    u16 dist_slot[4][64];
    u16 dist_special[114];
    u16 dist_align[16];
    length_coder match_len;
    length_coder rep_len;
    u16 literal[lzma_literal_coders_max][lzma_literal_coder_size];
};
static_assert(sizeof(lzma_probabilities) == 14134 * sizeof(u16), "LZMA probability groups");

struct lzma_state {
    u32 rep0, rep1, rep2, rep3;  // most recent match distances, rep0 the newest
    u32 state;                   // 0 to 6 after a literal, 7 to 11 after a match
    u32 pending_length;          // bytes of the last match not yet copied
    u32 lc;
    u32 literal_pos_mask;
    u32 pos_mask;
    lzma_probabilities probs;
};

void lzma_state_reset(lzma_state *s);
void range_decoder_reset(range_decoder *rc);

// Decodes symbols into the window until its limit is reached or the input position passes
// the input limit. The caller guarantees that every input byte below input_limit + 21 may
// be read. False: a match distance reaches outside the window's data.
bool lzma_decode_symbols(range_decoder *rc, lzma_state *s, dict_window *dict);

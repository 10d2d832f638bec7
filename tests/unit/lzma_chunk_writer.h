// A small LZMA encoder that writes exactly the symbols a test names (literals, matches at
// chosen distances, repeats), so that LZMA2 chunks with edge cases that no real encoder
// produces can be built: matches reaching outside the data, chunks of exactly 5 bytes,
// matches that end at or run past a chunk's end.
#pragma once

#include <vector>

#include "decompressor/xz/lzma_decoder.h"

namespace zalix_test {

class lzma_chunk_writer {
public:
    // history: bytes already in the dictionary (for instance a stored chunk before).
    lzma_chunk_writer(u32 lc, u32 lp, u32 pb, std::vector<u8> history = {})
        : lc_(lc), lp_mask_((1u << lp) - 1), pb_mask_((1u << pb) - 1), props_((pb * 5 + lp) * 9 + lc),
          history_(std::move(history)) {
        u16 *p = reinterpret_cast<u16 *>(&probs_);
        for (size_t i = 0; i < sizeof(probs_) / 2; i++) p[i] = 1024;
    }

    u8 properties_byte() const { return static_cast<u8>(props_); }
    // Every byte the decoder holds after the symbols so far, history included.
    const std::vector<u8> &history() const { return history_; }

    void literal(u8 byte) {
        const u32 pos = static_cast<u32>(history_.size());
        bit(probs_.is_match[(state_ << 4) + (pos & pb_mask_)], 0);
        const u32 prev = pos ? history_[pos - 1] : 0;
        u16 *probs = probs_.literal[((pos & lp_mask_) << lc_) + (prev >> (8 - lc_))];
        u32 symbol = 1;
        if (state_ < 7) {
            for (int i = 7; i >= 0; i--) {
                const u32 b = (byte >> i) & 1;
                bit(probs[symbol], b);
                symbol = (symbol << 1) | b;
            }
        } else {
            u32 match_byte = static_cast<u32>(byte_at(rep0_)) << 1;
            u32 offset = 0x100;
            for (int i = 7; i >= 0; i--) {
                const u32 b = (byte >> i) & 1;
                const u32 match_bit = match_byte & offset;
                match_byte <<= 1;
                bit(probs[offset + match_bit + symbol], b);
                symbol = (symbol << 1) | b;
                offset = b ? match_bit : offset & ~match_bit;
            }
        }
        history_.push_back(byte);
        state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    }

    // A new match: length 2 to 273 at distance d (the byte d + 1 places back).
    void match(u32 length, u32 distance) {
        const u32 pos_state = static_cast<u32>(history_.size()) & pb_mask_;
        bit(probs_.is_match[(state_ << 4) + pos_state], 1);
        bit(probs_.is_rep[state_], 0);
        state_ = state_ < 7 ? 7 : 10;
        rep3_ = rep2_;
        rep2_ = rep1_;
        rep1_ = rep0_;
        write_length(probs_.match_len, length, pos_state);
        write_distance(length, distance);
        rep0_ = distance;
        copy(length);
    }

    // One byte at rep0.
    void short_rep() {
        const u32 pos_state = static_cast<u32>(history_.size()) & pb_mask_;
        bit(probs_.is_match[(state_ << 4) + pos_state], 1);
        bit(probs_.is_rep[state_], 1);
        bit(probs_.is_rep0[state_], 0);
        bit(probs_.is_rep0_long[(state_ << 4) + pos_state], 0);
        state_ = state_ < 7 ? 9 : 11;
        copy(1);
    }

    // A repeated match at rep0 to rep3.
    void long_rep(u32 index, u32 length) {
        const u32 pos_state = static_cast<u32>(history_.size()) & pb_mask_;
        bit(probs_.is_match[(state_ << 4) + pos_state], 1);
        bit(probs_.is_rep[state_], 1);
        if (index == 0) {
            bit(probs_.is_rep0[state_], 0);
            bit(probs_.is_rep0_long[(state_ << 4) + pos_state], 1);
        } else {
            bit(probs_.is_rep0[state_], 1);
            u32 distance;
            if (index == 1) {
                bit(probs_.is_rep1[state_], 0);
                distance = rep1_;
            } else {
                bit(probs_.is_rep1[state_], 1);
                bit(probs_.is_rep2[state_], index == 3);
                if (index == 3) {
                    distance = rep3_;
                    rep3_ = rep2_;
                } else {
                    distance = rep2_;
                }
                rep2_ = rep1_;
            }
            rep1_ = rep0_;
            rep0_ = distance;
        }
        state_ = state_ < 7 ? 8 : 11;
        write_length(probs_.rep_len, length, pos_state);
        copy(length);
    }

    // Flushes the range encoder: the chunk's compressed bytes. The LZMA state goes on into
    // the next chunk, as it does without a state reset.
    std::vector<u8> take_chunk() {
        for (int i = 0; i < 5; i++) shift_low();
        std::vector<u8> out;
        out.swap(out_);
        low_ = 0;
        range_ = 0xFFFFFFFFu;
        cache_ = 0;
        cache_size_ = 1;
        return out;
    }

private:
    u8 byte_at(u32 distance) const {
        return distance < history_.size() ? history_[history_.size() - distance - 1] : 0;
    }

    // Matches reaching outside the data (for the tests of that fault) add zeros.
    void copy(u32 length) {
        for (u32 i = 0; i < length; i++) history_.push_back(byte_at(rep0_));
    }

    void shift_low() {
        if (static_cast<u32>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const u8 carry = static_cast<u8>(low_ >> 32);
            u8 temp = cache_;
            do {
                out_.push_back(static_cast<u8>(temp + carry));
                temp = 0xFF;
            } while (--cache_size_ != 0);
            cache_ = static_cast<u8>(low_ >> 24);
        }
        cache_size_++;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    void normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }

    void bit(u16 &prob, u32 b) {
        const u32 bound = (range_ >> 11) * prob;
        if (!b) {
            range_ = bound;
            prob = static_cast<u16>(prob + ((2048 - prob) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            prob = static_cast<u16>(prob - (prob >> 5));
        }
        normalize();
    }

    void tree(u16 *probs, u32 bits, u32 value) {
        u32 m = 1;
        for (int i = static_cast<int>(bits) - 1; i >= 0; i--) {
            const u32 b = (value >> i) & 1;
            bit(probs[m], b);
            m = (m << 1) | b;
        }
    }

    // Index 1 of the tree is probs[first + 1].
    void reverse_tree(u16 *probs, u32 first, u32 bits, u32 value) {
        u32 m = 1;
        for (u32 i = 0; i < bits; i++) {
            const u32 b = (value >> i) & 1;
            bit(probs[first + m], b);
            m = (m << 1) | b;
        }
    }

    void direct(u32 value, u32 bits) {
        for (int i = static_cast<int>(bits) - 1; i >= 0; i--) {
            range_ >>= 1;
            if ((value >> i) & 1) low_ += range_;
            normalize();
        }
    }

    void write_length(length_coder &coder, u32 length, u32 pos_state) {
        const u32 l = length - 2;
        if (l < 8) {
            bit(coder.choice, 0);
            tree(coder.low[pos_state], 3, l);
        } else if (l < 16) {
            bit(coder.choice, 1);
            bit(coder.choice2, 0);
            tree(coder.mid[pos_state], 3, l - 8);
        } else {
            bit(coder.choice, 1);
            bit(coder.choice2, 1);
            tree(coder.high, 8, l - 16);
        }
    }

    void write_distance(u32 length, u32 distance) {
        const u32 dist_state = length < 6 ? length - 2 : 3;
        u32 slot;
        if (distance < 4) {
            slot = distance;
        } else {
            const u32 top = 31 - static_cast<u32>(__builtin_clz(distance));
            slot = 2 * top + ((distance >> (top - 1)) & 1);
        }
        tree(probs_.dist_slot[dist_state], 6, slot);
        if (slot < 4) return;
        const u32 footer = (slot >> 1) - 1;
        const u32 base = (2 | (slot & 1)) << footer;
        const u32 reduced = distance - base;
        if (slot < 14) {
            reverse_tree(probs_.dist_special, base - slot - 1, footer, reduced);
        } else {
            direct(reduced >> 4, footer - 4);
            reverse_tree(probs_.dist_align, 0, 4, reduced & 15);
        }
    }

    u32 lc_, lp_mask_, pb_mask_, props_;
    std::vector<u8> history_;
    lzma_probabilities probs_;
    u32 state_ = 0;
    u32 rep0_ = 0, rep1_ = 0, rep2_ = 0, rep3_ = 0;
    u64 low_ = 0;
    u32 range_ = 0xFFFFFFFFu;
    u8 cache_ = 0;
    u64 cache_size_ = 1;
    std::vector<u8> out_;
};

// An LZMA chunk's header and data. control carries the reset bits (0x80, 0xA0, 0xC0, 0xE0).
inline std::vector<u8> lzma2_lzma_chunk(u8 control, u32 unpacked, const std::vector<u8> &packed,
                                        int properties = -1) {
    const u32 u = unpacked - 1, c = static_cast<u32>(packed.size()) - 1;
    std::vector<u8> out{static_cast<u8>(control | (u >> 16)), static_cast<u8>(u >> 8), static_cast<u8>(u),
                        static_cast<u8>(c >> 8), static_cast<u8>(c)};
    if (properties >= 0) out.push_back(static_cast<u8>(properties));
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// A stored chunk: 0x01 resets the dictionary, 0x02 does not.
inline std::vector<u8> lzma2_stored_chunk(u8 control, const std::vector<u8> &data) {
    const u32 n = static_cast<u32>(data.size()) - 1;
    std::vector<u8> out{control, static_cast<u8>(n >> 8), static_cast<u8>(n)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace zalix_test

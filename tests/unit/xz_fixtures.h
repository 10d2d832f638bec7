// .xz streams made with liblzma (used only as the reference encoder) over small, repeatable
// data that looks like A32 code: BL instructions among other words, with repeats.
#pragma once

#include <lzma.h>

#include <stdexcept>
#include <vector>

#include "lib/types.h"

namespace zalix_test {

inline std::vector<u8> arm_like_data(size_t size, u32 seed = 1) {
    std::vector<u8> out(size);
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        x = x * 1103515245u + 12345u;
        const u32 kind = (x >> 16) % 8;
        u32 word;
        if (kind < 2) word = 0xEB000000u | ((x >> 4) & 0xFFF);            // BL, short offsets
        else if (kind < 5) word = 0xE5900000u | ((x >> 8) & 0x0000F0FF);  // loads
        else word = 0xE1A00000u | ((x >> 12) & 0xF);                      // moves
        for (int k = 0; k < 4; k++) out[i + k] = static_cast<u8>(word >> (8 * k));
    }
    for (size_t i = size & ~size_t{3}; i < size; i++) out[i] = static_cast<u8>(i);
    return out;
}

// One .xz stream: CRC-32 (or the given check), the ARM filter when asked, then LZMA2.
inline std::vector<u8> xz_encode(const std::vector<u8> &data, bool arm_filter,
                                 lzma_check check = LZMA_CHECK_CRC32, u32 preset = 6) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset)) throw std::runtime_error("lzma preset");
    lzma_filter filters[3];
    int n = 0;
    if (arm_filter) filters[n++] = {LZMA_FILTER_ARM, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &opt};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    std::vector<u8> out(data.size() + data.size() / 2 + 1024);
    size_t out_pos = 0;
    if (lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                  out.size()) != LZMA_OK)
        throw std::runtime_error("lzma_stream_buffer_encode");
    out.resize(out_pos);
    return out;
}

}  // namespace zalix_test

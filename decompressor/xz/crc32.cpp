// CRC-32 as .xz uses it (reflected, polynomial 0xEDB88320), from a 1 KB table that is built
// at run time in the bss rather than stored in the image.
//
// The bytes are taken a word at a time from aligned addresses (the image allows no
// unaligned access): the word is XORed into the CRC once and its four bytes leave through
// four table steps, three instructions each on A32. A table-driven CRC is bound by the
// latency of its one chain of table loads, so long buffers are also cut into four equal
// lanes whose CRCs run side by side and are then joined: CRC(A || B) = CRC(A) * x^(8 * |B|)
// + CRC(B) over GF(2) modulo the polynomial, computed with 32-bit shifts and XORs only.
#include "decompressor/xz/xz_decoder.h"

namespace {

constexpr u32 crc32_polynomial = 0xEDB88320u;
constexpr u32 lanes = 4;
constexpr u32 lane_threshold = 1024;

// a * b modulo the polynomial, both in the reflected order (bit 31 is x^0).
u32 multiply_mod_p(u32 a, u32 b) {
    u32 product = 0;
    for (u32 m = 1u << 31; m; m >>= 1) {
        if (a & m) product ^= b;
        b = (b >> 1) ^ (crc32_polynomial & (0u - (b & 1)));
    }
    return product;
}

// x^(8 * n) modulo the polynomial: the factor that moves a CRC past n bytes.
u32 x_pow_8n(u32 n) {
    u32 result = 1u << 31;   // x^0
    u32 square = 1u << 23;   // x^8
    for (; n; n >>= 1) {
        if (n & 1) result = multiply_mod_p(square, result);
        square = multiply_mod_p(square, square);
    }
    return result;
}

inline u32 crc32_bytes(const u32 *table, const u8 *p, u32 count, u32 c) {
    for (const u8 *end = p + count; p != end; p++) c = table[(c ^ *p) & 0xFF] ^ (c >> 8);
    return c;
}

inline u32 load_aligned_le32(const u8 *p) {
    u32 w;
    __builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

// The four bytes of a little-endian word, the first in bits 0 to 7.
inline u32 crc32_word(const u32 *table, u32 c, u32 word) {
    c ^= word;
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
    c = table[c & 0xFF] ^ (c >> 8);
    return table[c & 0xFF] ^ (c >> 8);
}

// count bytes from an aligned p, a multiple of 4.
inline u32 crc32_words(const u32 *table, const u8 *p, u32 count, u32 c) {
    for (const u8 *end = p + count; p != end; p += 4) c = crc32_word(table, c, load_aligned_le32(p));
    return c;
}

}  // namespace

extern "C" {

u32 crc32_table[256];

void crc32_table_build() {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (crc32_polynomial & (0u - (c & 1)));
        crc32_table[i] = c;
    }
}

u32 crc32_update(const u8 *bytes, u32 count, u32 crc) {
    if (count == 0) return crc;
    const u32 *table = crc32_table;
    u32 c = ~crc;
    const u32 head = (0u - reinterpret_cast<uintptr_t>(bytes)) & 3;
    if (count < head + 4) return ~crc32_bytes(table, bytes, count, c);
    c = crc32_bytes(table, bytes, head, c);
    const u8 *p = bytes + head;
    u32 words = (count - head) & ~3u;
    const u32 tail = count - head - words;

    if (words >= lane_threshold) {
        const u32 lane = words / lanes & ~3u;
        u32 lc[lanes];
        lc[0] = c;
        for (u32 k = 1; k < lanes; k++) lc[k] = ~0u;
        for (const u8 *q = p, *end = p + lane; q != end; q += 4) {
#pragma GCC unroll 4
            for (u32 k = 0; k < lanes; k++) lc[k] = crc32_word(table, lc[k], load_aligned_le32(q + k * lane));
        }
        const u32 shift = x_pow_8n(lane);
        u32 joined = ~lc[0];
        for (u32 k = 1; k < lanes; k++) joined = multiply_mod_p(shift, joined) ^ ~lc[k];
        c = ~joined;
        p += lanes * lane;
        words -= lanes * lane;
    }
    c = crc32_words(table, p, words, c);
    return ~crc32_bytes(table, p + words, tail, c);
}

}  // extern "C"

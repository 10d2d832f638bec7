// CRC-32 as .xz uses it (reflected, polynomial 0xEDB88320), a byte at a time from a 1 KB
// table that is built at run time in the bss rather than stored in the image.
//
// A byte-at-a-time CRC is bound by the latency of its one chain of table loads. Long
// buffers are therefore cut into eight equal lanes whose CRCs run side by side, and the eight
// results are joined: CRC(A || B) = CRC(A) * x^(8 * |B|) + CRC(B) over GF(2) modulo the
// polynomial, computed with 32-bit shifts and XORs only.
#include "decompressor/xz/xz_decoder.h"

namespace {

constexpr u32 crc32_polynomial = 0xEDB88320u;
constexpr u32 lanes = 8;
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
    if (count < lane_threshold) return ~crc32_bytes(table, bytes, count, ~crc);

    const u32 lane = count / lanes;
    u32 c[lanes];
    c[0] = ~crc;
    for (u32 k = 1; k < lanes; k++) c[k] = ~0u;
    for (const u8 *p = bytes, *end = bytes + lane; p != end; p++) {
#pragma GCC unroll 8
        for (u32 k = 0; k < lanes; k++) c[k] = table[(c[k] ^ p[k * lane]) & 0xFF] ^ (c[k] >> 8);
    }
    const u32 shift = x_pow_8n(lane);
    u32 joined = ~c[0];
    for (u32 k = 1; k < lanes; k++) joined = multiply_mod_p(shift, joined) ^ ~c[k];
    return ~crc32_bytes(table, bytes + lanes * lane, count - lanes * lane, ~joined);
}

}  // extern "C"

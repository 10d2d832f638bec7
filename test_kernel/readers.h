// What the test kernel's parts read memory with: byte-wise loads (memory is read one byte
// at a time, so no access is unaligned), string matching for tree property names and lists,
// and the CRC-32 (its table on the stack: the kernel has no writable globals).
#pragma once

#include "test_kernel/entry_state.h"

namespace ztk {

inline u32 load_le16(const u8 *p) { return u32(p[1]) << 8 | p[0]; }
inline u32 load_le32(const u8 *p) {
    return u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
}
inline u64 load_le64(const u8 *p) { return u64(load_le32(p + 4)) << 32 | load_le32(p); }
inline u32 load_be32(const u8 *p) {
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}
inline u64 load_be64(const u8 *p) { return u64(load_be32(p)) << 32 | load_be32(p + 4); }

inline bool equal(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Whether want is one of the NUL-terminated strings of a property's value (len bytes).
inline bool lists(const u8 *value, u32 len, const char *want) {
    for (u32 i = 0; i < len;) {
        const char *item = reinterpret_cast<const char *>(value + i);
        u32 k = 0;
        while (i + k < len && item[k]) ++k;
        if (i + k < len && equal(item, want)) return true;
        i += k + 1;
    }
    return false;
}

struct crc32 {
    u32 table[256];
    crc32() {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
            table[i] = c;
        }
    }
    u32 of(const u8 *p, u32 size) const {
        u32 c = 0xffffffffu;
        for (const u8 *end = p + size; p != end; ++p) c = table[(c ^ *p) & 0xff] ^ (c >> 8);
        return ~c;
    }
};

} // namespace ztk

// What the test kernel's report parts share: byte-wise loads (memory is read one byte at a
// time, so no access is unaligned), string matching for tree property names and lists, the
// CRC-32 and the line writer over semihosting and the PL011 UART. Everything lives on the
// stack: the kernel has no writable globals.
#pragma once

#include "test_kernel/entry_state.h"

namespace ztk {

constexpr u32 pl011_fr = 0x18, pl011_fr_txff = 1u << 5;

inline u32 load_be32(const u8 *p) {
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}
inline u32 load_le32(const u8 *p) {
    return u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
}
inline u64 load_le64(const u8 *p) { return u64(load_le32(p + 4)) << 32 | load_le32(p); }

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

class reporter {
public:
    reporter(bool semihost, u32 uart) : semihost_(semihost), uart_(uart) {}

    bool semihosting() const { return semihost_; }
    void text(const char *s) {
        while (*s) put(*s++);
    }
    void hex(u32 v) {
        text("0x");
        for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 15]);
    }
    void line(const char *s) {
        text(s);
        end_line();
    }
    void value(const char *key, u32 v) {
        text(key);
        put('=');
        hex(v);
        end_line();
    }
    void word(const char *key, const char *v) {
        text(key);
        put('=');
        text(v);
        end_line();
    }

private:
    void put(char c) {
        if (used_ < sizeof(buffer_) - 2) buffer_[used_++] = c;
    }
    void end_line() {
        buffer_[used_++] = '\n';
        buffer_[used_] = 0;
        if (semihost_) ztk_semihost(SEMIHOST_SYS_WRITE0, buffer_);
        if (uart_) {
            volatile u32 *const dr = reinterpret_cast<volatile u32 *>(uart_);
            for (u32 i = 0; i < used_; ++i) {
                // A bounded wait: a UART that never drains must not hang the report.
                for (u32 spin = 0; spin < 100000 && (dr[pl011_fr / 4] & pl011_fr_txff); ++spin) {
                }
                dr[0] = u8(buffer_[i]);
            }
        }
        used_ = 0;
    }

    bool semihost_;
    u32 uart_;
    u32 used_ = 0;
    char buffer_[96];
};

} // namespace ztk

// The line writer of the test kernel's report parts: key=value lines over semihosting and
// the PL011 UART. It lives on the stack: the kernel has no writable globals.
#pragma once

#include "test_kernel/entry_state.h"

namespace ztk {

constexpr u32 pl011_fr = 0x18, pl011_fr_txff = 1u << 5;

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

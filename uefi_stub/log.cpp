// Console output and the leveled log (see log.h).
#include "uefi_stub/log.h"

#include <stdarg.h>

#include "uefi_stub/firmware.h"
#include "uefi_stub/format.h"

s32 log_threshold = 7;
u8 console_closed = 0;

namespace {

constexpr u32 chunk_units = 130;
// A chunk is written once it holds more than this many units; one character adds at most two
// (CR LF, or a surrogate pair), so 127 units and the NUL always fit.
constexpr u32 chunk_flush_above = 125;
constexpr u32 log_buffer_size = 256;

bool is_continuation(u8 byte) { return byte >= 0x80 && byte <= 0xbf; }

u32 leading_ones(u8 byte) {
    u32 k = 0;
    for (u8 b = byte; b & 0x80; b = static_cast<u8>(b << 1)) ++k;
    return k;
}

// Decodes one well-formed UTF-8 sequence at p of k bytes (lead byte with k leading ones);
// returns its code point, or 0xffffffff when the sequence is rejected. Stops reading at the
// first byte that is not a continuation byte (a NUL never is).
u32 decode_sequence(const u8 *p, u32 k) {
    u32 value = p[0] & (0x7fu >> k);
    for (u32 i = 1; i < k; ++i) {
        if (!is_continuation(p[i])) return 0xffffffff;
        value = value * 64 + (p[i] & 0x3f);
    }
    if (value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff)) return 0xffffffff;
    const u32 shortest = value <= 0x7f ? 1 : value <= 0x7ff ? 2 : value <= 0xffff ? 3 : 4;
    return shortest == k ? value : 0xffffffff;
}

}  // namespace

EFI_STATUS out_utf16(const CHAR16 *text) {
    if (console_closed) return EFI_UNSUPPORTED;
    EFI_SYSTEM_TABLE *system_table = firmware_system_table;
    if (!system_table) return EFI_UNSUPPORTED;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = system_table->ConOut;
    if (!console || !console->OutputString) return EFI_UNSUPPORTED;
    return console->OutputString(console, text);
}

void out_text(const char *text) {
    CHAR16 chunk[chunk_units];
    u32 n = 0;
    const u8 *p = reinterpret_cast<const u8 *>(text);
    while (*p) {
        const u8 byte = *p;
        const u8 *next = p + 1;
        if (byte == '\n') chunk[n++] = u'\r';
        const u32 k = leading_ones(byte);
        if (k == 0) {
            chunk[n++] = byte;
        } else {
            const u32 value = (k >= 2 && k <= 4) ? decode_sequence(p, k) : 0xffffffff;
            if (value == 0xffffffff) {
                // Not UTF-8: the byte as its ISO-8859-1 character; decoding resumes behind it.
                chunk[n++] = byte;
            } else {
                if (value < 0x10000) {
                    chunk[n++] = static_cast<CHAR16>(value);
                } else {
                    chunk[n++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
                    chunk[n++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
                }
                next = p + k;
            }
        }
        p = next;
        if (n > chunk_flush_above || *p == 0) {
            chunk[n] = 0;
            out_utf16(chunk);
            n = 0;
        }
    }
}

s32 stub_log(const char *format, ...) {
    const bool marked = format[0] == '\x01';
    const s32 level = marked && format[1] >= '0' && format[1] <= '7' ? format[1] - '0' : -1;
    if (log_threshold <= level) return 0;
    if (level != -1) out_text("EFI stub: ");
    const char *text_format = marked && (level != -1 || format[1] == 'c') ? format + 2 : format;

    char buffer[log_buffer_size];
    va_list args;
    va_start(args, format);
    const s32 length = vformat_into(buffer, sizeof buffer, text_format, args);
    va_end(args);
    out_text(buffer);
    if (static_cast<u32>(length) > log_buffer_size - 1) {
        out_text("[Message truncated]\n");
        return -1;
    }
    return length;
}

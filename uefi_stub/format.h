// printf-like formatting into a caller's buffer: never writes outside it, allocates
// nothing, uses no floating point and no 64-bit division. "%ls" and "%lc" take UTF-16 and
// write UTF-8.
#pragma once

#include <stdarg.h>

#include "lib/types.h"

#pragma GCC visibility push(hidden)

// Flags of one conversion.
enum : u8 {
    fmt_pad_zero = 0x01,
    fmt_signed = 0x02,
    fmt_show_plus = 0x04,
    fmt_show_blank = 0x08,
    fmt_align_left = 0x10,
    fmt_lower_case = 0x20,
    fmt_alternate = 0x40,
    fmt_utf16_arg = 0x80,
};

// Writes at most size - 1 bytes and a NUL (nothing at all for size 0) and returns the length
// that the whole text has, whether it fitted or not. A conversion character outside
// c d i o p s u x X ends the text there.
s32 vformat_into(char *buffer, u32 size, const char *format, va_list arguments);
s32 format_into(char *buffer, u32 size, const char *format, ...);

// One character of UTF-16 text: its code point (U+FFFD for an unpaired surrogate), the bytes
// it takes in UTF-8 and the units it takes in UTF-16.
struct utf16_char {
    u32 code;
    u32 bytes;
    u32 units;
};

inline bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The character that starts at text, of which `units` units (at least 1) may be read: a high
// surrogate's partner is looked at only when there is a second unit. The one place that
// sizes UTF-16 as UTF-8, for "%ls" and "%lc" and for the length of the command line.
utf16_char read_utf16_char(const u16 *text, u32 units);

// A width or precision: decimal digits, or "*" taking the next int argument; 0 otherwise.
s32 read_field_number(const char **position, va_list *arguments);

// Writes the four decimal digits of value % 10000 before end; returns value / 10000.
// value must be below 1,128,869,999.
u32 split_4_digits(char *end, u32 value);
// Writes the four decimal digits of value (below 10000) before end.
void write_4_digits(char *end, u32 value);

#pragma GCC visibility pop

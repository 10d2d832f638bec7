// The stub's formatter (see format.h).
#include "uefi_stub/format.h"

#include "lib/string.h"

namespace {

// Upper-case digits; a lower-case one is the same byte with 0x20 set (0-9 already have it).
constexpr char digit_chars[] = "0123456789ABCDEF";
constexpr s32 precision_unlimited = 0x7fffffff;

// The output: bytes land in the buffer while they fit; count goes on to the full length
// (64 bits, so that no width or precision can wrap it).
struct sink {
    char *buffer;
    u32 size;
    u64 count;

    void put(char c) {
        if (count < size) buffer[count] = c;
        ++count;
    }
    void pad(char c, s64 n) {
        for (; n > 0 && count < size; --n) buffer[count++] = c;
        if (n > 0) count += static_cast<u64>(n);
    }
    // A character of several bytes goes in whole, with room for the final NUL behind it,
    // or not at all; a NUL in its place keeps what follows from showing.
    void put_sequence(const u8 *bytes, u32 length) {
        if (length == 1) {
            put(static_cast<char>(bytes[0]));
            return;
        }
        if (count + length < size) {
            for (u32 i = 0; i < length; ++i) buffer[count + i] = static_cast<char>(bytes[i]);
        } else if (count < size) {
            buffer[count] = '\0';
        }
        count += length;
    }
};

constexpr u32 replacement_char = 0xfffd;

// The character at s when it fits in room bytes; false at the NUL unit or when it does not
// fit. No unit is read once room is 0, and a high surrogate's partner only when it is taken.
bool next_utf16_char(const u16 *s, u32 room, utf16_char *c) {
    if (room == 0 || s[0] == 0) return false;
    // Taken only when it fits as a pair, whether or not it turns out to be one.
    if (is_high_surrogate(s[0]) && room <= 3) return false;
    // The text is NUL-terminated: a unit other than NUL has one more behind it.
    *c = read_utf16_char(s, 2);
    return c->bytes <= room;
}

u32 encode_utf8(u32 code, u8 *out) {
    if (code < 0x80) {
        out[0] = static_cast<u8>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<u8>(0xc0 | (code >> 6));
        out[1] = static_cast<u8>(0x80 | (code & 0x3f));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<u8>(0xe0 | (code >> 12));
        out[1] = static_cast<u8>(0x80 | ((code >> 6) & 0x3f));
        out[2] = static_cast<u8>(0x80 | (code & 0x3f));
        return 3;
    }
    out[0] = static_cast<u8>(0xf0 | (code >> 18));
    out[1] = static_cast<u8>(0x80 | ((code >> 12) & 0x3f));
    out[2] = static_cast<u8>(0x80 | ((code >> 6) & 0x3f));
    out[3] = static_cast<u8>(0x80 | (code & 0x3f));
    return 4;
}

void put_text(sink &out, const char *text, u32 length, u8 flags, s32 width) {
    const s64 spaces = static_cast<s64>(width) - length;
    if (!(flags & fmt_align_left)) out.pad(' ', spaces);
    for (u32 i = 0; i < length; ++i) out.put(text[i]);
    if (flags & fmt_align_left) out.pad(' ', spaces);
}

// UTF-16 as UTF-8: measured first (the width needs the length), then written.
void put_utf16_text(sink &out, const u16 *text, s32 precision, u8 flags, s32 width) {
    const u32 limit = precision < 0 ? precision_unlimited : static_cast<u32>(precision);
    u32 total = 0;
    utf16_char c;
    for (const u16 *s = text; next_utf16_char(s, limit - total, &c); s += c.units) total += c.bytes;

    const s64 spaces = static_cast<s64>(width) - total;
    if (!(flags & fmt_align_left)) out.pad(' ', spaces);
    // The measured characters again, without a room test: the last one may have been taken
    // with more room than is left now.
    const u16 *s = text;
    for (u32 written = 0; written < total; written += c.bytes, s += c.units) {
        next_utf16_char(s, 0xffffffff, &c);
        u8 bytes[4];
        out.put_sequence(bytes, encode_utf8(c.code, bytes));
    }
    if (flags & fmt_align_left) out.pad(' ', spaces);
}

// Writes the decimal digits of value before end; returns where they start (at end for 0).
char *decimal_digits(char *end, u64 value) {
    if (value == 0) return end;
    const u32 a0 = static_cast<u32>(value) & 0xffff;
    const u32 a1 = static_cast<u32>(value) >> 16;
    const u32 a2 = static_cast<u32>(value >> 32) & 0xffff;
    const u32 a3 = static_cast<u32>(value >> 48);
    // Base-10000 digits of 2^16, 2^32 and 2^48 keep every sum below 2^32.
    char *p = end;
    u32 carry = split_4_digits(p, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    p -= 4;
    carry = split_4_digits(p, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
    p -= 4;
    carry = split_4_digits(p, carry + 42 * a2 + 4749 * a3);
    p -= 4;
    carry = split_4_digits(p, carry + 281 * a3);
    p -= 4;
    write_4_digits(p, carry);
    p -= 4;
    while (*p == '0') ++p;
    return p;
}

char *power_of_two_digits(char *end, u64 value, u32 bits, u8 case_bit) {
    const u32 mask = (1u << bits) - 1;
    for (; value; value >>= bits) *--end = static_cast<char>(digit_chars[value & mask] | case_bit);
    return end;
}

void put_number(sink &out, u64 magnitude, bool negative, char conversion, u8 flags, s32 width_arg,
                s32 precision) {
    char digits[24];
    char *const end = digits + sizeof digits;
    const u8 case_bit = (flags & fmt_lower_case) ? 0x20 : 0;
    char *first;
    if (conversion == 'o')
        first = power_of_two_digits(end, magnitude, 3, 0);
    else if (conversion == 'x' || conversion == 'X' || conversion == 'p')
        first = power_of_two_digits(end, magnitude, 4, case_bit);
    else
        first = decimal_digits(end, magnitude);
    const s64 ndigits = end - first;

    s64 width = width_arg;
    char sign = 0;
    if (flags & fmt_signed) {
        if (negative)
            sign = '-';
        else if (flags & fmt_show_plus)
            sign = '+';
        else if (flags & fmt_show_blank)
            sign = ' ';
        if (sign) --width;
    }
    s64 body = precision < 0 ? 1 : precision;
    if (ndigits > body) body = ndigits;
    bool prefix = false;
    if (flags & fmt_alternate) {
        if (conversion == 'o') {
            if (body == ndigits) ++body;
        } else if (conversion != 'd' && conversion != 'i' && conversion != 'u' && body > 0) {
            prefix = true;
            width -= 2;
        }
    }
    if ((flags & fmt_pad_zero) && width > body) body = width;

    if (!(flags & fmt_align_left)) out.pad(' ', width - body);
    if (sign) out.put(sign);
    if (prefix) {
        out.put('0');
        out.put(conversion == 'X' ? 'X' : 'x');
    }
    out.pad('0', body - ndigits);
    for (const char *d = first; d < end; ++d) out.put(*d);
    if (flags & fmt_align_left) out.pad(' ', width - body);
}

u8 flag_of(char c) {
    switch (c) {
    case '-': return fmt_align_left;
    case '+': return fmt_show_plus;
    case ' ': return fmt_show_blank;
    case '#': return fmt_alternate;
    case '0': return fmt_pad_zero;
    default: return 0;
    }
}

enum class qualifier { none, hh, h, l, ll };

}  // namespace

utf16_char read_utf16_char(const u16 *text, u32 units) {
    const u32 u = text[0];
    if (u < 0x80) return {u, 1, 1};
    if (u < 0x800) return {u, 2, 1};
    if (is_high_surrogate(u) && units > 1 && is_low_surrogate(text[1]))
        return {0x10000 + ((u - 0xd800) << 10) + (text[1] - 0xdc00u), 4, 2};
    if (is_high_surrogate(u) || is_low_surrogate(u)) return {replacement_char, 3, 1};
    return {u, 3, 1};
}

u32 split_4_digits(char *end, u32 value) {
    // value / 10000 as a multiplication: exact below 1,128,869,999.
    const u32 quotient = static_cast<u32>((static_cast<u64>(value) * 879609303u) >> 43);
    write_4_digits(end, value - quotient * 10000);
    return quotient;
}

void write_4_digits(char *end, u32 value) {
    for (int i = 0; i < 4; ++i) {
        // value / 10, exact below 16,389.
        const u32 quotient = (value * 3277) >> 15;
        *--end = static_cast<char>('0' + value - quotient * 10);
        value = quotient;
    }
}

s32 read_field_number(const char **position, va_list *arguments) {
    const char *p = *position;
    if (*p == '*') {
        *position = p + 1;
        return va_arg(*arguments, int);
    }
    u32 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<u32>(*p - '0');
    *position = p;
    return static_cast<s32>(value);
}

s32 vformat_into(char *buffer, u32 size, const char *format, va_list arguments) {
    va_list args;
    va_copy(args, arguments);
    sink out{buffer, size, 0};
    const char *p = format;
    bool ended = false;
    while (*p && !ended) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.put(*p++);
            continue;
        }
        u8 flags = 0;
        for (u8 flag; (flag = flag_of(*p)) != 0; ++p) flags |= flag;

        s32 width = read_field_number(&p, &args);
        if (width < 0) {
            flags |= fmt_align_left;
            width = width == -0x7fffffff - 1 ? 0x7fffffff : -width;
        }
        if (flags & fmt_align_left) flags &= ~fmt_pad_zero;

        s32 precision = -1;
        if (*p == '.') {
            ++p;
            precision = read_field_number(&p, &args);
            if (precision >= 0)
                flags &= ~fmt_pad_zero;
            else
                precision = -1;
        }

        qualifier q = qualifier::none;
        if (*p == 'h') {
            ++p;
            q = qualifier::h;
            if (*p == 'h') {
                ++p;
                q = qualifier::hh;
            }
        } else if (*p == 'l') {
            ++p;
            q = qualifier::l;
            if (*p == 'l') {
                ++p;
                q = qualifier::ll;
            }
        }

        const char conversion = *p;
        switch (conversion) {
        case 'c':
            if (q == qualifier::l) {
                flags |= fmt_utf16_arg;
                const u16 unit[2] = {static_cast<u16>(va_arg(args, int)), 0};
                put_utf16_text(out, unit, precision, flags, width);
            } else {
                const char byte = static_cast<char>(va_arg(args, int));
                put_text(out, &byte, 1, flags, width);
            }
            break;
        case 's': {
            const void *text = va_arg(args, const void *);
            if (!text) {
                const bool shown = precision < 0 || precision >= 6;
                put_text(out, "(null)", shown ? 6 : 0, flags, width);
            } else if (q == qualifier::l) {
                flags |= fmt_utf16_arg;
                put_utf16_text(out, static_cast<const u16 *>(text), precision, flags, width);
            } else {
                const char *s = static_cast<const char *>(text);
                put_text(out, s, static_cast<u32>(strnlen(s, precision < 0 ? precision_unlimited : precision)),
                         flags, width);
            }
            break;
        }
        case 'd':
        case 'i': {
            flags |= fmt_signed;
            s64 value;
            switch (q) {
            case qualifier::hh: value = static_cast<int8_t>(va_arg(args, int)); break;
            case qualifier::h: value = static_cast<int16_t>(va_arg(args, int)); break;
            case qualifier::ll: value = va_arg(args, long long); break;
            default: value = va_arg(args, int); break;
            }
            // Negated as 64 bits: the most negative value keeps its true magnitude.
            const u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
            put_number(out, magnitude, value < 0, conversion, flags, width, precision);
            break;
        }
        case 'x':
        case 'X':
        case 'o':
        case 'u': {
            if (conversion == 'x') flags |= fmt_lower_case;
            u64 value;
            switch (q) {
            case qualifier::hh: value = static_cast<u8>(va_arg(args, unsigned)); break;
            case qualifier::h: value = static_cast<u16>(va_arg(args, unsigned)); break;
            case qualifier::ll: value = va_arg(args, unsigned long long); break;
            default: value = va_arg(args, unsigned); break;
            }
            put_number(out, value, false, conversion, flags, width, precision);
            break;
        }
        case 'p':
            flags |= fmt_lower_case;
            put_number(out, reinterpret_cast<uintptr_t>(va_arg(args, void *)), false, conversion, flags,
                       width, precision < 0 ? 8 : precision);
            break;
        default:
            // Unknown conversion, or the format ended inside one.
            ended = true;
            continue;
        }
        ++p;
    }
    va_end(args);
    if (size != 0) buffer[out.count < size ? out.count : size - 1] = '\0';
    return out.count > 0x7fffffff ? 0x7fffffff : static_cast<s32>(out.count);
}

s32 format_into(char *buffer, u32 size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const s32 length = vformat_into(buffer, size, format, args);
    va_end(args);
    return length;
}

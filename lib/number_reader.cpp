// Number readers of the command line (see number_reader.h).
#include "lib/number_reader.h"

#include "lib/char_class.h"

namespace {

constexpr u8 digit_candidate = cc_digit | cc_hex;
// Not below any base, however large: a NUL or other non-digit stops the number.
constexpr u32 no_digit = 0xffffffff;

u32 digit_value(char c) {
    const u8 byte = static_cast<u8>(c);
    if (!(char_class_table[byte] & digit_candidate)) return no_digit;
    if (byte <= '9') return byte - '0';
    return (byte | 0x20) - 'a' + 10;
}

bool starts_with_hex_prefix(const char *text) {
    return text[0] == '0' && (static_cast<u8>(text[1]) | 0x20) == 'x';
}

}  // namespace

u64 text_to_u64(const char *text, const char **end, u32 base) {
    if (base == 0) {
        if (starts_with_hex_prefix(text) && digit_value(text[2]) < 16) {
            text += 2;
            base = 16;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && starts_with_hex_prefix(text)) {
        text += 2;
    }
    u64 value = 0;
    for (u32 digit; (digit = digit_value(*text)) < base; ++text) value = value * base + digit;
    if (end) *end = text;
    return value;
}

s32 text_to_long(const char *text, const char **end, u32 base) {
    if (*text == '-') return static_cast<s32>(0u - static_cast<u32>(text_to_u64(text + 1, end, base)));
    return static_cast<s32>(static_cast<u32>(text_to_u64(text, end, base)));
}

s32 read_int_item(const char **position, s32 *value) {
    if (!position || !*position || **position == '\0') return int_item_none;
    const char *p = *position;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char *digits_end;
    const u32 magnitude = static_cast<u32>(text_to_u64(p, &digits_end, 0));
    const s32 number = static_cast<s32>(negative ? 0u - magnitude : magnitude);
    if (value) *value = number;
    // The "-" stays consumed even when no digits follow it.
    *position = digits_end;
    if (digits_end == p) return int_item_none;
    if (*digits_end == ',') {
        *position = digits_end + 1;
        return int_item_comma;
    }
    return *digits_end == '-' ? int_item_range : int_item_last;
}

const char *read_int_list(const char *text, s32 n, s32 *list) {
    const bool counting = n == 0;
    // 64 bits: a range may move i by up to 2^32 - 1 at once.
    s64 i = 1;
    while (counting || i < n) {
        s32 *entry = counting ? &list[0] : &list[static_cast<u32>(i)];
        const s32 result = read_int_item(&text, entry);
        if (result == int_item_none) break;
        if (result == int_item_range) {
            const s32 start = *entry;
            ++text;
            // The end is read again as the next item, which completes the range.
            const s32 end = text_to_long(text, nullptr, 0);
            if (end < start) break;
            if (!counting) {
                // A range larger than the room left fills it and so ends the list.
                for (s64 v = start; v < end && i < n; ++v, ++i) list[static_cast<u32>(i)] = static_cast<s32>(v);
            } else {
                i += static_cast<s64>(end) - start;
            }
            continue;
        }
        ++i;
        if (result == int_item_last) break;
    }
    s64 count = i - 1;
    if (count > 0x7fffffff) count = 0x7fffffff;
    list[0] = static_cast<s32>(count);
    return text;
}

u64 parse_size_suffix(const char *text, const char **end) {
    const char *e;
    u64 value = text_to_u64(text, &e, 0);
    u32 shift = 0;
    switch (static_cast<u8>(*e) | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift) {
        value <<= shift;
        ++e;
    }
    if (end) *end = e;
    return value;
}

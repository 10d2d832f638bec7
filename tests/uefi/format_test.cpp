// The formatter: conversions, flags, widths, UTF-16 arguments and the buffer bounds.
#include "uefi_stub/format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/utf16_boundaries.h"

namespace {

struct formatted {
    std::string text;  // what was stored before the final NUL (a %c of 0 included)
    s32 length;
};

formatted fmt(const char *format, ...) {
    char buffer[512];
    memset(buffer, 0x5a, sizeof buffer);
    va_list args;
    va_start(args, format);
    const s32 length = vformat_into(buffer, sizeof buffer, format, args);
    va_end(args);
    return {std::string(buffer, length >= 0 && length < 512 ? length : 511), length};
}

struct row {
    formatted got;
    std::string want;
};

void expect_rows(const std::vector<row> &rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].got.text, rows[i].want) << "row " << i;
        EXPECT_EQ(rows[i].got.length, static_cast<s32>(rows[i].want.size())) << "row " << i;
    }
}

TEST(Format, IntegerWidthsFlagsAndPrecision) {
    expect_rows({
        {fmt("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {fmt("%08.3d", 42), "     042"},
        {fmt("%05.*d", -1, 42), "00042"},
        {fmt("%*d|%-*d|", -5, 42, 4, 7), "42   |7   |"},
        {fmt("%-05d|", 3), "3    |"},
        {fmt("%+d %+ d % d %+d", 0, 5, 5, -5), "+0 +5  5 -5"},
        {fmt("%+u % u %#u", 5u, 5u, 5u), "5 5 5"},
        {fmt("%u|%.0u|%5.0u|%.0hhu|", 0u, 0u, 0u, 0u), "0||     ||"},
        {fmt("%.0d|%.3d|%3.0d|", 0, -7, 0), "|-007|   |"},
        {fmt("%i", -123), "-123"},
        // Every digit of a width or precision, 9 included.
        {fmt("%9d|%.9d|%19d|", 1, 1, 2), "        1|000000001|                  2|"},
    });
}

TEST(Format, AlternateFormsAndPointers) {
    expect_rows({
        {fmt("%#o|%#o|%#.0o|%o", 8u, 0u, 0u, 8u), "010|0|0|10"},
        {fmt("%#.3o", 8u), "010"},
        {fmt("%#x|%#08x|%#x|%#.0x|", 255u, 255u, 0u, 0u), "0xff|0x0000ff|0x0||"},
        {fmt("%x|%X|%#X", 0xabcdu, 0xabcdu, 0xabcdu), "abcd|ABCD|0XABCD"},
        {fmt("%-#6x|", 10u), "0xa   |"},
        // "#" and "0" are flags of their own: neither brings the other.
        {fmt("%#6x|%05x|%#4o|%04o", 10u, 255u, 8u, 8u), "   0xa|000ff| 010|0010"},
        {fmt("%p|%p", reinterpret_cast<void *>(0x1234), nullptr), "00001234|00000000"},
        {fmt("%#p|%.2p|%llp", reinterpret_cast<void *>(0xab), reinterpret_cast<void *>(0xab),
             reinterpret_cast<void *>(0xab)),
         "0x000000ab|ab|000000ab"},
        // Only an absent precision gives a pointer its eight digits.
        {fmt("%.0p|%.0p|%.*p", reinterpret_cast<void *>(0xab), nullptr, -1, reinterpret_cast<void *>(0xab)),
         "ab||000000ab"},
    });
}

TEST(Format, IntegerQualifiers) {
    expect_rows({
        {fmt("%lld", INT64_MIN), "-9223372036854775808"},
        {fmt("%llu", UINT64_MAX), "18446744073709551615"},
        {fmt("%lu|%d", 0xffffffffu, INT32_MIN), "4294967295|-2147483648"},
        {fmt("%hd|%hhd|%hu|%hhu", 70000, 200, 70000u, 300u), "4464|-56|4464|44"},
        {fmt("%llx|%llo", UINT64_MAX, UINT64_MAX), "ffffffffffffffff|1777777777777777777777"},
        // An "ll" argument between 32-bit ones is read as one value. Here it lies on a 4-byte
        // boundary; its 8-byte slot pair on the target is tested by tests/unit/asm/test_format_arm.py.
        {fmt("%d %lld %d", 1, -5LL, 3), "1 -5 3"},
    });
}

// The base-10000 decimal conversion against the host's own, over powers of two and ten,
// their neighbours and a spread of other values.
TEST(Format, DecimalDigitsMatchHostConversion) {
    std::vector<u64> values;
    u64 power = 1;
    for (int i = 0; i < 20; ++i, power *= 10) values.insert(values.end(), {power - 1, power, power + 1});
    for (int bit = 0; bit < 64; ++bit) {
        const u64 p2 = u64{1} << bit;
        values.insert(values.end(), {p2 - 1, p2, p2 + 1});
    }
    u64 x = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        values.push_back(x >> (i % 64));
    }
    values.push_back(UINT64_MAX);
    for (u64 v : values) {
        char want[32];
        snprintf(want, sizeof want, "%" PRIu64, v);
        ASSERT_EQ(fmt("%llu", v).text, want);
    }
}

TEST(Format, FourDigitHelpers) {
    struct {
        u32 value, quotient;
        const char *digits;
    } const rows[] = {
        {0, 0, "0000"}, {9999, 0, "9999"}, {10000, 1, "0000"}, {1125520955, 112552, "0955"},
        {1128869998, 112886, "9998"},
    };
    // digits[0] guards the byte in front of the four: nothing is written there.
    for (const auto &r : rows) {
        char digits[6] = {'#'};
        EXPECT_EQ(split_4_digits(digits + 5, r.value), r.quotient) << r.value;
        EXPECT_STREQ(digits, (std::string("#") + r.digits).c_str()) << r.value;
    }
    for (u32 v = 0; v < 10000; ++v) {
        char digits[6] = {'#'}, want[6];
        write_4_digits(digits + 5, v);
        snprintf(want, sizeof want, "#%04u", v);
        ASSERT_STREQ(digits, want);
    }
}

// A high surrogate's partner counts only when the caller allows a second unit.
TEST(Format, Utf16CharReadsOnlyTheUnitsAllowed) {
    const struct {
        const char *name;
        char16_t units[2];
        u32 allowed;
        utf16_char want;
    } rows[] = {
        {"pair", {0xd83d, 0xde00}, 2, {0x1f600, 4, 2}},
        {"pair cut to one unit", {0xd83d, 0xde00}, 1, {0xfffd, 3, 1}},
        {"high then other", {0xd800, 0x0041}, 2, {0xfffd, 3, 1}},
        {"lone low", {0xdc00, 0xdc00}, 2, {0xfffd, 3, 1}},
        {"ascii", {0x007f, 0xdc00}, 1, {0x7f, 1, 1}},
        {"two bytes", {0x07ff, 0}, 1, {0x7ff, 2, 1}},
        {"three bytes", {0xffff, 0}, 1, {0xffff, 3, 1}},
    };
    for (const auto &r : rows) {
        const utf16_char c = read_utf16_char(reinterpret_cast<const u16 *>(r.units), r.allowed);
        EXPECT_EQ(c.code, r.want.code) << r.name;
        EXPECT_EQ(c.bytes, r.want.bytes) << r.name;
        EXPECT_EQ(c.units, r.want.units) << r.name;
    }
}

TEST(Format, EightBitTexts) {
    const char unterminated[3] = {'a', 'b', 'c'};
    expect_rows({
        {fmt("%s|%.5s|%.6s|%ls|%.2ls", nullptr, nullptr, nullptr, nullptr, nullptr), "(null)||(null)|(null)|"},
        {fmt("%.3s", "abcdef"), "abc"},
        // No byte past the precision is read.
        {fmt("%.3s", unterminated), "abc"},
        {fmt("%4s|%-4s|%.*s", "ab", "ab", 1, "xyz"), "  ab|ab  |x"},
        {fmt("%c%3c%-3c|", 'a', 'b', 'c'), "a  bc  |"},
        {fmt("a%cb", 0), std::string("a\0b", 3)},
        // A precision of 0 keeps nothing, also of "(null)".
        {fmt("%.0s|%.s|%.0s|%3.0s|", "abc", "abc", nullptr, "abc"), "|||   |"},
    });
}

TEST(Format, Utf16Texts) {
    const char16_t latin_euro[] = {0x00e9, 0x20ac, 0};
    const char16_t pair[] = {0xd83d, 0xde00, 0};
    const char16_t high_then_a[] = {0xd800, 0x0041, 0};
    const char16_t lone_low[] = {0xdc00, 0};
    const char16_t high_at_end[] = {0x0061, 0xd800, 0};
    expect_rows({
        {fmt("%ls", latin_euro), "\xc3\xa9\xe2\x82\xac"},
        {fmt("%.4ls", latin_euro), "\xc3\xa9"},
        {fmt("%ls", pair), "\xf0\x9f\x98\x80"},
        {fmt("%.3ls", pair), ""},
        {fmt("%ls", high_then_a), "\xef\xbf\xbd" "A"},
        {fmt("%ls", lone_low), "\xef\xbf\xbd"},
        {fmt("%.3ls", high_then_a), ""},
        // An unpaired high surrogate needs more than three bytes of room.
        {fmt("%.4ls|%.5ls", high_at_end, high_at_end), "a|a\xef\xbf\xbd"},
        {fmt("%lc|%lc|", 0x20ac, 0), "\xe2\x82\xac||"},
        {fmt("%7ls|%-6ls|", latin_euro, latin_euro), "  \xc3\xa9\xe2\x82\xac|\xc3\xa9\xe2\x82\xac |"},
        {fmt("%ls", u"plain"), "plain"},
    });
}

// Each text at an encoding boundary: its bytes, and its measured length (a width of one more
// leaves one space, a precision of the length keeps it whole, one less does not); a single
// unit the same through %lc.
TEST(Format, Utf16EncodingBoundaries) {
    for (const auto &c : utf16_boundaries::cases) {
        SCOPED_TRACE(c.name);
        const char16_t *units = c.units.c_str();
        const s32 n = static_cast<s32>(c.utf8.size());
        const formatted whole = fmt("%ls", units);
        EXPECT_EQ(whole.text, c.utf8);
        EXPECT_EQ(whole.length, n);
        EXPECT_EQ(fmt("%*ls", n + 1, units).text, " " + c.utf8);
        EXPECT_EQ(fmt("%.*ls", n, units).text, c.utf8);
        const formatted shorter = fmt("%.*ls", n - 1, units);
        EXPECT_LT(shorter.text.size(), c.utf8.size());
        EXPECT_EQ(c.utf8.compare(0, shorter.text.size(), shorter.text), 0);
        if (c.units.size() == 1) {
            EXPECT_EQ(fmt("%lc", c.units[0]).text, c.utf8);
        }
    }
}

TEST(Format, BadConversionEndsTheText) {
    expect_rows({
        {fmt("ab%kcd"), "ab"},
        {fmt("ab%"), "ab"},
        {fmt("ab%lhd", 1), "ab"},
        {fmt("%-%x"), ""},
        {fmt("%%|100%%"), "%|100%"},
        {fmt("%5.2"), ""},
    });
}

// Every size from 0 up: the stored text is the full text cut before a whole character, NUL
// terminated inside the buffer, and nothing past the buffer changes.
TEST(Format, NeverWritesOutsideTheBuffer) {
    const char16_t wide[] = {0x61, 0x20ac, 0xd83d, 0xde00, 0x62, 0xd800, 0x63, 0};
    const formatted full = fmt("x%ls|%5d|%s|%#llx", wide, -42, "text", 0x1234ull);
    for (u32 size = 0; size < full.text.size() + 3; ++size) {
        std::vector<char> buffer(size + 8, '\x7e');
        const s32 length = format_into(buffer.data(), size, "x%ls|%5d|%s|%#llx", wide, -42, "text", 0x1234ull);
        EXPECT_EQ(length, full.length);
        for (u32 i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x7e') << "size " << size;
        if (size == 0) continue;
        const std::string stored(buffer.data(), strnlen(buffer.data(), size));
        ASSERT_LT(stored.size(), size);
        EXPECT_EQ(full.text.compare(0, stored.size(), stored), 0) << "size " << size;
    }
    char four[4];
    EXPECT_EQ(format_into(four, 4, "abcdef"), 6);
    EXPECT_STREQ(four, "abc");
    EXPECT_EQ(format_into(nullptr, 0, "abcdef"), 6);
    const char16_t a_euro[] = {0x61, 0x20ac, 0};
    memset(four, 0x7e, sizeof four);
    EXPECT_EQ(format_into(four, 4, "%ls", a_euro), 4);
    EXPECT_EQ(std::string(four, 2), std::string("a\0", 2));
}

TEST(Format, HugeWidthsCountWithoutWriting) {
    char small[8];
    EXPECT_EQ(format_into(small, sizeof small, "%2000000000d", 1), 2000000000);
    EXPECT_STREQ(small, "       ");
    EXPECT_EQ(format_into(small, sizeof small, "%.2000000000d%2000000000d", 1, 1), 0x7fffffff);
    // The largest length that an s32 holds, and one byte more.
    EXPECT_EQ(format_into(small, sizeof small, "%2147483647d", 1), 0x7fffffff);
    EXPECT_EQ(format_into(small, sizeof small, "%2147483647d%d", 1, 1), 0x7fffffff);
    // The most negative width from "*" has no magnitude in 32 bits: the largest width, left.
    EXPECT_EQ(format_into(small, sizeof small, "%*d", INT32_MIN, 1), 0x7fffffff);
    EXPECT_STREQ(small, "1      ");
}

}  // namespace

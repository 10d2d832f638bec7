// The number readers of the command line, and the character classes they read digits by.
#include "lib/number_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/char_class.h"

namespace {

// One input with the value and the stopping point expected of it. The size suffix test uses it too
// and leaves `base` at 0 there.
struct u64_row {
    const char *text;
    u32 base;
    u64 value;
    size_t end;  // offset of the first character not used
};

TEST(NumberReader, UnsignedInEveryBase) {
    // In base 0 a "0x" without a hex digit behind it is read as octal 0 and stops at the x, offset
    // 1; in base 16 the prefix is skipped regardless, offset 2. Values wrap modulo 2^64 while
    // every digit is still consumed: 18446744073709551616 gives 0 with end 20, and a 19-digit hex
    // number keeps its low 16 digits.
    const u64_row rows[] = {
        {"0x1F", 0, 31, 4},
        {"0X1f", 0, 31, 4},
        {"017", 0, 15, 3},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        // Only the character right behind the prefix decides.
        {"0xg1", 0, 0, 1},
        {"0x1", 0, 1, 3},
        {"19a", 0, 19, 2},
        {" 5", 0, 0, 0},
        {"", 0, 0, 0},
        {"089", 0, 0, 1},
        {"0", 0, 0, 1},
        {"0x", 16, 0, 2},
        {"0xg", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0XfF", 16, 255, 4},
        {"0x10", 10, 0, 1},
        {"123", 10, 123, 3},
        {"-1", 10, 0, 0},
        {"+1", 10, 0, 0},
        {"1012", 2, 5, 3},
        {"zz", 36, 0, 0},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},
        {"ffffffffffffffffffff", 16, UINT64_MAX, 20},
        {"123456789abcdef0123", 16, 0x89abcdef0123ull | (0x4567ull << 48), 19},
        {"\xb2", 10, 0, 0},
        // Bases beyond the digit characters still stop at a NUL or any other non-digit.
        {"12", 256, 258, 2},
        {"ff", 256, 15 * 256 + 15, 2},
        {"9 9", 1000, 9, 1},
        {"zz", 1000, 0, 0},
        {"f", 0x80000000u, 15, 1},
        {"1f", 0xffffffffu, 0xffffffffull + 15, 2},
    };
    for (const auto &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(text_to_u64(r.text, &end, r.base), r.value) << r.text << " base " << r.base;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << r.text << " base " << r.base;
        // The end pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(text_to_u64(r.text, nullptr, r.base), r.value);
    }
}

TEST(NumberReader, SignedReader) {
    // A minus is consumed before the base prefix is looked at, so "-0x10" is -16. It stays
    // consumed when no number follows, hence end 1 for "-" and "--1". A plus is not accepted.
    // Values beyond an s32 wrap: 4294967295 becomes -1.
    const struct {
        const char *text;
        s32 value;
        size_t end;
    } rows[] = {
        {"-12", -12, 3}, {"12", 12, 2}, {"+12", 0, 0}, {"--1", 0, 1}, {"-0x10", -16, 5},
        {"4294967295", -1, 10}, {"-2147483648", INT32_MIN, 11}, {"-", 0, 1},
    };
    for (const auto &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(text_to_long(r.text, &end, 0), r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << r.text;
    }
}

TEST(NumberReader, ListItems) {
    // A comma is consumed, so "7,8" ends at 2, but the dash of a range is left for the caller, so
    // "7-9" ends at 1.
    const struct {
        const char *text;
        s32 result, value;
        size_t end;
    } rows[] = {
        {"", int_item_none, 0x55, 0},    {"7", int_item_last, 7, 1},     {"7,8", int_item_comma, 7, 2},
        {"7-9", int_item_range, 7, 1},   {"-7,", int_item_comma, -7, 3}, {"x", int_item_none, 0, 0},
        {"-x", int_item_none, 0, 1},     {"0x1f;", int_item_last, 31, 4},
    };
    for (const auto &r : rows) {
        const char *p = r.text;
        // The marker tells two cases apart: empty text leaves the value untouched, while "x"
        // stores 0.
        s32 value = 0x55;
        EXPECT_EQ(read_int_item(&p, &value), r.result) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(p - r.text), r.end) << r.text;
    }
    // Both a null text and a null pointer to it count as no item, and the missing value pointer
    // does no harm in either case.
    const char *none = nullptr;
    EXPECT_EQ(read_int_item(&none, nullptr), int_item_none);
    EXPECT_EQ(read_int_item(nullptr, nullptr), int_item_none);
}

TEST(NumberReader, Lists) {
    // `n` includes entry 0, which holds the count, so n = 3 has room for two numbers. With n = 0
    // the list is just counted: "0-2147483647" holds 2^31 numbers and is capped at 0x7fffffff. A
    // descending range such as "4-2" ends the list with nothing stored from it.
    const struct {
        const char *text;
        s32 n;
        std::vector<s32> stored;  // entries 1.. up to the count
        s32 count;
        size_t end;
    } rows[] = {
        {"1,3-5,9", 10, {1, 3, 4, 5, 9}, 5, 7},
        {"4-2,7", 10, {}, 0, 2},
        {"1,x,2", 10, {1}, 1, 2},
        {"1,2,3", 3, {1, 2}, 2, 4},
        {"-3--1", 10, {-3, -2, -1}, 3, 5},
        {"5-5", 10, {5}, 1, 3},
        // A range larger than the room fills it and ends the list.
        {"1-100", 4, {1, 2, 3}, 3, 2},
        {"", 10, {}, 0, 0},
        {"1,3-5,9", 0, {}, 5, 7},
        {"0-2147483647,-2147483648-2147483647", 0, {}, 0x7fffffff, 35},
        // A count of exactly 2^31 is the first one beyond an s32.
        {"0-2147483647", 0, {}, 0x7fffffff, 12},
        {"1-2147483647", 0, {}, 0x7fffffff, 12},
        {"7", 1, {}, 0, 0},
        // The last item ends the list even where a number could start again.
        {"09", 10, {0}, 1, 1},
        {"09", 0, {}, 1, 1},
    };
    for (const auto &r : rows) {
        // The list is longer than `n` allows and filled with a marker, so that a write past the
        // permitted entries shows up below.
        std::vector<s32> list(r.n ? r.n + 2 : 3, 0x5555);
        const char *end = read_int_list(r.text, r.n, list.data());
        EXPECT_EQ(list[0], r.count) << r.text << " n " << r.n;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << r.text << " n " << r.n;
        for (size_t i = 0; i < r.stored.size(); ++i) EXPECT_EQ(list[i + 1], r.stored[i]) << r.text << " entry " << i + 1;
        // Nothing is written past the n entries (in counting mode past entry 0).
        for (size_t i = r.n ? r.n : 1; i < list.size(); ++i) EXPECT_EQ(list[i], 0x5555) << r.text << " entry " << i;
    }
}

TEST(NumberReader, SizeSuffixes) {
    // Suffixes multiply by powers of 1024 in either letter case: 0x10G is 16 * 2^30 = 2^34. An
    // unknown letter is left unread, as in "3X" with end 1. 17E is 17 * 2^60 = 2^64 + 2^60, which
    // wraps to 2^60.
    const u64_row rows[] = {
        {"4K", 0, 4096, 2},          {"2m", 0, 2097152, 2},        {"0x10G", 0, u64{1} << 34, 5},
        {"3X", 0, 3, 1},             {"K", 0, 0, 1},               {"1t", 0, u64{1} << 40, 2},
        {"1P", 0, u64{1} << 50, 2},  {"1e", 0, u64{1} << 60, 2},  {"17E", 0, u64{1} << 60, 3},
        {"12", 0, 12, 2},
    };
    for (const auto &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(parse_size_suffix(r.text, &end), r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << r.text;
    }
}

// The table against its definition by ranges.
TEST(CharClass, TableHoldsTheRangesOfClasses) {
    const struct {
        int first, last;
        u8 entry;
    } ranges[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
        {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
        {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
        {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
    };
    int next = 0;
    for (const auto &r : ranges) {
        // Each range must start right where the previous one ended. A gap or overlap in the list
        // stops the test, as byte values would otherwise go unchecked.
        ASSERT_EQ(r.first, next);
        // The counter is an int because a byte could never exceed 0xff, and the last range would
        // not end.
        for (int c = r.first; c <= r.last; ++c) EXPECT_EQ(char_class_table[c], r.entry) << std::hex << c;
        next = r.last + 1;
    }
    // Together with the check at each start, this proves that all 256 entries were compared.
    EXPECT_EQ(next, 256);
}

}  // namespace

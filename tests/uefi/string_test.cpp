// The image's own memory and string routines. The host builds link the C library's, so the
// image's are compiled here under other names and checked against the host's results.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lib/string.h"

#define memcpy image_memcpy
#define memmove image_memmove
#define memset image_memset
#define memcmp image_memcmp
#define memchr image_memchr
#define strlen image_strlen
#define strnlen image_strnlen
#define strcmp image_strcmp
#define strncmp image_strncmp
#define strrchr image_strrchr
#define strstr image_strstr
#include "lib/string.cpp"
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef memchr
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strrchr
#undef strstr

namespace {

constexpr size_t arena_bytes = 96;
constexpr u8 guard = 0xee;

// Source bytes that differ from each other and from the guard.
std::vector<u8> pattern() {
    std::vector<u8> bytes(arena_bytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 1);
    return bytes;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Every pair of alignments and every length up to past two word-block copies: the bytes
// land, nothing around them moves.
TEST(LibString, MemcpyEveryAlignmentAndLength) {
    const std::vector<u8> source = pattern();
    for (size_t from = 0; from < 4; ++from)
        for (size_t to = 0; to < 4; ++to)
            for (size_t n = 0; n <= 40; ++n) {
                alignas(4) u8 out[arena_bytes];
                ::memset(out, guard, sizeof out);
                EXPECT_EQ(image_memcpy(out + to, source.data() + from, n), out + to);
                std::vector<u8> expected(arena_bytes, guard);
                ::memcpy(expected.data() + to, source.data() + from, n);
                EXPECT_EQ(std::vector<u8>(out, out + arena_bytes), expected)
                    << "from " << from << " to " << to << " n " << n;
            }
}

// Overlaps either way, by every distance up to a word block and beyond.
TEST(LibString, MemmoveOverlapsEitherWay) {
    for (size_t n = 0; n <= 40; ++n)
        for (size_t from = 0; from <= 24; ++from)
            for (size_t to = 0; to <= 24; ++to) {
                std::vector<u8> mine = pattern(), host = pattern();
                EXPECT_EQ(image_memmove(mine.data() + to, mine.data() + from, n), mine.data() + to);
                ::memmove(host.data() + to, host.data() + from, n);
                EXPECT_EQ(mine, host) << "from " << from << " to " << to << " n " << n;
            }
}

TEST(LibString, MemsetEveryAlignmentAndLength) {
    for (size_t at = 0; at < 4; ++at)
        for (size_t n = 0; n <= 24; ++n) {
            alignas(4) u8 out[arena_bytes];
            ::memset(out, guard, sizeof out);
            // Only the low byte of the value is stored.
            EXPECT_EQ(image_memset(out + at, 0x15a, n), out + at);
            std::vector<u8> expected(arena_bytes, guard);
            ::memset(expected.data() + at, 0x5a, n);
            EXPECT_EQ(std::vector<u8>(out, out + arena_bytes), expected) << "at " << at << " n " << n;
        }
}

struct compare_row {
    const char *name;
    std::string a, b;  // compared bytes (may hold NULs)
    size_t n;
};

// The byte comparisons, unsigned, against the host's: the sign of the result is what counts.
TEST(LibString, ComparisonsAgreeWithTheHost) {
    const std::string high = "a\x80";
    const compare_row rows[] = {
        {"equal", "abcd", "abcd", 4},
        {"first_differs", "abcd", "bbcd", 4},
        {"last_differs", "abcd", "abce", 4},
        {"last_beyond_n", "abcd", "abce", 3},
        {"nothing_compared", "a", "b", 0},
        {"unsigned_bytes", high, "a\x01", 2},
        {"unsigned_bytes_reversed", "a\x01", high, 2},
        {"shorter_string", std::string("ab\0", 3), "abc", 3},
        {"equal_to_the_nul", std::string("ab\0x", 4), std::string("ab\0y", 4), 4},
    };
    for (const compare_row &r : rows) {
        const char *a = r.a.c_str(), *b = r.b.c_str();
        EXPECT_EQ(sign(image_memcmp(a, b, r.n)), sign(::memcmp(a, b, r.n))) << r.name;
        EXPECT_EQ(sign(image_strncmp(a, b, r.n)), sign(::strncmp(a, b, r.n))) << r.name;
        EXPECT_EQ(sign(image_strcmp(a, b)), sign(::strcmp(a, b))) << r.name;
    }
}

TEST(LibString, MemchrFindsTheFirstByteWithinTheLength) {
    const char text[] = "abcabc";
    EXPECT_EQ(image_memchr(text, 'c', 6), text + 2);
    EXPECT_EQ(image_memchr(text, 'a' + 0x100, 6), text);  // compared as an unsigned char
    EXPECT_EQ(image_memchr(text, 'c', 2), nullptr);
    EXPECT_EQ(image_memchr(text, 'z', 7), nullptr);
    EXPECT_EQ(image_memchr(text, 0, 7), text + 6);
}

TEST(LibString, LengthsStopAtTheNulOrTheBound) {
    EXPECT_EQ(image_strlen(""), 0u);
    EXPECT_EQ(image_strlen("abc"), 3u);
    EXPECT_EQ(image_strnlen("abc", 2), 2u);
    EXPECT_EQ(image_strnlen("abc", 3), 3u);
    EXPECT_EQ(image_strnlen("abc", 9), 3u);
    EXPECT_EQ(image_strnlen("abc", 0), 0u);
}

TEST(LibString, StrrchrFindsTheLastOccurrence) {
    const char text[] = "a/b/c";
    EXPECT_EQ(image_strrchr(text, '/'), text + 3);
    EXPECT_EQ(image_strrchr(text, 'a'), text);
    EXPECT_EQ(image_strrchr(text, 0), text + 5);
    EXPECT_EQ(image_strrchr(text, 'z'), nullptr);
}

struct search_row {
    const char *name, *haystack, *needle;
};

TEST(LibString, StrstrAgreesWithTheHost) {
    const search_row rows[] = {
        {"empty_needle", "abc", ""},
        {"at_the_start", "abc", "ab"},
        {"at_the_end", "abc", "bc"},
        {"after_a_partial_match", "aabab", "ab"},
        {"absent", "abc", "abd"},
        {"longer_than_the_haystack", "ab", "abc"},
        {"empty_haystack", "", "a"},
        {"whole", "abc", "abc"},
    };
    for (const search_row &r : rows)
        EXPECT_EQ(image_strstr(r.haystack, r.needle), ::strstr(r.haystack, r.needle)) << r.name;
}

}  // namespace

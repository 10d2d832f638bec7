// Freestanding memory and string routines for the ARM image (see string.h).
#include "lib/string.h"

extern "C" {

// Copies upward and loads each 16-byte group before storing it; memmove relies on both when dst
// lies below an overlapping src. With n = 35 and both pointers word-aligned, two groups go by
// words and the last 3 bytes singly.
void *memcpy(void *dst, const void *src, size_t n) {
    auto *d = static_cast<u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    // Word copies when both sides are aligned alike; unaligned accesses fault with the MMU off.
    if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
        for (; n >= 16; n -= 16, d += 16, s += 16) {
            auto *dw = reinterpret_cast<u32 *>(d);
            auto *sw = reinterpret_cast<const u32 *>(s);
            u32 a = sw[0], b = sw[1], c = sw[2], e = sw[3];
            dw[0] = a; dw[1] = b; dw[2] = c; dw[3] = e;
        }
    }
    while (n--) *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
    auto *d = static_cast<u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    if (d == s || n == 0) return dst;
    // An upward copy is right here: no source byte is overwritten before it has been read. In the
    // remaining case dst starts inside src, so the copy runs down from the last byte.
    if (d < s || d >= s + n) return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--) *--d = *--s;
    return dst;
}

void *memset(void *dst, int c, size_t n) {
    auto *d = static_cast<u8 *>(dst);
    // Single bytes up to a word boundary, so that the word stores below are aligned.
    while (n && (reinterpret_cast<uintptr_t>(d) & 3)) { *d++ = static_cast<u8>(c); n--; }
    // Only the low byte of c counts: 0x1ab gives 0xabababab.
    u32 w = static_cast<u8>(c) * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<u32 *>(d) = w;
    while (n--) *d++ = static_cast<u8>(c);
    return dst;
}

int memcmp(const void *a, const void *b, size_t n) {
    auto *p = static_cast<const u8 *>(a);
    auto *q = static_cast<const u8 *>(b);
    for (; n; n--, p++, q++)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

void *memchr(const void *s, int c, size_t n) {
    auto *p = static_cast<const u8 *>(s);
    for (; n; n--, p++)
        if (*p == static_cast<u8>(c)) return const_cast<u8 *>(p);
    return nullptr;
}

size_t strlen(const char *s) {
    const char *p = s;
    while (*p) p++;
    return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t max) {
    // The bound is tested before the byte, so s[max] is never read.
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

int strcmp(const char *a, const char *b) {
    for (;; a++, b++) {
        // Compared as unsigned bytes, so 0x80 sorts above 0x7f.
        auto x = static_cast<u8>(*a), y = static_cast<u8>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

int strncmp(const char *a, const char *b, size_t n) {
    for (; n; n--, a++, b++) {
        auto x = static_cast<u8>(*a), y = static_cast<u8>(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

char *strrchr(const char *s, int c) {
    const char *last = nullptr;
    for (;; s++) {
        // Tested before the end check, so c = 0 finds the terminator itself.
        if (*s == static_cast<char>(c)) last = s;
        if (!*s) return const_cast<char *>(last);
    }
}

char *strstr(const char *haystack, const char *needle) {
    size_t n = strlen(needle);
    if (!n) return const_cast<char *>(haystack);
    // strncmp stops at the haystack's terminator, so a needle longer than the remaining text reads
    // nothing beyond it.
    for (; *haystack; haystack++)
        if (*haystack == *needle && strncmp(haystack, needle, n) == 0) return const_cast<char *>(haystack);
    return nullptr;
}

}  // extern "C"

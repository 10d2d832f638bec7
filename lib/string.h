// The C library's memory and string routines, with their standard meaning. The ARM image
// has no C library: these are its only definitions (GCC also emits calls to memcpy and
// memset for structure copies and clears). The host build uses the system's library.
#pragma once

#include "lib/types.h"

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
}

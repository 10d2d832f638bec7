// Readers of numbers in 8-bit command-line text. None of them skips blanks; digits are read
// through char_class_table (0-9, A-F, a-f; a digit not below the base ends the number).
#pragma once

#include "lib/types.h"

#pragma GCC visibility push(hidden)

// Unsigned, modulo 2^64. base 0: "0x"/"0X" followed by a hexadecimal digit selects 16, a
// leading 0 selects 8, else 10; base 16 skips an optional "0x"/"0X"; any other base is used
// as given. *end (when end is not null) receives the first character not used.
u64 text_to_u64(const char *text, const char **end, u32 base);

// A leading "-" negates (to 32 bits) the number behind it; otherwise the low 32 bits.
s32 text_to_long(const char *text, const char **end, u32 base);

// Results of read_int_item.
enum : s32 {
    int_item_none = 0,   // no number
    int_item_last = 1,   // a number that ends the list
    int_item_comma = 2,  // a number followed by "," (consumed)
    int_item_range = 3,  // a number followed by "-" (not consumed)
};

// One item of a comma-separated list of integers and ranges; *position moves past what was
// read, *value (when value is not null) receives the number.
s32 read_int_item(const char **position, s32 *value);

// Fills list[1..n-1] with the integers of a list such as "1,3-5,9" and list[0] with their
// count; n = 0 only counts (list then needs one entry). Returns where reading stopped.
const char *read_int_list(const char *text, s32 n, s32 *list);

// A number (base 0) with an optional size suffix K, M, G, T, P or E (either case), each a
// power of 2^10 above the previous.
u64 parse_size_suffix(const char *text, const char **end);

#pragma GCC visibility pop

// Character classes of ISO-8859-1 bytes, shared by the command-line parsers and the number
// readers of the UEFI stub.
#pragma once

#include "lib/types.h"

#pragma GCC visibility push(hidden)

enum : u8 {
    cc_upper = 0x01,
    cc_lower = 0x02,
    cc_digit = 0x04,
    cc_control = 0x08,
    cc_punct = 0x10,
    cc_space = 0x20,
    cc_hex = 0x40,  // A-F and a-f only: a hexadecimal digit has cc_digit or cc_hex
    cc_hard_space = 0x80,
};

// Indexed by an unsigned 8-bit character; read-only.
extern const u8 char_class_table[256];

inline bool char_is_blank(char c) {
    return (char_class_table[static_cast<u8>(c)] & cc_space) != 0;
}

#pragma GCC visibility pop

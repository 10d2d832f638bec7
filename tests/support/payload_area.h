// Host stand-in for the image's payload symbols: payload_start and payload_end bound a
// writable area, so a test can place a stream at its start and payload_size_word in its
// last four bytes, as the image carries them.
#pragma once

#include <vector>

#include "lib/types.h"

namespace zalix_test {

constexpr u32 payload_area_size = 1u << 20;

// Puts stream at payload_start, size_word little-endian in the last four bytes before
// payload_end, and a filler pattern between them.
void place_payload(const std::vector<u8> &stream, u32 size_word);

}  // namespace zalix_test

/*
 * Reserves the 1 MiB that the payload symbols bound and refills all of it on each placement, so no
 * bytes of an earlier stream remain.
 */
#include "tests/support/payload_area.h"

#include <cstring>
#include <stdexcept>

#include "decompressor/unpack.h"

// Writable, unlike the image's read-only payload, so that each test can place its own.
__asm__(".pushsection .bss.zalix_payload,\"aw\",@nobits\n"
        ".balign 16\n"
        ".globl payload_start\n"
        "payload_start:\n"
        ".skip 1048576\n"
        ".globl payload_end\n"
        "payload_end:\n"
        ".popsection\n");

namespace zalix_test {

static_assert(payload_area_size == 1048576, "the .skip above");

void place_payload(const std::vector<u8> &stream, u32 size_word) {
    // The size word keeps its own four bytes: a stream of 1048572 bytes still fits, with no filler
    // left.
    if (stream.size() + 4 > payload_area_size) throw std::length_error("payload too large");
    u8 *area = const_cast<u8 *>(payload_start);
    std::memset(area, 0xA5, payload_area_size);
    std::memcpy(area, stream.data(), stream.size());
    // Low byte first whatever the host's order: 0x00012345 becomes 45 23 01 00.
    for (u32 i = 0; i < 4; i++) area[payload_area_size - 4 + i] = static_cast<u8>(size_word >> (8 * i));
}

}  // namespace zalix_test

// The unpack driver: decodes the image's payload in one call at the kernel address.
#pragma once

#include "lib/types.h"

extern "C" {
// Start of the payload stream and the end of payload_size_word (linker symbols).
extern const u8 payload_start[];
extern const u8 payload_end[];

using unpack_error_fn = void (*)(const char *text);

// Called once by the start-up road; returns only when the kernel lies unpacked at dest.
void run_unpacker(u32 dest, u32 arena_start_addr, u32 arena_end_addr);

// Decodes one .xz stream into out (at most out_size bytes): 0 on success, -1 after
// on_error has been handed the failure's message (only if on_error returns).
s32 unpack_xz_stream(const u8 *in, u32 in_size, u8 *out, u32 out_size, unpack_error_fn on_error);
}

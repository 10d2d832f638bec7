// The decompressor's bump arena over unpack_arena: 8-byte-aligned blocks, reused only
// once every block has been given back. The four words live in the bss and are reached
// through the global offset table on the ARM side.
#pragma once

#include "lib/types.h"

extern "C" {
extern u32 arena_start;
extern u32 arena_end;
extern u32 arena_cursor;
extern u32 arena_live_count;

void *arena_alloc(s32 size);
void arena_release(void *block);
}

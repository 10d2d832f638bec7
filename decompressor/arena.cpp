// The bump arena over unpack_arena. Blocks are 8-byte aligned and carry no header; memory
// is reused only once every block has been given back.
#include "decompressor/arena.h"

extern "C" {

u32 arena_start;
u32 arena_end;
u32 arena_cursor;
u32 arena_live_count;

void *arena_alloc(s32 size) {
    if (size < 0) return nullptr;
    const u32 base = arena_cursor ? arena_cursor : arena_start;
    const u32 p = (base + 7) & ~7u;
    const u32 next = p + static_cast<u32>(size);
    // A block whose rounding or end wraps past 2^32 would lie outside the arena. The
    // cursor is then parked at the arena's last address (arena_end, or 0xffffffff when
    // there is no upper limit), which fails every later request as an exhausted arena
    // does, until the live count drops to 0.
    if (p < base || next < p) {
        arena_cursor = arena_end ? arena_end : 0xFFFFFFFFu;
        return nullptr;
    }
    arena_cursor = next;
    if (arena_cursor > arena_end - 1) return nullptr;
    arena_live_count++;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(p));
}

void arena_release(void *) {
    if (--arena_live_count == 0) arena_cursor = arena_start;
}

}  // extern "C"

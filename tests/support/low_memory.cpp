/*
 * Backs the u32 addresses of the decompressor with anonymous mappings in low host memory, and aims
 * the global arena words at such a block while a host_arena lives.
 */
#include "tests/support/low_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "decompressor/arena.h"

namespace zalix_test {

low_memory::low_memory(size_t size) : size_(size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, flags, -1, 0);
    // The end must fit in a u32 as well as the start, so a block ending at exactly 0x100000000 is
    // refused.
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + size > 0xFFFFFFFFu) throw std::bad_alloc();
    bytes_ = static_cast<u8 *>(p);
}

low_memory::~low_memory() { munmap(bytes_, size_ ? size_ : 1); }

host_arena::host_arena(size_t size) : memory_(size) { install(); }

void host_arena::install() const {
    arena_start = start();
    arena_end = end();
    arena_cursor = 0;
    arena_live_count = 0;
}

host_arena::~host_arena() {
    arena_start = arena_end = arena_cursor = arena_live_count = 0;
}

}  // namespace zalix_test

// Memory below 4 GiB on the host, for whatever the decompressor addresses with u32: the
// arena (its words are u32) and run_unpacker's destination.
#pragma once

#include <cstddef>

#include "lib/types.h"

namespace zalix_test {

class low_memory {
public:
    explicit low_memory(size_t size);
    ~low_memory();
    low_memory(const low_memory &) = delete;
    low_memory &operator=(const low_memory &) = delete;

    u8 *data() const { return bytes_; }
    size_t size() const { return size_; }
    u32 address() const { return static_cast<u32>(reinterpret_cast<uintptr_t>(bytes_)); }

private:
    u8 *bytes_;
    size_t size_;
};

// Points the arena words at a fresh block of low memory (64 KB unless told otherwise) with
// nothing taken; clears the words again when it goes.
class host_arena {
public:
    explicit host_arena(size_t size = 0x10000);
    ~host_arena();
    host_arena(const host_arena &) = delete;
    host_arena &operator=(const host_arena &) = delete;

    // Points the arena words at the whole block again, nothing taken.
    void install() const;
    size_t size() const { return memory_.size(); }
    u32 start() const { return memory_.address(); }
    u32 end() const { return memory_.address() + static_cast<u32>(memory_.size()); }

private:
    low_memory memory_;
};

}  // namespace zalix_test

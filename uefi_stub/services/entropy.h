// The random seed handed to the kernel: bytes from the firmware's random-number protocol,
// the "RandomSeed" variable and an earlier stage's table, in one configuration table.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Configuration table under ZALIX_ENTROPY_TABLE_GUID, read by the kernel (and by a later
// stage, which merges it). Its pool block may be longer than 4 + seed_length.
struct entropy_table {
    u32 seed_length;  // seed bytes that follow
    u8 seed_bytes[];
};
static_assert(sizeof(entropy_table) == 4);
static_assert(offsetof(entropy_table, seed_length) == 0);
static_assert(offsetof(entropy_table, seed_bytes) == 4);

// Bytes asked of the random-number protocol.
inline constexpr u32 rng_seed_bytes = 32;
// An earlier table is merged only when it holds at most this many seed bytes.
inline constexpr u32 seed_merge_max = 512;

// Gathers the seed and installs it in place of an earlier table, which is then wiped and
// freed when its bytes were merged. EFI_SUCCESS once installed; else the status of the step
// that stopped it, after its warnings (none when there is no source at all).
EFI_STATUS install_entropy_table();

// Fills `buffer` with `length` bytes of the protocol's default algorithm. No message.
EFI_STATUS rng_fill(u32 length, u8 *buffer);

#pragma GCC visibility pop

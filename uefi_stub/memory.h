// Firmware memory helpers: a snapshot of the memory map with spare room (optionally installed
// as a configuration table for the kernel), whole pages below an address limit and their
// release, and the lookup of a configuration table. They write no messages: callers do.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Spare descriptors of room in a snapshot, for the map to grow between probe and fill.
inline constexpr u32 map_spare_descriptors = 32;

// One pool block: this header, then `buffer_size` bytes of descriptors, each `descriptor_size`
// bytes. Installed for the kernel under ZALIX_MEMORY_MAP_GUID, so the layout is fixed.
struct memory_map_snapshot {
  u32 map_size;            // bytes of descriptors last returned by GetMemoryMap
  u32 descriptor_size;
  u32 descriptor_version;
  u32 map_key;
  u32 buffer_size;         // capacity of the descriptor area
  u32 reserved;            // never written
  alignas(8) u8 descriptors[];
};
static_assert(sizeof(memory_map_snapshot) == 24);
static_assert(offsetof(memory_map_snapshot, map_size) == 0);
static_assert(offsetof(memory_map_snapshot, descriptor_size) == 4);
static_assert(offsetof(memory_map_snapshot, descriptor_version) == 8);
static_assert(offsetof(memory_map_snapshot, map_key) == 12);
static_assert(offsetof(memory_map_snapshot, buffer_size) == 16);
static_assert(offsetof(memory_map_snapshot, reserved) == 20);
static_assert(offsetof(memory_map_snapshot, descriptors) == 24);

// Descriptor `index` of a snapshot (no bounds check: index < map_size / descriptor_size).
inline EFI_MEMORY_DESCRIPTOR *snapshot_descriptor(memory_map_snapshot *m, u32 index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m->descriptors + index * m->descriptor_size);
}

// Takes the map into a new pool block (EfiACPIReclaimMemory and installed when `install`,
// EfiLoaderData otherwise). Writes *snapshot only on success; a failure leaves nothing
// allocated and nothing installed. A failed size probe gives EFI_LOAD_ERROR.
EFI_STATUS snapshot_memory_map(memory_map_snapshot **snapshot, bool install);

// Whole EfiLoaderData pages for `size` bytes, every byte at or below `max_address`. Writes
// *address only on success.
EFI_STATUS alloc_pages_under(u32 size, u32 *address, u32 max_address);

// Frees the pages holding `size` bytes at `address` (nothing for size 0).
void give_back_pages(u32 size, u32 address);

// VendorTable of the first configuration table with this GUID, or null.
void *lookup_config_table(EFI_GUID guid);

// Withdraws the configuration table under `guid` and frees its pool `block`. When the firmware
// refuses the withdrawal and the table still points at the block, the block stays allocated.
void withdraw_config_table(const EFI_GUID &guid, void *block);

#pragma GCC visibility pop

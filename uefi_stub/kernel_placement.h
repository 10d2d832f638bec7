// Where the decompressed kernel lives on the UEFI road: a 32 MiB reserve a little above a
// 2 MiB-aligned base taken from the first free region of the firmware's memory map, and the
// memory right above the image that the decompressor uses once boot services are gone.
#pragma once

#include "decompressor/image_header.h"
#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

inline constexpr u32 placement_alloc_bytes = 0x2200000;  // claimed, 8704 pages
inline constexpr u32 reserve_bytes = 0x2000000;          // kept, 8192 pages
// The reserve starts this far above the kernel base; also the largest distance above a
// 2 MiB boundary at which the base is rounded down rather than up.
inline constexpr u32 reserve_offset = 0x3000;
inline constexpr u32 kernel_load_offset = KERNEL_LOAD_OFFSET;
inline constexpr u32 kernel_base_align = 0x200000;
inline constexpr u32 section_map_bytes = SECTION_MAP_SIZE;

// Claims 34 MiB, keeps the 32 MiB reserve and gives the rest back. On success:
// *image_address = base + 0x8000 (the kernel address), *image_size = 0 (the image lives in
// the reserve), *reserve_address = base + 0x3000, *reserve_size = 32 MiB. On failure logs
// one ERROR line, returns claim_low_pages's status and writes nothing.
EFI_STATUS reserve_kernel_region(u32 *image_address, u32 *image_size, u32 *reserve_address,
                                 u32 *reserve_size);

// Claims size bytes (whole pages) with AllocatePages(AllocateAddress, EfiLoaderData) at the
// lowest align-aligned start (align a power of two, at least 4096) at or above min_address
// inside the first conventional, not hot-pluggable descriptor of the memory map that holds
// it, below 4 GiB. EFI_NOT_FOUND when none serves, EFI_LOAD_ERROR for a map whose
// descriptor size is below the descriptor record's, or snapshot_memory_map's status.
// Writes *address only on success.
EFI_STATUS claim_low_pages(u32 size, u32 align, u32 *address, u32 min_address);

// Moves an image into claimed memory: first at preferred_address, else through
// claim_low_pages. On success *image_address is the new address; the old copy is kept.
// The boot flow does not call it.
EFI_STATUS copy_image_elsewhere(u32 *image_address, u32 image_size, u32 alloc_size,
                                u32 preferred_address, u32 alignment, u32 min_address);

// What the image's information table says about the kernel it carries, read from the loaded
// image itself as a boot loader would.
struct image_needs {
    u32 kernel_size;      // payload_size_word: the unpacked kernel
    u32 kernel_bss_size;  // the kernel's bss directly above it
};

// Reads image_needs from the image at image_base (image_size bytes loaded). EFI_LOAD_ERROR
// when the header's table offset, the "KLSZ" record or the size word it names lie outside
// the image. Writes *needs only on success.
EFI_STATUS read_image_needs(const void *image_base, u32 image_size, image_needs *needs);

// The end of the decompressor's arena (bss, 4 KiB stack, then 64 KiB) above the running
// image. The ARM build takes it from the link map; host tests set host_room_end_offset,
// counted from the loaded image's base.
#ifdef ZALIX_TARGET_ARM
extern "C" char unpack_arena_end[];
inline u32 decompressor_room_end(const EFI_LOADED_IMAGE_PROTOCOL *) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(unpack_arena_end));
}
#else
extern u32 host_room_end_offset;
inline u32 decompressor_room_end(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(loaded_image->ImageBase)) +
           host_room_end_offset;
}
#endif

// Called by the entry right after reserve_kernel_region. Checks that the unpacked kernel and
// its bss fit the reserve from the kernel address and that neither they nor the section map
// 16 KiB below the kernel address touch the image, its bss, stack or arena; then claims as
// EfiLoaderData the pages from the end of the loaded image to the end of the arena that the
// reserve does not already hold. On success *room_address and *room_size name the claimed
// pages (size 0: nothing claimed), for give_back_pages when the boot fails later. On failure
// one ERROR line, nothing claimed, outputs untouched.
EFI_STATUS claim_decompressor_room(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                   u32 kernel_address, u32 reserve_address, u32 reserve_size,
                                   u32 *room_address, u32 *room_size);

#pragma GCC visibility pop

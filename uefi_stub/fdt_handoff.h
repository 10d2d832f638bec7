// The device tree handed to the kernel, the exit from boot services around it, and the
// call into the decompressor.
#pragma once

#include "uefi_stub/exit_boot.h"
#include "lib/types.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// The tree is built in a block of this size below 4 GiB and never moved.
inline constexpr u32 tree_buffer_bytes = 0x200000;

// Builds the tree, leaves boot services and enters the decompressor: never returns on
// success. Failures return EFI_LOAD_ERROR, or the runtime-map buffer's own status.
EFI_STATUS hand_off_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                              u32 image_address, const char *command_line);

// The firmware's device-tree configuration table when its header is valid, else null.
// Writes *size (its totalsize) only when it returns a tree.
const void *find_firmware_tree(u32 *size);

// The big-endian u32 at address.
u32 read_be32(const void *address);

// The exit callback: plans the runtime map and writes the final memory map into the
// placeholders of /chosen, in place.
EFI_STATUS finalize_map_into_tree(memory_map_snapshot *snapshot, exit_context *context);

#pragma GCC visibility pop

// The decompressor's entry for the UEFI road (assembly); never returns.
extern "C" [[noreturn]] void uefi_unpack_entry(u32 kernel_address, u32 tree, u32 tree_size);

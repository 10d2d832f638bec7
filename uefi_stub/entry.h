// The EFI application's entry point and the common flow of the UEFI road: from the
// firmware's call to the device-tree hand-off, which enters the decompressor and never
// comes back. Everything here returns only on failure.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// The PE entry point (the image header names it). Returns only on failure; the status
// goes back to the firmware.
extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

// The kernel command line (UTF-8, NUL-terminated, EfiLoaderData pool) from the load
// options, with its options applied. Writes *command_line only on success.
EFI_STATUS load_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line);

// Processor record, optional tables for the kernel, runtime-properties test, reserved
// list, then the hand-off. Returns only on failure.
EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            u32 image_address, char *command_line);

// Highest address for the initial RAM disk: within 512 MiB of the kernel address rounded
// down to 4 MiB, and never past 4 GiB (where the sum would wrap to a low address).
u32 initrd_hard_limit(u32 image_address);

// Empty reserved-memory list handed to the kernel as a configuration table.
struct reserved_list_head {
    u32 size;
    u32 count;
    u64 next;
};
static_assert(sizeof(reserved_list_head) == 16);
static_assert(offsetof(reserved_list_head, count) == 4);
static_assert(offsetof(reserved_list_head, next) == 8);

#pragma GCC visibility pop

// Loading every file that one load option names ("dtb=", "initrd=") into one block of pages.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Longest file name taken from the load options, in UTF-16 units with its NUL.
constexpr u32 path_units_max = 256;

// The device-path-from-text protocol, looked up on first use and kept for the whole run;
// NULL while no lookup has succeeded.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_proto;

// Loads every file named after each occurrence of `option_text` (`option_bytes` long, no
// NUL) in the image's raw load options, back to back, into whole EfiLoaderData pages: at or
// below `soft_limit` when that lies below `hard_limit` (and at or below `hard_limit` when the
// soft try answers EFI_OUT_OF_RESOURCES), else at or below `hard_limit`. A name that is a
// device-path text is opened on its own volume, any other on the image's. A name that is
// empty or nothing but separators (the volume's root) is never opened: it fails as a file
// that cannot be opened, with EFI_NOT_FOUND.
// EFI_SUCCESS: *block_address and *total_size describe the block, which the caller gives
// back with give_back_pages(total, block). EFI_NOT_READY: nothing named or only empty files;
// both outputs are 0. Any other status: outputs untouched, nothing left allocated.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option_text,
                             s32 option_bytes, u32 soft_limit, u32 hard_limit, u32 *block_address,
                             u32 *total_size);

#pragma GCC visibility pop

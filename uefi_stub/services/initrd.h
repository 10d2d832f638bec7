// The initial RAM disk: loaded through the firmware's load-file-2 device, else from the
// files named by "initrd=", and published to the kernel as a configuration table.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Configuration table under ZALIX_EFI_INITRD_MEDIA_GUID, read by the kernel.
struct initrd_range {
    u32 base;  // physical address of the first byte
    u32 size;  // length in bytes
};
static_assert(sizeof(initrd_range) == 8);
static_assert(offsetof(initrd_range, base) == 0);
static_assert(offsetof(initrd_range, size) == 4);

// The vendor media path on which firmware offers the RAM disk through EFI_LOAD_FILE2_PROTOCOL.
struct load_file2_device_path {
    u8 vendor_type;
    u8 vendor_subtype;
    u8 vendor_length[2];
    EFI_GUID vendor_guid;
    u8 end_type;
    u8 end_subtype;
    u8 end_length[2];
};
static_assert(sizeof(load_file2_device_path) == 24);
static_assert(offsetof(load_file2_device_path, vendor_guid) == 4);
static_assert(offsetof(load_file2_device_path, end_type) == 20);

extern const load_file2_device_path load_file2_vendor_path;

// Loads and publishes the RAM disk unless "noinitrd" was given. The load-file-2 device is
// placed at or below `hard_limit`; "initrd=" files (tried only when no such device exists
// and `loaded_image` is not NULL) go under `soft_limit`, else `hard_limit`. EFI_SUCCESS also
// when there is nothing to load. `table_out`, when not NULL, receives the installed table.
EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, u32 soft_limit, u32 hard_limit,
                        initrd_range **table_out);

#pragma GCC visibility pop

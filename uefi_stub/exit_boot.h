// Leaving the firmware's boot services and planning the runtime virtual map.
#pragma once

#include "lib/types.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Whether ExitBootServices has been called, also when it refused: from then on the firmware
// may have ended part of its boot services, and only its memory services may be used. The
// console is closed at that same moment.
inline bool exit_boot_services_called() { return console_closed != 0; }

// The first virtual address given to a runtime region.
inline constexpr u64 first_runtime_vaddr = 0x20000000;

// What the exit carries between the hand-off and its callback; lives on the hand-off's
// stack for the duration of the exit.
struct exit_context {
    memory_map_snapshot *snapshot;       // written by the callback at each attempt
    EFI_MEMORY_DESCRIPTOR *runtime_map;  // null when the virtual map is skipped
    u32 runtime_map_bytes;               // capacity of runtime_map
    u32 count;                           // descriptors copied into runtime_map
    u32 new_tree;                        // the tree handed to the kernel
    // Set when the final map held more runtime descriptors than runtime_map can take: the
    // runtime regions then keep their physical addresses and no virtual map is set.
    u8 virtual_map_dropped;
};

using exit_callback = EFI_STATUS (*)(memory_map_snapshot *snapshot, exit_context *context);

// EfiLoaderData pool of exactly the probed map size, for the runtime descriptors.
// Writes the outputs only on success; a probe that does not answer EFI_BUFFER_TOO_SMALL
// gives EFI_LOAD_ERROR. The descriptor size is the probe's: the copies use the final map's.
EFI_STATUS alloc_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, u32 *buffer_bytes,
                                    u32 *descriptor_size, u32 *descriptor_version);

// Gives every runtime descriptor its virtual address (in the descriptors themselves) and,
// unless skip_virtual_map is set, copies it into runtime_map. Returns EFI_LOAD_ERROR
// (nothing written) when descriptor_size is below the record's size; EFI_BUFFER_TOO_SMALL
// when the runtime descriptors do not fit runtime_map_bytes, after giving every one its
// physical address as virtual address with *count 0; else EFI_SUCCESS.
EFI_STATUS plan_runtime_mapping(EFI_MEMORY_DESCRIPTOR *descriptors, u32 map_size,
                                u32 descriptor_size, EFI_MEMORY_DESCRIPTOR *runtime_map,
                                u32 runtime_map_bytes, u32 *count);

// Optional PCI DMA stop, the final map installed for the kernel, the callback, then
// ExitBootServices with one retry when the map changed. 0: boot services are gone.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context *context,
                               exit_callback callback);

#pragma GCC visibility pop

// Leaving boot services: the final memory map installed for the kernel, the caller's
// callback over it, ExitBootServices with its one retry; and the runtime virtual map.
#include "uefi_stub/exit_boot.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/pci.h"

namespace {

inline bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d) {
    return (d->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

inline EFI_MEMORY_DESCRIPTOR *descriptor_at(EFI_MEMORY_DESCRIPTOR *first, u32 offset) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<u8 *>(first) + offset);
}

// Smallest multiple of align (a power of two) not below value.
inline u64 align_up(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

}  // namespace

EFI_STATUS alloc_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, u32 *buffer_bytes,
                                    u32 *descriptor_size, u32 *descriptor_version) {
    UINTN size = 0;
    UINTN map_key = 0;
    UINTN desc_size = 0;
    UINT32 desc_version = 0;
    if (boot_services()->GetMemoryMap(&size, nullptr, &map_key, &desc_size, &desc_version) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    void *block = nullptr;
    const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, size, &block);
    if (status != EFI_SUCCESS) return status;
    *buffer = static_cast<EFI_MEMORY_DESCRIPTOR *>(block);
    *buffer_bytes = size;
    *descriptor_size = desc_size;
    *descriptor_version = desc_version;
    return EFI_SUCCESS;
}

EFI_STATUS plan_runtime_mapping(EFI_MEMORY_DESCRIPTOR *descriptors, u32 map_size,
                                u32 descriptor_size, EFI_MEMORY_DESCRIPTOR *runtime_map,
                                u32 runtime_map_bytes, u32 *count) {
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;
    *count = 0;
    // The buffer was sized from the map as it was before the tree was built. Should the
    // final map hold more runtime descriptors than it takes, a partial virtual map would
    // leave the firmware with regions it was never told about: keep them all physical.
    bool fits = true;
    if (!skip_virtual_map) {
        u32 needed = 0;
        for (u32 off = 0; off < map_size; off += descriptor_size)
            if (is_runtime(descriptor_at(descriptors, off))) needed += descriptor_size;
        fits = needed <= runtime_map_bytes;
    }
    u64 next = first_runtime_vaddr;
    u8 *slot = reinterpret_cast<u8 *>(runtime_map);
    for (u32 off = 0; off < map_size; off += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, off);
        if (!is_runtime(d)) continue;
        d->VirtualStart = d->PhysicalStart;
        if (skip_virtual_map || !fits) continue;
        const u64 offset64 = d->PhysicalStart & 0xffff;
        const u64 size = d->NumberOfPages * EFI_PAGE_SIZE + offset64;
        if ((d->PhysicalStart & 0x1fffff) == 0 && size >= 0x200000)
            next = align_up(next, 0x200000);
        else
            next = align_up(next, 0x10000);
        d->VirtualStart = next + offset64;
        next += size;
        memcpy(slot, d, descriptor_size);
        slot += descriptor_size;
        ++*count;
    }
    return fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context *context,
                               exit_callback callback) {
    // Before the map: disconnecting drivers changes it.
    if (opt_pci_dma_off) quiesce_pci_dma();
    memory_map_snapshot *m = nullptr;
    EFI_STATUS status = snapshot_memory_map(&m, true);
    if (status != EFI_SUCCESS) return status;
    status = callback(m, context);
    if (status != EFI_SUCCESS) {
        withdraw_config_table(ZALIX_MEMORY_MAP_GUID, m);
        return status;
    }
    // From the first call on, the firmware may have ended part of its boot services, even
    // when it refuses: the console among them.
    console_closed = 1;
    status = boot_services()->ExitBootServices(image_handle, m->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed between the snapshot and the call: refresh it in the same block. The
    // header is written only from a successful refresh: a refused one (a map grown past the
    // block answers with the larger size) leaves the installed table describing the last
    // fill, inside its block.
    UINTN map_size = m->buffer_size;
    UINTN map_key = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    status = boot_services()->GetMemoryMap(&map_size,
                                           reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m->descriptors),
                                           &map_key, &descriptor_size, &descriptor_version);
    if (status != EFI_SUCCESS) return status;
    m->map_size = map_size;
    m->map_key = map_key;
    m->descriptor_size = descriptor_size;
    m->descriptor_version = descriptor_version;
    status = callback(m, context);
    if (status != EFI_SUCCESS) return status;
    return boot_services()->ExitBootServices(image_handle, m->map_key);
}

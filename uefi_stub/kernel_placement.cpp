// Kernel placement on the UEFI road and the decompressor's room above the image.
#include "uefi_stub/kernel_placement.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

#ifndef ZALIX_TARGET_ARM
u32 host_room_end_offset = 0;
#endif

namespace {

constexpr u64 four_gib = 0x100000000ull;
constexpr u64 page_mask = EFI_PAGE_SIZE - 1;

constexpr u64 pages_for(u64 bytes) {
    return (bytes + page_mask) >> EFI_PAGE_SHIFT;
}
constexpr u64 page_up(u64 address) {
    return (address + page_mask) & ~page_mask;
}

// Image header words read from the loaded image.
constexpr u32 header_magic_offset = 0x24;
constexpr u32 header_table_magic_offset = 0x34;
constexpr u32 header_table_offset = 0x38;
// load_size_record words: count, tag, size-word offset, kernel bss, load offset, arena.
constexpr u32 klsz_words = 6;

u32 load_word(const u8 *image, u32 offset) {
    u32 value;
    memcpy(&value, image + offset, sizeof value);
    return value;
}

// Whether a descriptor qualifies, and where in it: the lowest align-aligned start at or
// above min_address whose block of pages lies inside the descriptor and ends at or below
// 4 GiB.
bool candidate_start(const EFI_MEMORY_DESCRIPTOR &d, u64 pages, u64 align, u32 min_address,
                     u64 *start) {
    if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 ||
        d.NumberOfPages < pages)
        return false;
    u64 first = d.PhysicalStart > min_address ? d.PhysicalStart : min_address;
    if (first >= four_gib)
        return false;
    first = (first + align - 1) & ~(align - 1);
    const u64 end = first + (pages << EFI_PAGE_SHIFT);
    // The address handed back is 32 bits wide, so the whole block must be reachable through
    // it. The descriptor's end is compared as a page count so that a huge count cannot wrap.
    if (end > four_gib || pages_for(end - d.PhysicalStart) > d.NumberOfPages)
        return false;
    *start = first;
    return true;
}

}  // namespace

EFI_STATUS claim_low_pages(u32 size, u32 align, u32 *address, u32 min_address) {
    memory_map_snapshot *map;
    EFI_STATUS status = snapshot_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    EFI_BOOT_SERVICES *bs = boot_services();
    const u64 pages = pages_for(size);
    const u64 step = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;
    const u32 descriptor_size = map->descriptor_size;
    // A descriptor size below the record's breaks the firmware's contract: refuse the map
    // rather than read overlapping records (or divide by zero).
    status = descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ? EFI_LOAD_ERROR : EFI_NOT_FOUND;
    if (status == EFI_NOT_FOUND) {
        const u32 map_bytes = map->map_size < map->buffer_size ? map->map_size : map->buffer_size;
        for (u32 i = 0; i < map_bytes / descriptor_size; ++i) {
            const EFI_MEMORY_DESCRIPTOR &d = *snapshot_descriptor(map, i);
            u64 start;
            if (!candidate_start(d, pages, step, min_address, &start))
                continue;
            EFI_PHYSICAL_ADDRESS where = start;
            if (bs->AllocatePages(AllocateAddress, EfiLoaderData, static_cast<UINTN>(pages),
                                  &where) == EFI_SUCCESS) {
                *address = static_cast<u32>(start);
                status = EFI_SUCCESS;
                break;
            }
        }
    }
    bs->FreePool(map);
    return status;
}

EFI_STATUS reserve_kernel_region(u32 *image_address, u32 *image_size, u32 *reserve_address,
                                 u32 *reserve_size) {
    u32 claimed;
    const EFI_STATUS status = claim_low_pages(placement_alloc_bytes, EFI_PAGE_SIZE, &claimed, 0);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // claim_low_pages keeps the claim at or below 4 GiB, so base and reserve do not wrap.
    const u32 offset = claimed & (kernel_base_align - 1);
    u32 base;
    if (offset <= reserve_offset) {
        base = claimed - offset;
    } else {
        base = ((claimed - 1) | (kernel_base_align - 1)) + 1;
        stub_log(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                 static_cast<unsigned long>(claimed), static_cast<unsigned long>(base));
    }
    const u32 reserve = base + reserve_offset;

    EFI_BOOT_SERVICES *bs = boot_services();
    if (reserve > claimed)
        bs->FreePages(claimed, (reserve - claimed) / EFI_PAGE_SIZE);
    // The claim may end at exactly 4 GiB: its end is only held in 64 bits.
    const u64 claim_end = u64(claimed) + placement_alloc_bytes;
    const u64 reserve_end = u64(reserve) + reserve_bytes;
    bs->FreePages(reserve_end, static_cast<UINTN>((claim_end - reserve_end) >> EFI_PAGE_SHIFT));

    const u32 kernel = base + kernel_load_offset;
    stub_log(LOG_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n",
             static_cast<unsigned long>(kernel), static_cast<unsigned long>(reserve));
    *image_address = kernel;
    *image_size = 0;
    *reserve_address = reserve;
    *reserve_size = reserve_bytes;
    return EFI_SUCCESS;
}

EFI_STATUS copy_image_elsewhere(u32 *image_address, u32 image_size, u32 alloc_size,
                                u32 preferred_address, u32 alignment, u32 min_address) {
    if (image_address == nullptr || image_size == 0 || alloc_size < image_size)
        return EFI_INVALID_PARAMETER;

    const u64 pages = pages_for(alloc_size);
    u32 new_address = preferred_address;
    EFI_STATUS status = EFI_NOT_FOUND;
    // A preferred block that would cross 4 GiB cannot be reached through a 32-bit address.
    if (preferred_address + (pages << EFI_PAGE_SHIFT) <= four_gib) {
        EFI_PHYSICAL_ADDRESS where = preferred_address;
        status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                static_cast<UINTN>(pages), &where);
    }
    if (status != EFI_SUCCESS) {
        status = claim_low_pages(alloc_size, alignment, &new_address, min_address);
        if (status != EFI_SUCCESS) {
            stub_log(LOG_ERROR "Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    memcpy(reinterpret_cast<void *>(new_address), reinterpret_cast<const void *>(*image_address),
           image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}

EFI_STATUS read_image_needs(const void *image_base, u32 image_size, image_needs *needs) {
    const u8 *image = static_cast<const u8 *>(image_base);
    if (image_size < header_table_offset + 4 ||
        load_word(image, header_magic_offset) != IMAGE_MAGIC ||
        load_word(image, header_table_magic_offset) != IMAGE_TABLE_MAGIC)
        return EFI_LOAD_ERROR;

    // Walk the tagged records up to the zero count word; a record is at least count and tag.
    u64 at = load_word(image, header_table_offset);
    for (;;) {
        if (at + 4 > image_size)
            return EFI_LOAD_ERROR;
        const u32 count = load_word(image, static_cast<u32>(at));
        if (count < 2 || at + u64(count) * 4 > image_size)
            return EFI_LOAD_ERROR;
        if (load_word(image, static_cast<u32>(at) + 4) == KLSZ_TAG && count >= klsz_words)
            break;
        at += u64(count) * 4;
    }
    const u32 record = static_cast<u32>(at);
    const u32 size_word = load_word(image, record + 8);
    if (u64(size_word) + 4 > image_size)
        return EFI_LOAD_ERROR;

    needs->kernel_size = load_word(image, size_word);
    needs->kernel_bss_size = load_word(image, record + 12);
    return EFI_SUCCESS;
}

EFI_STATUS claim_decompressor_room(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                   u32 kernel_address, u32 reserve_address, u32 reserve_size,
                                   u32 *room_address, u32 *room_size) {
    const u32 image = static_cast<u32>(reinterpret_cast<uintptr_t>(loaded_image->ImageBase));
    const u64 loaded_size = loaded_image->ImageSize;
    image_needs needs;
    if (loaded_size > four_gib - image ||
        read_image_needs(loaded_image->ImageBase, static_cast<u32>(loaded_size), &needs) !=
            EFI_SUCCESS) {
        stub_log(LOG_ERROR "The image carries no valid KLSZ record\n");
        return EFI_LOAD_ERROR;
    }

    const u64 reserve_end = u64(reserve_address) + reserve_size;
    const u64 kernel_end = u64(kernel_address) + needs.kernel_size + needs.kernel_bss_size;
    const u64 map_start =
        kernel_address >= section_map_bytes
            ? (u64(kernel_address) - section_map_bytes) & ~u64(section_map_bytes - 1)
            : 0;
    if (kernel_end > reserve_end || map_start < reserve_address) {
        stub_log(LOG_ERROR
                 "Kernel of 0x%lx bytes with 0x%lx bytes of bss does not fit the kernel reserve\n",
                 static_cast<unsigned long>(needs.kernel_size),
                 static_cast<unsigned long>(needs.kernel_bss_size));
        return EFI_LOAD_ERROR;
    }

    // What the decompressor writes after boot services, [map_start, kernel_end), must keep
    // clear of what it runs from, [image, room end).
    const u64 room_end = decompressor_room_end(loaded_image);
    if (map_start < room_end && image < kernel_end) {
        stub_log(LOG_ERROR "The kernel reserve overlaps the decompressor's memory\n");
        return EFI_LOAD_ERROR;
    }

    // Pages from the end of the loaded image to the end of the arena; those inside the
    // reserve are already held.
    u64 low = page_up(image + loaded_size);
    u64 high = page_up(room_end);
    if (low < reserve_address && high > reserve_end) {
        stub_log(LOG_ERROR "The kernel reserve overlaps the decompressor's memory\n");
        return EFI_LOAD_ERROR;
    }
    if (low >= reserve_address && low < reserve_end)
        low = reserve_end;
    if (high > reserve_address && high <= reserve_end)
        high = reserve_address > low ? reserve_address : low;
    if (high <= low) {
        *room_address = static_cast<u32>(low);
        *room_size = 0;
        return EFI_SUCCESS;
    }

    EFI_PHYSICAL_ADDRESS where = low;
    const EFI_STATUS status = boot_services()->AllocatePages(
        AllocateAddress, EfiLoaderData, static_cast<UINTN>((high - low) >> EFI_PAGE_SHIFT), &where);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR
                 "Unable to claim 0x%lx bytes at 0x%lx above the image for the decompressor\n",
                 static_cast<unsigned long>(high - low), static_cast<unsigned long>(low));
        return status;
    }
    *room_address = static_cast<u32>(low);
    *room_size = static_cast<u32>(high - low);
    return EFI_SUCCESS;
}

// The initial RAM disk: the firmware's load-file-2 device first, the "initrd=" files when
// there is no such device, then the range table for the kernel.
#include "uefi_stub/services/initrd.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/measure.h"
#include "uefi_stub/services/option_files.h"

const load_file2_device_path load_file2_vendor_path = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP,
    {sizeof(VENDOR_DEVICE_PATH), 0},
    ZALIX_EFI_INITRD_MEDIA_GUID,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
    {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0},
};

namespace {

// The highest byte count whose page multiple still fits 32 bits.
constexpr u32 initrd_bytes_max = 0xfffff000;

EFI_STATUS report_failure(EFI_STATUS status) {
    stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

// EFI_NOT_FOUND means no device: the caller falls back without a message.
EFI_STATUS unless_absent(EFI_STATUS status) {
    return status == EFI_NOT_FOUND ? status : report_failure(status);
}

// The device road: EFI_SUCCESS with *base, *size and *pages_bytes (what the pages cover).
// EFI_NOT_FOUND from the lookup or the page allocation comes back unreported, for the
// fallback; every other failure is reported here.
EFI_STATUS load_from_device(u32 hard_limit, u32 *base, u32 *size, u32 *pages_bytes) {
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        const_cast<load_file2_device_path *>(&load_file2_vendor_path));
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status == EFI_SUCCESS)
        status = handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                 reinterpret_cast<void **>(&load_file));
    if (status != EFI_SUCCESS)
        return unless_absent(status);

    UINTN probe = 0;
    status = load_file->LoadFile(load_file, path, false, &probe, nullptr);
    // A size whose page multiple passes 32 bits cannot be placed below any limit.
    if (status != EFI_BUFFER_TOO_SMALL || probe > initrd_bytes_max)
        return report_failure(EFI_LOAD_ERROR);
    u32 pages_base = 0;
    status = alloc_pages_under(probe, &pages_base, hard_limit);
    if (status != EFI_SUCCESS)
        return unless_absent(status);

    // The pages go back by the size they were taken with, whatever LoadFile left in it.
    UINTN loaded = probe;
    status = load_file->LoadFile(load_file, path, false, &loaded,
                                 reinterpret_cast<void *>(pages_base));
    // More bytes than the pages hold would be measured and handed on past their end.
    if (status != EFI_SUCCESS || loaded > probe) {
        give_back_pages(probe, pages_base);
        return report_failure(EFI_LOAD_ERROR);
    }
    stub_log("\0016Loaded initrd from ZALIX_EFI_INITRD_MEDIA_GUID device path\n");
    // A failed measurement leaves the RAM disk as it is (the warning was written there).
    if (loaded != 0 && extend_pcr_with_event(pages_base, loaded, measured_initrd) == EFI_SUCCESS)
        stub_log("\0016Measured initrd data into PCR 9\n");
    *base = pages_base;
    *size = loaded;
    *pages_bytes = probe;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, u32 soft_limit, u32 hard_limit,
                        initrd_range **table_out) {
    if (opt_noinitrd)
        return EFI_SUCCESS;

    u32 base = 0;
    u32 size = 0;
    u32 pages_bytes = 0;
    EFI_STATUS status = load_from_device(hard_limit, &base, &size, &pages_bytes);
    if (status != EFI_SUCCESS) {
        if (status != EFI_NOT_FOUND)
            return status;
        if (!loaded_image)
            return EFI_SUCCESS;
        // Files named on the command line: neither measured nor verified.
        status = load_option_files(loaded_image, u"initrd=", 14, soft_limit, hard_limit, &base,
                                   &size);
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return report_failure(status);
        stub_log("\0016Loaded initrd from command line option\n");
        pages_bytes = size;
    }

    EFI_BOOT_SERVICES *bs = boot_services();
    initrd_range *range = nullptr;
    status = bs->AllocatePool(EfiLoaderData, sizeof(initrd_range), reinterpret_cast<void **>(&range));
    if (status != EFI_SUCCESS) {
        give_back_pages(pages_bytes, base);
        return report_failure(status);
    }
    range->base = base;
    range->size = size;
    status = bs->InstallConfigurationTable(&ZALIX_EFI_INITRD_MEDIA_GUID, range);
    if (status != EFI_SUCCESS) {
        bs->FreePool(range);
        give_back_pages(pages_bytes, base);
        return report_failure(status);
    }
    if (table_out)
        *table_out = range;
    return EFI_SUCCESS;
}

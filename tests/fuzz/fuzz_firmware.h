// The minimal firmware of the stub's fuzz targets: pool blocks of exactly the asked size from
// the host heap (so AddressSanitizer catches a read or write past one), counted so that a
// target can check that every block it did not keep was freed, with an injectable failure;
// and a console. A target sets further members (LocateProtocol, InstallConfigurationTable,
// OutputString) on `boot_services` and `con_out` before its first call.
#pragma once

#include <cstdlib>

#include "uefi_stub/firmware.h"

namespace fuzz {

inline int live_pool_blocks = 0;
inline bool fail_allocations = false;

inline EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
    if (fail_allocations) return EFI_OUT_OF_RESOURCES;
    *buffer = malloc(size ? size : 1);
    if (!*buffer) abort();
    ++live_pool_blocks;
    return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI free_pool(VOID *buffer) {
    free(buffer);
    --live_pool_blocks;
    return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI output_nothing(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
    return EFI_SUCCESS;
}

struct firmware {
    EFI_SYSTEM_TABLE system_table{};
    EFI_BOOT_SERVICES boot_services{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};

    firmware() {
        boot_services.AllocatePool = allocate_pool;
        boot_services.FreePool = free_pool;
        con_out.OutputString = output_nothing;
        system_table.BootServices = &boot_services;
        system_table.ConOut = &con_out;
        firmware_system_table = &system_table;
    }
};

inline void check(bool ok) {
    if (!ok) abort();
}

}  // namespace fuzz

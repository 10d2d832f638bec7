// Image protections through EFI_MEMORY_ATTRIBUTE_PROTOCOL. The firmware's report over the
// whole region decides which half changes: a region it already keeps non-executable has its
// code opened for execution, an executable one has its data closed.
#include "uefi_stub/services/memory_attributes.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"

void apply_image_protections(u32 base, u32 size, u32 code_size) {
    // A code part larger than the region leaves no data part to describe: its length would
    // wrap, so nothing is asked of the firmware.
    if (code_size > size) return;

    void *interface = nullptr;
    if (locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return;
    auto *protocol = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL *>(interface);

    UINT64 attributes = 0;
    EFI_STATUS status = protocol->GetMemoryAttributes(protocol, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_WARNING "Failed to retrieve memory attributes for image region: 0x%lx\n",
                 status);
        return;
    }
    if (protocol->SetMemoryAttributes(protocol, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        stub_log(LOG_WARNING "Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        if (protocol->ClearMemoryAttributes(protocol, base, code_size, EFI_MEMORY_XP) !=
            EFI_SUCCESS)
            stub_log(LOG_WARNING "Failed to remap code region executable\n");
    } else if (protocol->SetMemoryAttributes(protocol, u64(base) + code_size, size - code_size,
                                             EFI_MEMORY_XP) != EFI_SUCCESS) {
        stub_log(LOG_WARNING "Failed to remap data region non-executable\n");
    }
}

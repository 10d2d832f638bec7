// The system table pointer (a stub global, kept in .data: the decompressor owns the bss) and
// the protocol lookups.
#include "uefi_stub/firmware.h"

EFI_SYSTEM_TABLE *firmware_system_table = nullptr;

namespace {

// The firmware's answer, unless it succeeded without an interface: then `absent`.
EFI_STATUS with_interface(EFI_STATUS status, void *found, EFI_STATUS absent, void **interface) {
    if (status == EFI_SUCCESS && !found) return absent;
    *interface = found;
    return status;
}

}  // namespace

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
    void *found = nullptr;
    const EFI_STATUS status = boot_services()->HandleProtocol(handle, protocol, &found);
    return with_interface(status, found, EFI_UNSUPPORTED, interface);
}

EFI_STATUS locate_protocol(const EFI_GUID *protocol, void **interface) {
    void *found = nullptr;
    const EFI_STATUS status = boot_services()->LocateProtocol(protocol, nullptr, &found);
    return with_interface(status, found, EFI_NOT_FOUND, interface);
}

bool handle_has_marker(EFI_HANDLE handle, const EFI_GUID *marker) {
    void *ignored = nullptr;
    return boot_services()->HandleProtocol(handle, marker, &ignored) == EFI_SUCCESS;
}

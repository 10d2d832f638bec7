// PCI DMA quiescing before the exit from boot services: drivers of devices behind bridges
// are stopped, then bridges stop forwarding their devices' bus-master cycles. Devices on bus
// 0 and VGA-compatible displays keep their drivers (the console may live there).
#include "uefi_stub/services/pci.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"

namespace {

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
    void *interface = nullptr;
    if (handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, u32 offset, u16 *value) {
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

}  // namespace

void quiesce_pci_dma() {
    UINTN size = 0;
    EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                                                      nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_log(LOG_ERROR "Failed to locate PCI I/O handles'\n");
        return;
    }

    const UINTN allocated = size;
    void *block = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, allocated, &block) != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    auto *handles = static_cast<EFI_HANDLE *>(block);
    status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                                           handles);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Failed to locate PCI I/O handles'\n");
        boot_services()->FreePool(block);
        return;
    }
    // Never more handles than the buffer holds, whatever size comes back.
    const u32 count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);

    for (u32 i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (!pci) continue;
        UINTN segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        u16 class_code;
        if (!read_config16(pci, pci_class_offset, &class_code) || class_code == pci_class_vga)
            continue;
        boot_services()->DisconnectController(handles[i], nullptr, nullptr);
    }

    // Bridges anywhere, bus 0 included; this also reaches the devices disconnected above.
    for (u32 i = 0; i < count; ++i) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (!pci) continue;
        u16 class_code, command;
        if (!read_config16(pci, pci_class_offset, &class_code) || class_code != pci_class_bridge)
            continue;
        if (!read_config16(pci, pci_command_offset, &command) ||
            !(command & pci_command_bus_master))
            continue;
        command &= u16(~pci_command_bus_master);
        if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) !=
            EFI_SUCCESS)
            stub_log(LOG_ERROR "Failed to disable PCI busmastering\n");
    }

    boot_services()->FreePool(block);
}

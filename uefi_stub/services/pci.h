// Stopping PCI devices from doing DMA before the kernel takes over memory.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Configuration-space fields used here (each read and written as one 16-bit access).
inline constexpr u32 pci_command_offset = 0x04;
inline constexpr u16 pci_command_bus_master = 0x4;
inline constexpr u32 pci_class_offset = 0x0a;  // sub-class (low byte), base class (high byte)
inline constexpr u16 pci_class_vga = 0x0300;
inline constexpr u16 pci_class_bridge = 0x0604;

// Disconnects the drivers of every PCI device off bus 0 that is not a VGA-compatible
// display, then clears Bus Master Enable on every PCI-to-PCI bridge. Failures are reported
// on the console; the caller learns nothing.
void quiesce_pci_dma();

#pragma GCC visibility pop

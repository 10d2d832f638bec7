// The firmware's system table, through which every firmware call of the stub goes, and the
// protocol lookups that every caller shares.
#pragma once

#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Stored by the entry before anything else and never cleared.
extern EFI_SYSTEM_TABLE *firmware_system_table;

inline EFI_BOOT_SERVICES *boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return firmware_system_table->RuntimeServices; }

// Protocol lookups. A lookup that succeeds without an interface gives nothing to call
// through, so it counts as the protocol being absent: handle_protocol then answers
// EFI_UNSUPPORTED (a handle without the protocol) and locate_protocol EFI_NOT_FOUND (no
// instance anywhere), and *interface is left as it was. Otherwise the firmware's status
// comes back and *interface holds what the firmware left there.
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
EFI_STATUS locate_protocol(const EFI_GUID *protocol, void **interface);

// Whether the handle carries a marker protocol: a GUID installed without an interface (the
// console-out device mark), so only the firmware's status tells.
bool handle_has_marker(EFI_HANDLE handle, const EFI_GUID *marker);

#pragma GCC visibility pop

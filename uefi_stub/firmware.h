// The firmware's system table, through which every firmware call of the stub goes.
#pragma once

#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Stored by the entry before anything else and never cleared.
extern EFI_SYSTEM_TABLE *firmware_system_table;

inline EFI_BOOT_SERVICES *boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return firmware_system_table->RuntimeServices; }

#pragma GCC visibility pop

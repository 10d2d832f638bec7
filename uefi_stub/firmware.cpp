// The system table pointer: a stub global, kept in .data (the decompressor owns the bss).
#include "uefi_stub/firmware.h"

EFI_SYSTEM_TABLE *firmware_system_table = nullptr;

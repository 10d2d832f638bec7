// The stub's own options on the kernel command line, the tokenizer that cuts a line into
// arguments, and the option flags that steer the rest of the stub.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Option flags, 0 or 1, 0 at load; set while the options are applied during the entry.
extern u8 opt_noinitrd;      // "noinitrd"
extern u8 skip_virtual_map;  // efi item "novamap" (also set by the runtime-properties test)
extern u8 opt_pci_dma_off;   // efi items "disable_early_pci_dma" / "no_disable_early_pci_dma"
extern u8 opt_spare;         // cleared by every "efi" option with a value

// The most bytes of a command line that are parsed.
inline constexpr u32 option_copy_max = 1023;

// Applies the recognised options of line (NUL-terminated, or null; its first 1023 bytes) to
// the flags, log_threshold and the display request ("video=efifb:..."), on a pool copy: the
// line itself is not changed. "--" ends the stub's part of the line. EFI_SUCCESS, or the
// status of a failed AllocatePool with nothing changed. Writes no message.
EFI_STATUS apply_command_line_options(const char *line);

// Cuts the argument at p (not a blank, not NUL, in a writable buffer) in place: *name
// receives its name, *value its value or null without "=". Quotes that open the argument or
// its value, and a matching one that ends it, are removed; blanks inside quotes do not end
// it. Returns the start of the next argument (possibly the terminating NUL).
char *split_argument(char *p, char **name, char **value);

// The first position at or after p that is not a blank.
char *skip_blanks(char *p);
const char *skip_blanks(const char *p);

// 1 when the comma-separated list holds an element equal to item (case-sensitive), else 0.
s32 list_has_item(const char *list, const char *item);

// 1 when opt_spare is 0, 0 when it is 1.
s32 spare_efi_flag_unset();

#pragma GCC visibility pop

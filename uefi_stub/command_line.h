// The kernel command line from the loaded image's load options (UTF-16, not necessarily
// NUL-terminated) as 8-bit UTF-8 text.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// The UTF-8 length at which the command line is cut (at the last blank outside quotes).
inline constexpr u32 command_line_max = 1024;

// The raw load options as every reader of them takes them: the UTF-16 text and its size in
// bytes. Without a text there are no options, whatever LoadOptionsSize says: bytes is 0.
struct raw_load_options {
    const CHAR16 *text;
    u32 bytes;
};
raw_load_options load_options_of(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// A NUL-terminated line of at most command_line_max - 1 bytes in a new EfiLoaderData pool
// block that belongs to the caller; it ends at the first NUL or line feed unit. *size
// receives the block's size (length + 1) only on success. NULL when the pool block cannot
// be had (no message here). Only whole units of LoadOptionsSize are read.
char *command_line_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, s32 *size);

// The point at which the raw load options could be replaced before the option files are
// searched for; both stay as they are.
void load_options_hook(VOID **load_options, UINT32 *load_options_size);

#pragma GCC visibility pop

// Protecting an image region through the firmware's memory attribute protocol: its code
// read-only and executable, its data not executable. Nothing in the boot flow calls it.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// The region is [base, base + size); its first `code_size` bytes are code. Failures end in at
// most one warning; nothing is undone.
void apply_image_protections(u32 base, u32 size, u32 code_size);

#pragma GCC visibility pop

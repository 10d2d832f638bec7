// The RAM-start check: corrects the start-up road's guess of where RAM starts from the
// device tree that the boot loader passed. It runs before the global offset table is fixed
// up, so it and everything it calls reach no global variable.
#pragma once

#include "lib/types.h"

extern "C" {
// The RAM start to use: guess when the tree confirms it or says nothing usable, else the
// lowest usable memory base rounded up to 2 MB. Never fails.
u32 dt_ram_start(u32 guess, const void *tree);

// The root node's cell count called name; 1 when the root or the property is missing or
// the property is shorter than one cell.
u32 dt_root_cells(const void *tree, const char *name);

// A value of count big-endian cells: two cells make a 64-bit value, any other count
// takes the first cell alone.
u64 dt_read_cells_value(const void *cells, u32 count);
}

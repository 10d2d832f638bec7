// Reads the boot loader's device tree through libfdt only. Cells are read through
// fdt32_ld: property values are only 4-byte aligned, and the ARM build runs with the MMU
// off, where wider or unaligned loads fault.
#include "decompressor/ram_start.h"

#include <libfdt.h>

#ifdef ZALIX_TARGET_ARM
#include "lib/string.h"
#else
#include <string.h>
#endif

namespace {

constexpr u32 no_base = 0xffffffff;
// The highest base that still has a 2 MB boundary at or above it within 32 bits.
constexpr u32 highest_roundable_base = 0xffe00000;

u32 cell_at(const void *cells, u32 index) {
  return fdt32_ld(static_cast<const fdt32_t *>(cells) + index);
}

// The tree's magic, read a byte at a time: a tag list or a stray pointer need not be
// aligned like a tree.
bool has_tree_magic(const void *tree) {
  const u8 *b = static_cast<const u8 *>(tree);
  return b[0] == 0xd0 && b[1] == 0x0d && b[2] == 0xfe && b[3] == 0xed;
}

// "device_type" is "memory": the comparison stays inside the property, since its value
// need not hold a NUL within its length.
bool is_memory_node(const void *tree, int node) {
  int len = 0;
  const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &len));
  return type != nullptr && len >= static_cast<int>(sizeof "memory") && strcmp(type, "memory") == 0;
}

}  // namespace

extern "C" {

u32 dt_root_cells(const void *tree, const char *name) {
  int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int len = 0;
  const void *prop = fdt_getprop(tree, root, name, &len);
  if (prop == nullptr || len <= 3) return 1;
  return cell_at(prop, 0);
}

u64 dt_read_cells_value(const void *cells, u32 count) {
  if (count == 2) return (static_cast<u64>(cell_at(cells, 0)) << 32) | cell_at(cells, 1);
  return cell_at(cells, 0);
}

u32 dt_ram_start(u32 guess, const void *tree) {
  if (tree == nullptr || !has_tree_magic(tree)) return guess;

  const u32 ac = dt_root_cells(tree, "#address-cells");
  const u32 sc = dt_root_cells(tree, "#size-cells");
  if (ac < 1 || ac > 2 || sc < 1 || sc > 2) return guess;
  const u32 entry_cells = ac + sc;

  bool have_range = false;
  u32 ubase = 0;
  u64 uend = 0;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen >= 0) {
    int len = 0;
    const void *range = fdt_getprop(tree, chosen, "zalix,usable-memory-range", &len);
    if (range != nullptr && len >= static_cast<int>(entry_cells * 4)) {
      const u64 size = dt_read_cells_value(static_cast<const fdt32_t *>(range) + ac, sc);
      if (size == 0) return guess;
      if (ac == 2 && cell_at(range, 0) != 0) return guess;
      ubase = cell_at(range, ac - 1);
      uend = ubase + size;
      have_range = true;
    }
  }

  u32 best = no_base;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;

    int len = 0;
    const void *regions = fdt_getprop(tree, node, "zalix,usable-memory", &len);
    if (regions == nullptr) regions = fdt_getprop(tree, node, "reg", &len);
    if (regions == nullptr) continue;
    const u32 cells = static_cast<u32>(len) / 4;

    for (u32 at = 0; at + entry_cells <= cells; at += entry_cells) {
      const fdt32_t *entry = static_cast<const fdt32_t *>(regions) + at;
      const u64 size = dt_read_cells_value(entry + ac, sc);
      if (size == 0) continue;
      // Only 32-bit addresses count: a region at or above 4 GB is not RAM the road can use.
      if (ac == 2 && cell_at(entry, 0) != 0) continue;
      u32 base = cell_at(entry, ac - 1);
      u64 end = base + size;
      if (!have_range) {
        if (base <= guess && guess < end) return guess;
      } else {
        if (base < ubase) base = ubase;
        if (end > uend) end = uend;
        if (base >= end) continue;
      }
      if (base <= best) best = base;
    }
  }

  // No 2 MB boundary lies at or above such a base within 32 bits; rounding would wrap to 0.
  if (best == no_base || best > highest_roundable_base) return guess;
  return ((best - 1) | 0x1fffff) + 1;
}

}  // extern "C"

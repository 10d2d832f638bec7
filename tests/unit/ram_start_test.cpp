// The RAM-start check over small device trees built with libfdt's sequential-write API.
#include "decompressor/ram_start.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<u8>;

// Device trees store numbers as big-endian 32-bit cells, so the bytes are pushed by hand, high
// byte first, and the result doesn't depend on the host: cells({0x80100000}) gives 80 10 00 00. A
// 64-bit value is written as two cells, high one first, so {1, 0} is 4 GB.
bytes cells(std::initializer_list<u32> values) {
  bytes out;
  for (u32 v : values) {
    out.push_back(static_cast<u8>(v >> 24));
    out.push_back(static_cast<u8>(v >> 16));
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
  }
  return out;
}

// Makes property lengths that are not a multiple of four: two cells and a tail of two bytes give a
// reg of 10 bytes. b is a copy, so the argument keeps its value.
bytes with_bytes(bytes b, std::initializer_list<u8> tail) {
  b.insert(b.end(), tail);
  return b;
}

// The NUL is part of the property value, which makes it 7 bytes long. It has to be defined above
// node_shape's users in this file, because the tables below copy it while globals are initialized
// in order of definition.
const bytes memory_type{'m', 'e', 'm', 'o', 'r', 'y', 0};

// A field without a value leaves the property out of the tree, which is a different case from a
// property of length 0. An initializer of {} also means left out. device_type defaults to a proper
// memory node.
struct node_shape {
  std::optional<bytes> device_type = memory_type;
  std::optional<bytes> reg;
  std::optional<bytes> usable;
};

// Absent cell counts are left out of the root node, so the code under test has to fall back to its
// defaults. A usable_range also brings the chosen node into being; without one the tree has no
// such node.
struct tree_shape {
  std::optional<bytes> address_cells;
  std::optional<bytes> size_cells;
  std::optional<bytes> usable_range;
  std::vector<node_shape> nodes;
};

// A void helper because ASSERT_EQ returns from the function it is in. A failure here is recorded
// against the test and build_tree still goes on with its next call.
void add_prop(void *fdt, const char *name, const std::optional<bytes> &value) {
  if (!value) return;
  ASSERT_EQ(fdt_property(fdt, name, value->data(), static_cast<int>(value->size())), 0) << name;
}

// The buffer starts zeroed, so padding after a property value is 0.
std::vector<u8> build_tree(const tree_shape &shape) {
  // The whole tree has to fit in these 8192 bytes; a case that outgrows them fails in the libfdt
  // calls below, which report the lack of space.
  std::vector<u8> buf(8192);
  void *fdt = buf.data();
  EXPECT_EQ(fdt_create(fdt, static_cast<int>(buf.size())), 0);
  // The sequential-write calls have a fixed order: the reserve map is closed before the first node
  // begins, even when it is empty.
  EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
  EXPECT_EQ(fdt_begin_node(fdt, ""), 0);
  // The root's properties go in before its first child, since the format puts a node's properties
  // ahead of its subnodes.
  add_prop(fdt, "#address-cells", shape.address_cells);
  add_prop(fdt, "#size-cells", shape.size_cells);
  if (shape.usable_range) {
    EXPECT_EQ(fdt_begin_node(fdt, "chosen"), 0);
    add_prop(fdt, "zalix,usable-memory-range", shape.usable_range);
    EXPECT_EQ(fdt_end_node(fdt), 0);
  }
  int n = 0;
  for (const node_shape &node : shape.nodes) {
    // The running number keeps sibling names unique. The name does not contain "memory" and the
    // number is not the reg address, so a node can be picked out by its device_type but not by its
    // name.
    std::string name = "node@" + std::to_string(n++);
    EXPECT_EQ(fdt_begin_node(fdt, name.c_str()), 0);
    add_prop(fdt, "device_type", node.device_type);
    add_prop(fdt, "zalix,usable-memory", node.usable);
    add_prop(fdt, "reg", node.reg);
    EXPECT_EQ(fdt_end_node(fdt), 0);
  }
  EXPECT_EQ(fdt_end_node(fdt), 0);
  // Until this call the buffer is a tree under construction; finishing it puts the blocks and the
  // header in the form that readers accept, which the next line confirms.
  EXPECT_EQ(fdt_finish(fdt), 0);
  EXPECT_EQ(fdt_check_header(fdt), 0);
  return buf;
}

// For the common case of a node with reg alone; cases about device_type or the usable property
// fill in node_shape themselves.
node_shape memory(bytes reg) { return node_shape{memory_type, std::move(reg), std::nullopt}; }

// guess is the address handed to the check, and expected is what must come back. Where the two are
// equal, either the guess lies in usable memory or the tree gives no base to use instead.
struct ram_case {
  const char *name;
  tree_shape tree;
  u32 guess;
  u32 expected;
};

// Templates for 32-bit and 64-bit entries: with one_cell a reg entry is 8 bytes, with two_cells it
// is 16. The cases must write their cells to match.
const tree_shape one_cell{cells({1}), cells({1}), std::nullopt, {}};
const tree_shape two_cells{cells({2}), cells({2}), std::nullopt, {}};

// Takes the tree by value, so the shared templates stay without nodes.
tree_shape with_nodes(tree_shape t, std::vector<node_shape> nodes) {
  t.nodes = std::move(nodes);
  return t;
}

// The range is encoded with the same cell counts as reg, so with two_cells it needs four cells.
tree_shape with_range(tree_shape t, bytes range, std::vector<node_shape> nodes) {
  t.usable_range = std::move(range);
  t.nodes = std::move(nodes);
  return t;
}

// A guess inside a region is returned as it is; otherwise the lowest base is rounded up to 2 MB,
// so 0x80100000 + 0x1fffff, masked with 0xffe00000, is 0x80200000. Clipping comes before the test
// of the guess: in usable_range_clips_base the guess 0x80000000 lies in the region but not in the
// range, so the answer is 0x90000000. The two-cell cases need 64-bit sums, as a region of 4 GB at
// 0x80000000 has a size whose low cell is 0.
const ram_case ram_cases[] = {
    // Cell counts.
    {"cell_counts_absent_mean_one", {std::nullopt, std::nullopt, std::nullopt, {memory(cells({0x80100000, 0x100000}))}},
     0x78000000, 0x80200000},
    {"cell_count_shorter_than_a_cell_means_one",
     {bytes{0, 2}, bytes{0, 2, 0}, std::nullopt, {memory(cells({0x80100000, 0x100000}))}}, 0x78000000, 0x80200000},
    {"address_cells_3", {cells({3}), cells({1}), std::nullopt, {memory(cells({0, 0x80000000, 0x100000}))}},
     0x78000000, 0x78000000},
    {"size_cells_0", {cells({1}), cells({0}), std::nullopt, {memory(cells({0x80000000}))}}, 0x78000000, 0x78000000},

    // One memory node.
    {"guess_inside", with_nodes(one_cell, {memory(cells({0x80000000, 0x20000000}))}), 0x80000000, 0x80000000},
    {"guess_below_aligned_base", with_nodes(one_cell, {memory(cells({0x80000000, 0x20000000}))}), 0x78000000,
     0x80000000},
    {"guess_at_region_end_is_outside", with_nodes(one_cell, {memory(cells({0x80000000, 0x20000000}))}), 0xa0000000,
     0x80000000},
    {"base_rounded_up_to_2mb", with_nodes(one_cell, {memory(cells({0x80100000, 0x100000}))}), 0x78000000,
     0x80200000},
    {"base_0", with_nodes(one_cell, {memory(cells({0, 0x10000000}))}), 0x78000000, 0},
    {"lowest_entry_of_one_reg", with_nodes(one_cell, {memory(cells({0x90000000, 0x100000, 0x88000000, 0x100000}))}),
     0, 0x88000000},
    {"size_0_region_ignored", with_nodes(one_cell, {memory(cells({0x40000000, 0, 0x80100000, 0x100000}))}),
     0x78000000, 0x80200000},
    {"reg_of_12_bytes_ignores_last_cell", with_nodes(one_cell, {memory(cells({0x80100000, 0x100000, 0x40000000}))}),
     0x78000000, 0x80200000},
    {"reg_bytes_short_of_a_cell_ignored",
     with_nodes(one_cell, {memory(with_bytes(cells({0x80100000, 0x100000}), {0x40, 0}))}), 0x78000000, 0x80200000},
    {"reg_shorter_than_an_entry", with_nodes(one_cell, {memory(cells({0x80000000}))}), 0x78000000, 0x78000000},

    // Which nodes count.
    {"two_nodes_guess_wins_over_lower_region",
     with_nodes(one_cell, {memory(cells({0x40000000, 0x10000000})), memory(cells({0x80000000, 0x10000000}))}),
     0x80000000, 0x80000000},
    {"two_nodes_lowest_base", with_nodes(one_cell, {memory(cells({0x80000000, 0x10000000})),
                                                    memory(cells({0x40000000, 0x10000000}))}),
     0x78000000, 0x40000000},
    {"node_without_device_type", with_nodes(one_cell, {node_shape{std::nullopt, cells({0x80000000, 0x100000}), {}}}),
     0x78000000, 0x78000000},
    {"device_type_not_memory",
     with_nodes(one_cell, {node_shape{bytes{'c', 'p', 'u', 0}, cells({0x80000000, 0x100000}), {}}}), 0x78000000,
     0x78000000},
    {"device_type_memory_prefix_only",
     with_nodes(one_cell, {node_shape{bytes{'m', 'e', 'm', 0}, cells({0x80000000, 0x100000}), {}}}), 0x78000000,
     0x78000000},
    {"memory_node_without_regions", with_nodes(one_cell, {node_shape{memory_type, {}, {}}}), 0x78000000, 0x78000000},
    {"usable_memory_preferred_over_reg",
     with_nodes(one_cell, {node_shape{memory_type, cells({0x80000000, 0x40000000}), cells({0x90000000, 0x100000})}}),
     0x78000000, 0x90000000},
    {"short_usable_memory_does_not_fall_back_to_reg",
     with_nodes(one_cell, {node_shape{memory_type, cells({0x80000000, 0x40000000}), cells({0x90000000})}}),
     0x78000000, 0x78000000},

    // The usable range.
    {"usable_range_clips_base",
     with_range(one_cell, cells({0x90000000, 0x10000000}), {memory(cells({0x80000000, 0x40000000}))}), 0x80000000,
     0x90000000},
    {"usable_range_below_region",
     with_range(one_cell, cells({0x70000000, 0x20000000}), {memory(cells({0x80100000, 0x40000000}))}), 0,
     0x80200000},
    {"usable_range_disjoint",
     with_range(one_cell, cells({0x70000000, 0x1000000}), {memory(cells({0x80000000, 0x40000000}))}), 0x78000000,
     0x78000000},
    {"usable_range_size_0",
     with_range(one_cell, cells({0x90000000, 0}), {memory(cells({0x80000000, 0x40000000}))}), 0x78000000,
     0x78000000},
    {"usable_range_too_short_is_ignored",
     with_range(one_cell, cells({0x90000000}), {memory(cells({0x80000000, 0x40000000}))}), 0x78000000, 0x80000000},
    {"usable_range_above_4gb", with_range(two_cells, cells({1, 0x90000000, 0, 0x10000000}),
                                          {memory(cells({0, 0x80000000, 0, 0x40000000}))}),
     0x78000000, 0x78000000},
    {"usable_range_two_cells",
     with_range(two_cells, cells({0, 0x90000000, 0, 0x10000000}), {memory(cells({0, 0x80000000, 1, 0}))}),
     0x78000000, 0x90000000},

    // Two address and size cells.
    {"two_cells_guess_inside_region_past_4gb",
     with_nodes(two_cells, {memory(cells({1, 0, 0, 0x40000000, 0, 0x80000000, 1, 0}))}), 0xf8000000, 0xf8000000},
    {"two_cells_region_above_4gb_skipped",
     with_nodes(two_cells, {memory(cells({1, 0, 0, 0x40000000, 0, 0x80000000, 1, 0}))}), 0, 0x80000000},

    // A lowest base with no 2 MB boundary above it in 32 bits would round to 0.
    {"highest_roundable_base", with_nodes(one_cell, {memory(cells({0xffe00000, 0x100000}))}), 0x78000000,
     0xffe00000},
    {"base_past_last_2mb_boundary", with_nodes(one_cell, {memory(cells({0xfff00000, 0x100000}))}), 0x78000000,
     0x78000000},

    // "device_type" without a NUL inside its length is not the string "memory".
    {"device_type_memory_without_nul",
     with_nodes(one_cell, {node_shape{bytes{'m', 'e', 'm', 'o', 'r', 'y'}, cells({0x80000000, 0x100000}), {}}}),
     0x78000000, 0x78000000},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ram_case's namespace.
// Without it the parameter would be printed as raw bytes, with pointers that can change from run
// to run.
void PrintTo(const ram_case &c, std::ostream *os) { *os << c.name; }

class RamStart : public testing::TestWithParam<ram_case> {};

TEST_P(RamStart, Result) {
  const ram_case &c = GetParam();
  // The vector owns the tree and has to outlive the call below, which gets a bare pointer into it.
  std::vector<u8> tree = build_tree(c.tree);
  EXPECT_EQ(dt_ram_start(c.guess, tree.data()), c.expected);
}

// The case name becomes part of the test name, so it must be unique in the table and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, RamStart, testing::ValuesIn(ram_cases),
                         [](const testing::TestParamInfo<ram_case> &info) { return std::string(info.param.name); });

TEST(RamStartForeign, NoTreeGivesGuess) {
  EXPECT_EQ(dt_ram_start(0x78000000, nullptr), 0x78000000u);

  // A boot tag list: ATAG_CORE, ATAG_MEM (256 MB at 0x40000000), ATAG_NONE, in memory order.
  const u32 tags[] = {5, 0x54410001, 0, 0x1000, 0, 4, 0x54410002, 0x10000000, 0x40000000, 0, 0};
  // The first word is the tag's size, 5, where a device tree would have its magic number.
  EXPECT_EQ(dt_ram_start(0x78000000, tags), 0x78000000u);

  // The magic alone, with a header that libfdt refuses.
  std::vector<u8> bad(64, 0);
  // Stored byte by byte to give the big-endian magic 0xd00dfeed on any host. The zero version and
  // sizes behind it mean that a test of the magic alone would take this for a tree.
  bad[0] = 0xd0, bad[1] = 0x0d, bad[2] = 0xfe, bad[3] = 0xed;
  EXPECT_EQ(dt_ram_start(0x78000000, bad.data()), 0x78000000u);
}

}  // namespace

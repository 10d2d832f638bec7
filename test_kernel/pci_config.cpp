// Finds the "pci-host-ecam-generic" node under the root, takes the first range of its reg
// as the ECAM window and its bus-range, and reads each function's class and command words.
#include "test_kernel/pci_config.h"

#include "test_kernel/readers.h"

namespace ztk {
namespace {

constexpr u32 fdt_begin_node = 1, fdt_end_node = 2, fdt_prop = 3, fdt_nop = 4;
constexpr u32 max_buses = 4; // the root bus and the buses the firmware gave the first bridges
// Each function has 4 KB of configuration space, so a device takes 32 KB and a bus 1 MB.
constexpr u32 ecam_bus_shift = 20, ecam_device_shift = 15, ecam_function_shift = 12;

// base is where the configuration space of bus_first starts, which need not be bus 0. The bus
// numbers keep 0-255 when the node has no bus-range.
struct host_bridge {
    bool found = false;
    u64 base = 0;
    u32 bus_first = 0, bus_last = 255;
};

// Walks the flattened tree's big-endian tokens once, with the root at depth 1 and its children at
// depth 2. Each early return before found is set means no bridge.
host_bridge find_host_bridge(const u8 *tree, u32 size) {
    host_bridge h;
    const u32 off_struct = load_be32(tree + 8), off_strings = load_be32(tree + 12);
    if (off_struct >= size || off_strings >= size) return h;
    u32 root_address_cells = 2, root_size_cells = 2, depth = 0;
    bool ecam = false;
    const u8 *reg = nullptr, *range = nullptr;
    u32 reg_len = 0;
    for (u32 pos = off_struct; pos + 4 <= size;) {
        const u32 token = load_be32(tree + pos);
        pos += 4;
        if (token == fdt_begin_node) {
            while (pos < size && tree[pos]) ++pos;
            // Steps over the name's NUL and up to the next word: a NUL at 66 gives 68.
            pos = (pos + 1 + 3) & ~3u;
            ++depth;
            ecam = false;
            reg = range = nullptr;
        } else if (token == fdt_end_node) {
            // Decided at the node's end because compatible and reg may come in either order.
            if (depth == 2 && ecam && reg) {
                const u32 a = root_address_cells, s = root_size_cells;
                // The root's cell counts give the layout of reg, address before size: 2 and 2 need
                // 16 bytes.
                if (a < 1 || a > 2 || s > 2 || reg_len < (a + s) * 4) return h;
                h.base = a == 2 ? load_be64(reg) : load_be32(reg);
                if (range) {
                    h.bus_first = load_be32(range);
                    h.bus_last = load_be32(range + 4);
                }
                h.found = true;
                return h;
            }
            if (depth == 0) return h;
            --depth;
            ecam = false;
        } else if (token == fdt_prop) {
            if (pos + 8 > size) return h;
            const u32 len = load_be32(tree + pos), name_off = load_be32(tree + pos + 4);
            const u8 *value = tree + pos + 8;
            pos += 8;
            // Written as subtractions so that a huge len or name_off cannot wrap; pos and
            // off_strings are already known not to exceed size.
            if (len > size - pos || name_off >= size - off_strings) return h;
            const char *name = reinterpret_cast<const char *>(tree + off_strings + name_off);
            if (depth == 1 && len == 4 && equal(name, "#address-cells"))
                root_address_cells = load_be32(value);
            if (depth == 1 && len == 4 && equal(name, "#size-cells"))
                root_size_cells = load_be32(value);
            if (depth == 2 && equal(name, "compatible"))
                ecam = lists(value, len, "pci-host-ecam-generic");
            if (depth == 2 && equal(name, "reg")) reg = value, reg_len = len;
            if (depth == 2 && len == 8 && equal(name, "bus-range")) range = value;
            pos = (pos + len + 3) & ~3u;
        } else if (token != fdt_nop) {
            // FDT_END also arrives here and ends the search.
            return h;
        }
    }
    return h;
}

// Volatile, so that each call makes one real 32-bit read of the device's register.
u32 config32(u32 function_base, u32 offset) {
    return *reinterpret_cast<volatile const u32 *>(function_base + offset);
}

void hex2(char *p, u32 v) {
    p[0] = "0123456789abcdef"[(v >> 4) & 15];
    p[1] = "0123456789abcdef"[v & 15];
}

} // namespace

void report_pci_config(reporter &out, const u8 *tree, u32 tree_size) {
    const host_bridge h = find_host_bridge(tree, tree_size);
    // Addresses are 32 bits wide here, so a window based at 4 GB or above is left out, with no
    // line written.
    if (!h.found || h.base >> 32 || h.bus_last < h.bus_first) return;
    const u32 ecam = u32(h.base);
    out.value("pci_ecam", ecam);
    // With buses 0-255 this gives 3, the fourth bus.
    const u32 last =
        h.bus_last - h.bus_first < max_buses ? h.bus_last : h.bus_first + max_buses - 1;
    // Filled in place: an initialised array would be copied with memcpy, which the kernel lacks.
    char key[12];
    // The fixed characters of "pci.BB.DD.F"; bus 0, device 0x1f, function 2 becomes "pci.00.1f.2".
    key[0] = 'p', key[1] = 'c', key[2] = 'i', key[3] = key[6] = key[9] = '.', key[11] = 0;
    for (u32 bus = h.bus_first; bus <= last; ++bus) {
        for (u32 device = 0; device < 32; ++device) {
            for (u32 function = 0; function < 8; ++function) {
                // Bus 1, device 2, function 3 in a window starting at bus 0 lies at offset
                // 0x113000.
                const u32 base = ecam + ((bus - h.bus_first) << ecam_bus_shift) +
                                 (device << ecam_device_shift) + (function << ecam_function_shift);
                const u32 id = config32(base, 0x00);
                // A vendor ID of 0xffff means nothing answers. Without function 0 there is no
                // device, but gaps among functions 1-7 are allowed.
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0) break;
                    continue;
                }
                hex2(key + 4, bus);
                hex2(key + 7, device);
                key[10] = char('0' + function);
                // Class and subclass go in the upper half and the command register in the lower:
                // class 0x0604 with command 0x0007 is reported as 0x06040007.
                const u32 class_code = config32(base, 0x08) & 0xffff0000u;
                out.value(key, class_code | (config32(base, 0x04) & 0xffff));
                // Functions 1-7 exist only behind a multi-function header.
                if (function == 0 && !(config32(base, 0x0c) >> 16 & 0x80)) break;
            }
        }
    }
}

} // namespace ztk

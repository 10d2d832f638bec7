// The test kernel's report: what it was entered with, the state of the processor, the
// checksums of its own image and of the device tree or tag list it was handed, written as
// key=value lines between ZTK-BEGIN and ZTK-END over semihosting and the PL011 UART named
// by the device tree; in the builds with ZTK_UEFI_REPORT, when entered by the UEFI stub,
// also what the stub handed over (uefi_handover.cpp). Freestanding and position independent: no writable globals, every
// buffer lives on the stack, memory is read one byte at a time (no unaligned accesses).
#include "test_kernel/entry_state.h"
#include "test_kernel/readers.h"
#include "test_kernel/report.h"
#if ZTK_UEFI_REPORT
#include "test_kernel/uefi_handover.h"
#endif

namespace {

using ztk::crc32;
using ztk::equal;
using ztk::load_be32;
using ztk::load_le32;
using ztk::lists;
using ztk::reporter;

constexpr u32 fdt_magic = 0xd00dfeed;
constexpr u32 fdt_begin_node = 1, fdt_end_node = 2, fdt_prop = 3, fdt_nop = 4;
constexpr u32 fdt_header_size = 40;
constexpr u32 max_tree_size = 16u << 20;
constexpr u32 atag_core = 0x54410001, atag_cmdline = 0x54410009;
constexpr u32 max_tag_list_size = 64u << 10;
constexpr u32 max_depth = 16;

constexpr u32 mode_usr = 0x10, mode_svc = 0x13, mode_hyp = 0x1a;
#if ZTK_UEFI_REPORT
constexpr u32 uefi_machine_type = 0xffffffff; // r1 when the UEFI stub entered the kernel
#endif

// Exit code bits: each names a problem the kernel found while reporting.
constexpr u32 problem_image_range = 1;  // the image would wrap the address space
constexpr u32 problem_tree_header = 2;  // tree magic present but the header is unusable
constexpr u32 problem_crc_selftest = 4; // CRC-32 of "123456789" came out wrong
constexpr u32 problem_enter_svc = 8;    // the enter-SVC call did not end in SVC mode
constexpr u32 problem_tag_list = 16;    // ATAG_CORE present but the list does not end

// Whether the word appears in the NUL-terminated text as a whole blank-separated item.
bool has_word(const char *text, u32 limit, const char *word) {
    u32 i = 0;
    while (i < limit && text[i]) {
        while (i < limit && text[i] == ' ') ++i;
        u32 k = 0;
        while (i + k < limit && word[k] && text[i + k] == word[k]) ++k;
        if (!word[k] && (i + k == limit || text[i + k] == ' ' || !text[i + k])) return true;
        while (i < limit && text[i] && text[i] != ' ') ++i;
    }
    return false;
}

struct options {
    bool nosemihosting = false;
    bool enter_svc = false;
    bool hold = false; // spin after the report, so that the test can still look at the machine
    void read(const char *cmdline, u32 limit) {
        nosemihosting = has_word(cmdline, limit, "ztk.nosemihosting");
        enter_svc = has_word(cmdline, limit, "ztk.svc17");
        hold = has_word(cmdline, limit, "ztk.hold");
    }
};

struct tree_facts {
    bool magic = false;
    bool usable = false;
    u32 size = 0;
    u32 uart = 0; // 0: no PL011 named
#if ZTK_UEFI_REPORT
    ztk::uefi_chosen uefi;
#endif
};

// Walks the structure block: the first node compatible with "arm,pl011" gives the UART
// (the low cell of its first reg address, honouring the parent's #address-cells), and
// /chosen/bootargs gives the options.
void read_tree(const u8 *tree, tree_facts &facts, options &opts) {
    facts.size = load_be32(tree + 4);
    const u32 off_struct = load_be32(tree + 8), off_strings = load_be32(tree + 12);
    const u32 version = load_be32(tree + 20);
    if (facts.size < fdt_header_size || facts.size > max_tree_size || version < 16 ||
        off_struct >= facts.size || off_strings >= facts.size || (off_struct & 3))
        return;
    if (reinterpret_cast<u32>(tree) + facts.size < reinterpret_cast<u32>(tree)) return;
    facts.usable = true;

    u32 address_cells[max_depth + 1]; // #address-cells that a node at depth d gives its children
    u32 depth = 0;
    bool in_chosen = false;
    bool node_is_pl011 = false;
    const u8 *node_reg = nullptr;
    u32 node_reg_len = 0;
    address_cells[0] = 2;

    // Called when the properties of the node at the current depth are all seen.
    auto finish_properties = [&] {
        if (node_is_pl011 && !facts.uart && node_reg && depth >= 1) {
            const u32 cells = address_cells[depth - 1];
            if (cells >= 1 && cells <= 2 && node_reg_len >= cells * 4) {
                const u32 high = cells == 2 ? load_be32(node_reg) : 0;
                if (!high) facts.uart = load_be32(node_reg + (cells - 1) * 4);
            }
        }
        node_is_pl011 = false;
        node_reg = nullptr;
    };

    u32 pos = off_struct;
    while (pos + 4 <= facts.size) {
        const u32 token = load_be32(tree + pos);
        pos += 4;
        if (token == fdt_begin_node) {
            finish_properties();
            const char *name = reinterpret_cast<const char *>(tree + pos);
            u32 len = 0;
            while (pos + len < facts.size && name[len]) ++len;
            pos = (pos + len + 1 + 3) & ~3u;
            if (depth == max_depth) return;
            ++depth;
            address_cells[depth] = 2;
            in_chosen = depth == 2 && equal(name, "chosen");
        } else if (token == fdt_end_node) {
            finish_properties();
            if (depth == 0) return;
            --depth;
            in_chosen = false;
        } else if (token == fdt_prop) {
            if (pos + 8 > facts.size) return;
            const u32 len = load_be32(tree + pos), name_off = load_be32(tree + pos + 4);
            const u8 *value = tree + pos + 8;
            pos += 8;
            if (len > facts.size - pos || name_off >= facts.size - off_strings) return;
            const char *name = reinterpret_cast<const char *>(tree + off_strings + name_off);
            if (equal(name, "compatible")) {
                if (lists(value, len, "arm,pl011")) node_is_pl011 = true;
            } else if (equal(name, "reg")) {
                node_reg = value;
                node_reg_len = len;
            } else if (equal(name, "#address-cells") && len == 4) {
                address_cells[depth] = load_be32(value);
            } else if (in_chosen && equal(name, "bootargs")) {
                opts.read(reinterpret_cast<const char *>(value), len);
            }
#if ZTK_UEFI_REPORT
            else if (in_chosen) {
                facts.uefi.note(name, value, len);
            }
#endif
            pos = (pos + len + 3) & ~3u;
        } else if (token != fdt_nop) {
            return; // the end token, or one that does not belong here
        }
    }
}

struct tag_facts {
    bool core = false;
    bool ended = false;
    u32 size = 0; // bytes up to and including the terminating ATAG_NONE
};

void read_tags(const u8 *tags, tag_facts &facts, options &opts) {
    facts.core = load_le32(tags + 4) == atag_core;
    if (!facts.core) return;
    for (u32 pos = 0; pos + 8 <= max_tag_list_size;) {
        const u32 words = load_le32(tags + pos), tag = load_le32(tags + pos + 4);
        if (words == 0) {
            facts.ended = true;
            facts.size = pos + 8;
            return;
        }
        if (words < 2 || words > max_tag_list_size / 4) return;
        if (tag == atag_cmdline)
            opts.read(reinterpret_cast<const char *>(tags + pos + 8), (words - 2) * 4);
        pos += words * 4;
    }
}

const char *mode_name(u32 mode) {
    switch (mode) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1a: return "hyp";
    case 0x1b: return "und";
    case 0x1f: return "sys";
    default: return "unknown";
    }
}

void report_system_registers(reporter &out, u32 mode) {
    if (mode == mode_usr) return; // no access to CP15 control registers
    if (mode == mode_hyp) {
        hyp_regs h;
        ztk_read_hyp(&h);
        out.value("hsctlr", h.hsctlr);
        out.value("hcr", h.hcr);
        out.value("hcptr", h.hcptr);
        out.value("hstr", h.hstr);
        out.value("hvbar", h.hvbar);
        out.value("vpidr", h.vpidr);
        out.value("vmpidr", h.vmpidr);
        out.value("midr", h.midr);
        out.value("mpidr", h.mpidr);
        out.value("id_pfr1", h.id_pfr1);
        out.value("sctlr", h.sctlr);
        if (h.id_pfr1 >> 28) out.value("icc_hsre", ztk_read_icc_hsre());
        return;
    }
    pl1_regs p;
    ztk_read_pl1(&p);
    out.value("sctlr", p.sctlr);
    out.value("midr", p.midr);
}

} // namespace

extern "C" [[noreturn]] void ztk_main(const entry_state *entry) {
    u32 problems = 0;
    const crc32 crc;
    if (crc.of(reinterpret_cast<const u8 *>("123456789"), 9) != 0xcbf43926u)
        problems |= problem_crc_selftest;

    options opts;
    tree_facts tree;
    tag_facts tags;
    const u32 r2 = entry->r2;
    const u8 *const blob = reinterpret_cast<const u8 *>(r2);
    if (r2 && !(r2 & 3) && r2 <= 0xffffffffu - fdt_header_size) {
        tree.magic = load_be32(blob) == fdt_magic;
        if (tree.magic) {
            read_tree(blob, tree, opts);
            if (!tree.usable) problems |= problem_tree_header;
        } else {
            read_tags(blob, tags, opts);
            if (tags.core && !tags.ended) problems |= problem_tag_list;
        }
    }

    reporter out(!opts.nosemihosting, tree.uart);
    out.line("ZTK-BEGIN");
    out.value("r0", entry->r0);
    out.value("r1", entry->r1);
    out.value("r2", r2);
    out.value("cpsr", entry->cpsr);
    u32 mode = entry->cpsr & 0x1f;
    out.word("mode", mode_name(mode));
    if (mode == mode_usr && opts.enter_svc) {
        ztk_enter_svc();
        const u32 cpsr = ztk_cpsr();
        mode = cpsr & 0x1f;
        out.value("svc17_cpsr", cpsr);
        out.word("svc17_mode", mode_name(mode));
        if (mode != mode_svc) problems |= problem_enter_svc;
    }
    report_system_registers(out, mode);
    out.value("pc", entry->pc);
    out.value("size", entry->image_size);
    if (entry->pc + entry->image_size >= entry->pc) {
        out.value("checksum", crc.of(reinterpret_cast<const u8 *>(entry->pc), entry->image_size));
    } else {
        problems |= problem_image_range;
    }
    if (!tree.magic) {
        out.word("dtb", "none");
    } else {
        out.word("dtb_magic", "ok");
        out.value("dtb_size", tree.size);
        if (tree.usable) out.value("dtb_crc", crc.of(blob, tree.size));
    }
    if (tags.core) {
        out.word("atags", "ok");
        if (tags.ended) {
            out.value("atags_size", tags.size);
            out.value("atags_crc", crc.of(blob, tags.size));
        }
    }
    if (tree.uart) out.value("uart", tree.uart);
#if ZTK_UEFI_REPORT
    // Started through the UEFI stub: also what it handed over besides the tree.
    if (entry->r1 == uefi_machine_type && tree.usable && tree.uefi.system_table_seen &&
        !opts.nosemihosting) {
        out.word("uefi", "ok");
        problems |= ztk::report_uefi_handover(out, crc, blob, tree.size, tree.uefi);
    }
#endif
    out.word("semihosting", opts.nosemihosting ? "off" : "on");
    out.value("exit", problems);
    out.line("ZTK-END");

    if (!opts.nosemihosting && !opts.hold) {
        const u32 block[2] = {SEMIHOST_APPLICATION_EXIT, problems};
        ztk_semihost(SEMIHOST_SYS_EXIT_EXTENDED, block);
    }
    ztk_spin();
}

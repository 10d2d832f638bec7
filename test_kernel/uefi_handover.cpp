// The UEFI part of the test kernel's report: from the /chosen properties to the system
// table, its configuration table array and the tables the kernel knows, each written out as
// a binary file through semihosting for the test to parse. The kernel keeps its own
// constants (GUIDs, layouts) rather than the stub's headers: it is the independent observer.
#include "test_kernel/uefi_handover.h"

#include "test_kernel/framebuffer.h"
#include "test_kernel/pci_config.h"

namespace ztk {
namespace {

// 32-bit EFI_SYSTEM_TABLE: the header's signature, NumberOfTableEntries, ConfigurationTable.
constexpr u32 system_table_bytes = 72;
constexpr u32 system_table_count = 64, system_table_array = 68;
constexpr u32 signature_low = 0x20494249, signature_high = 0x54535953; // "IBI SYST"
constexpr u32 config_entry_bytes = 20; // 16-byte VendorGuid, 32-bit VendorTable
constexpr u32 max_config_entries = 256;
// EFI_MEMORY_DESCRIPTOR: Type, PhysicalStart, VirtualStart, NumberOfPages, Attribute.
constexpr u32 desc_physical = 8, desc_virtual = 16, desc_pages = 24, desc_attribute = 32;
constexpr u32 desc_min_bytes = 40;
constexpr u32 attribute_runtime_high = 0x80000000u; // bit 63
constexpr u32 mmap_header_bytes = 24, mmap_buffer_field = 16;
constexpr u32 max_map_bytes = 1u << 20;
constexpr u32 max_tree_bytes = 16u << 20;
constexpr u32 refused_size = max_tree_bytes + 1; // a size no dump takes
constexpr u32 max_initrd_bytes = 256u << 20;
constexpr u32 max_seed_bytes = 64u << 10;

enum table_kind : u8 {
    memory_map, reserved_list, cpu_mode, initrd_range, rt_properties, dtb, fb_description,
    entropy, measure_log, final_events
};

struct known_table {
    u8 guid[16]; // in the UEFI byte order (first three groups little-endian)
    table_kind kind;
};

constexpr known_table known_tables[] = {
    // ZALIX_MEMORY_MAP_GUID 800f683f-d08b-423a-a293-965c3c6fe2b4
    {{0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2,
      0xb4},
     memory_map},
    // ZALIX_RESERVED_LIST_GUID 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2
    {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77,
      0xc2},
     reserved_list},
    // ZALIX_CPU_MODE_GUID ef79e4aa-3c3d-4989-b902-07a943e550d2
    {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50,
      0xd2},
     cpu_mode},
    // ZALIX_EFI_INITRD_MEDIA_GUID 5568e427-68fc-4f3d-ac74-ca555231cc68
    {{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc,
      0x68},
     initrd_range},
    // EFI_RT_PROPERTIES_TABLE_GUID eb66918a-7eef-402a-842e-931d21c38ae9
    {{0x8a, 0x91, 0x66, 0xeb, 0xef, 0x7e, 0x2a, 0x40, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a,
      0xe9},
     rt_properties},
    // EFI_DTB_TABLE_GUID b1b621d5-f19c-41a5-830b-d9152c69aae0
    {{0xd5, 0x21, 0xb6, 0xb1, 0x9c, 0xf1, 0xa5, 0x41, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa,
      0xe0},
     dtb},
    // ZALIX_FB_DESCRIPTION_GUID e03fc20a-85dc-406e-b90e-4ab502371d95
    {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d,
      0x95},
     fb_description},
    // ZALIX_ENTROPY_TABLE_GUID 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
    {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5,
      0x7b},
     entropy},
    // ZALIX_MEASURE_LOG_GUID b7799cb0-eca2-4943-9667-1fae07b747fa
    {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47,
      0xfa},
     measure_log},
    // EFI_TCG2_FINAL_EVENTS_TABLE_GUID 1e2ed096-30e2-4254-bd89-863bbef82325
    {{0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23,
      0x25},
     final_events},
};

const char *dump_name(table_kind kind) {
    switch (kind) {
    case memory_map: return "mmap.bin";
    case reserved_list: return "reserved.bin";
    case cpu_mode: return "cpu_mode.bin";
    case initrd_range: return "initrd_range.bin";
    case rt_properties: return "rt_properties.bin";
    case dtb: return "fw_tree.bin";
    case fb_description: return "fb.bin";
    case entropy: return "entropy.bin";
    case measure_log: return "measure_log.bin";
    case final_events: return "final_events.bin";
    }
    return "unknown.bin";
}

const u8 *at(u32 address) { return reinterpret_cast<const u8 *>(address); }

// Digest bytes of a TCG algorithm identifier; 0 for one the kernel does not know.
u32 digest_bytes(u32 algorithm) {
    switch (algorithm) {
    case 0x0004: return 20; // SHA-1
    case 0x000b: return 32; // SHA-256
    case 0x000c: return 48; // SHA-384
    case 0x000d: return 64; // SHA-512
    case 0x0012: return 32; // SM3-256
    }
    return 0;
}

// Bytes of an EFI_TCG2_FINAL_EVENTS_TABLE (Version, NumberOfEvents, then TCG_PCR_EVENT2
// records), or refused_size when a record is not understood.
u32 final_events_size(u32 table) {
    constexpr u32 max_events = 4096, max_bytes = 1u << 20;
    if (load_le32(at(table + 12)) || load_le32(at(table + 8)) > max_events) return refused_size;
    u32 end = 16;
    for (u32 event = 0, count = load_le32(at(table + 8)); event < count; ++event) {
        const u32 digests = load_le32(at(table + end + 8));
        if (digests > 8) return refused_size;
        u32 pos = end + 12;
        for (u32 d = 0; d < digests; ++d) {
            const u8 *id = at(table + pos);
            const u32 bytes = digest_bytes(load_le16(id));
            if (!bytes) return refused_size;
            pos += 2 + bytes;
        }
        const u32 data = load_le32(at(table + pos));
        if (data > max_bytes) return refused_size;
        end = pos + 4 + data;
        if (end > max_bytes) return refused_size;
    }
    return end;
}

// Bytes of a table whose first word counts what follows its header bytes; the count is
// bounded by limit before the header is added, else refused_size.
u32 counted_size(u32 table, u32 header, u32 limit) {
    const u32 count = load_le32(at(table));
    return count <= limit ? header + count : refused_size;
}

bool same_guid(const u8 *a, const u8 *b) {
    for (u32 i = 0; i < 16; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

u32 length(const char *s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

// Whether [address, address + size) stays below 4 GiB and above 0.
bool in_space(u32 address, u32 size) { return address && address + size >= address; }

class dumper {
public:
    dumper(reporter &out) : out_(out) {}

    // Writes size bytes at address to the host file name; notes a failure.
    void write(const char *name, u32 address, u32 size) {
        if (!in_space(address, size)) {
            problems |= problem_uefi_bounds;
            return;
        }
        const u32 open_args[3] = {reinterpret_cast<u32>(name), SEMIHOST_OPEN_MODE_WB, length(name)};
        const u32 handle = ztk_semihost(SEMIHOST_SYS_OPEN, open_args);
        if (handle == 0xffffffffu) {
            problems |= problem_uefi_dump;
            return;
        }
        const u32 write_args[3] = {handle, address, size};
        if (ztk_semihost(SEMIHOST_SYS_WRITE, write_args) != 0) problems |= problem_uefi_dump;
        const u32 close_args[1] = {handle};
        if (ztk_semihost(SEMIHOST_SYS_CLOSE, close_args) != 0) problems |= problem_uefi_dump;
        out_.value(name, size);
    }

    u32 problems = 0;

private:
    reporter &out_;
};

// The physical address of a pointer the firmware may have converted with
// SetVirtualAddressMap: inside a runtime region's virtual range it is moved back to that
// region's physical range, as a kernel must before it reads the system table's pointers.
u32 to_physical(u32 pointer, const uefi_chosen &chosen) {
    if (!chosen.mmap_seen || chosen.mmap_desc_size < desc_min_bytes ||
        chosen.mmap_size > max_map_bytes || chosen.mmap_start >> 32)
        return pointer;
    const u32 map = u32(chosen.mmap_start);
    if (!in_space(map, chosen.mmap_size)) return pointer;
    for (u32 off = 0; chosen.mmap_size - off >= chosen.mmap_desc_size;
         off += chosen.mmap_desc_size) {
        const u8 *d = at(map + off);
        if (!(load_le32(d + desc_attribute + 4) & attribute_runtime_high)) continue;
        const u64 virt = load_le64(d + desc_virtual), phys = load_le64(d + desc_physical);
        const u64 bytes = load_le64(d + desc_pages) << 12;
        if (pointer >= virt && pointer - virt < bytes && phys + (pointer - virt) < (1ull << 32))
            return u32(phys + (pointer - virt));
    }
    return pointer;
}

} // namespace

void uefi_chosen::note(const char *name, const u8 *value, u32 len) {
    auto is = [name](const char *want) { return equal(name, want); };
    if (is("zalix,uefi-system-table") && len == 8) {
        system_table = load_be64(value);
        system_table_seen = true;
    } else if (is("zalix,uefi-mmap-start") && len == 8) {
        mmap_start = load_be64(value);
        mmap_props |= 1;
    } else if (is("zalix,uefi-mmap-size") && len == 4) {
        mmap_size = load_be32(value);
        mmap_props |= 2;
    } else if (is("zalix,uefi-mmap-desc-size") && len == 4) {
        mmap_desc_size = load_be32(value);
        mmap_props |= 4;
    } else if (is("zalix,uefi-mmap-desc-ver") && len == 4) {
        mmap_desc_ver = load_be32(value);
        mmap_props |= 8;
    }
    mmap_seen = mmap_props == 15;
}

u32 report_uefi_handover(reporter &out, const crc32 &crc, const u8 *tree, u32 tree_size,
                         const uefi_chosen &chosen) {
    dumper dump(out);
    dump.write("tree.bin", reinterpret_cast<u32>(tree), tree_size);
    report_pci_config(out, tree, tree_size);
    if (chosen.system_table >> 32 || !in_space(u32(chosen.system_table), system_table_bytes))
        return dump.problems | problem_uefi_bounds;
    const u32 systab = u32(chosen.system_table);
    out.value("uefi_system_table", systab);
    const u8 *st = at(systab);
    if (load_le32(st) != signature_low || load_le32(st + 4) != signature_high)
        return dump.problems | problem_uefi_system_table;
    dump.write("systab.bin", systab, system_table_bytes);

    const u32 count = load_le32(st + system_table_count);
    const u32 array_raw = load_le32(st + system_table_array);
    const u32 array = to_physical(array_raw, chosen);
    out.value("uefi_config_count", count);
    out.value("uefi_config_raw", array_raw);
    out.value("uefi_config", array);
    if (count > max_config_entries || !in_space(array, count * config_entry_bytes))
        return dump.problems | problem_uefi_bounds;
    dump.write("config.bin", array, count * config_entry_bytes);

    u32 seen = 0; // one bit per known kind: only the first entry of each is dumped
    for (u32 i = 0; i < count; ++i) {
        const u8 *entry = at(array + i * config_entry_bytes);
        const u32 table = load_le32(entry + 16);
        for (const known_table &known : known_tables) {
            if (!same_guid(entry, known.guid) || seen & (1u << known.kind)) continue;
            seen |= 1u << known.kind;
            if (!in_space(table, mmap_header_bytes)) {
                dump.problems |= problem_uefi_bounds;
                continue;
            }
            u32 size = 0;
            switch (known.kind) {
            case memory_map: size = mmap_header_bytes + load_le32(at(table + mmap_buffer_field)); break;
            case reserved_list: size = 16; break;
            case cpu_mode: size = 16; break;
            case initrd_range: size = 8; break;
            case rt_properties: size = 8; break;
            case dtb: size = load_be32(at(table)) == 0xd00dfeed ? load_be32(at(table + 4)) : 0; break;
            case fb_description: size = fb_description_bytes; break;
            // Log bytes, final-events bytes, format, the log, 3 zero bytes.
            case measure_log: size = counted_size(table, 12, max_tree_bytes); break;
            case final_events: size = final_events_size(table); break;
            // Its seed length, then the seed.
            case entropy: size = counted_size(table, 4, max_seed_bytes); break;
            }
            if (size > max_tree_bytes || (known.kind == memory_map && size > max_map_bytes)) {
                dump.problems |= problem_uefi_bounds;
                continue;
            }
            if (size) dump.write(dump_name(known.kind), table, size);
            // Painted before the report ends, so the display holds it once the test sees the end.
            if (known.kind == fb_description) dump.problems |= paint_framebuffer(out, at(table));
            if (known.kind == initrd_range) {
                const u32 base = load_le32(at(table)), bytes = load_le32(at(table + 4));
                out.value("initrd_base", base);
                out.value("initrd_size", bytes);
                if (bytes > max_initrd_bytes || !in_space(base, bytes)) {
                    dump.problems |= problem_uefi_bounds;
                } else {
                    out.value("initrd_crc", crc.of(at(base), bytes));
                    dump.write("initrd.bin", base, bytes);
                }
            }
        }
    }
    return dump.problems;
}

} // namespace ztk

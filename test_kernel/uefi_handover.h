// What a kernel started through the UEFI stub was handed besides its registers: the
// /chosen properties that point at the firmware, and through them the system table, its
// configuration tables and the initrd. The report writes each of them as a binary file over
// semihosting (in the host's working directory), so that the test reads the exact bytes.
#pragma once

#include "test_kernel/readers.h"
#include "test_kernel/report.h"

namespace ztk {

// Exit code bits of this part of the report (the report's own bits are below 32).
constexpr u32 problem_uefi_dump = 32;          // a semihosting file could not be written
constexpr u32 problem_uefi_system_table = 64;  // no system table signature where /chosen points
constexpr u32 problem_uefi_bounds = 128;       // a size or count beyond what the kernel accepts

// The /chosen properties the stub writes, as the tree holds them.
struct uefi_chosen {
    bool system_table_seen = false;
    bool mmap_seen = false; // all four map properties with their lengths
    u64 system_table = 0;
    u64 mmap_start = 0;
    u32 mmap_size = 0;
    u32 mmap_desc_size = 0;
    u32 mmap_desc_ver = 0;
    u32 mmap_props = 0; // one bit per map property seen with its expected length

    // Takes one property of /chosen; others are ignored.
    void note(const char *name, const u8 *value, u32 len);
};

// Writes the UEFI lines of the report and the dump files; returns its problem bits.
u32 report_uefi_handover(reporter &out, const crc32 &crc, const u8 *tree, u32 tree_size,
                         const uefi_chosen &chosen);

} // namespace ztk

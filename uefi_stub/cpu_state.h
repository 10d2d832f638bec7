// Processor state at the start of the common flow and just before the decompressor, handed
// to the kernel as a configuration table, and the check that the processor has the
// long-descriptor translation format that the kernel needs.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// The configuration table installed under ZALIX_CPU_MODE_GUID (EfiLoaderData pool). The
// exit words stay unwritten until record_exit_cpu_mode runs.
struct cpu_mode_record {
    u32 entry_cpsr;
    u32 entry_control;  // HSCTLR when entry_cpsr's mode is HYP, else SCTLR
    u32 exit_cpsr;
    u32 exit_control;  // HSCTLR when exit_cpsr's mode is HYP, else SCTLR
};
static_assert(sizeof(cpu_mode_record) == 16);
static_assert(offsetof(cpu_mode_record, entry_cpsr) == 0x00);
static_assert(offsetof(cpu_mode_record, entry_control) == 0x04);
static_assert(offsetof(cpu_mode_record, exit_cpsr) == 0x08);
static_assert(offsetof(cpu_mode_record, exit_control) == 0x0c);

inline constexpr u32 cpsr_mode_mask = 0x1f;
inline constexpr u32 cpsr_mode_hyp = 0x1a;
inline constexpr u32 control_mmu_enable = 1u << 0;  // SCTLR.M / HSCTLR.M
inline constexpr u32 id_mmfr0_vmsa_mask = 0xf;      // ID_MMFR0[3:0], VMSA support
inline constexpr u32 id_mmfr0_vmsa_long_descriptor = 5;

// Written by record_entry_cpu_mode's pool allocation, read by record_exit_cpu_mode.
extern cpu_mode_record *cpu_mode_record_ptr;

// Logs the entry mode, installs the record with its entry words, then refuses a processor
// without the long-descriptor format (the table withdrawn and freed, EFI_UNSUPPORTED).
// Otherwise the failing status of AllocatePool or InstallConfigurationTable, or EFI_SUCCESS.
EFI_STATUS record_entry_cpu_mode();

// Fills the exit words. Only after record_entry_cpu_mode succeeded; calls no firmware
// service, so it is safe after boot services are gone.
void record_exit_cpu_mode();

// The processor registers read above. On the ARM build they are the registers themselves;
// host tests set host_cpu_registers instead. HSCTLR is read only while in HYP mode.
#ifdef ZALIX_TARGET_ARM
inline u32 read_cpsr() {
    u32 value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}
inline u32 read_sctlr() {
    u32 value;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
    return value;
}
inline u32 read_hsctlr() {
    u32 value;
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
    return value;
}
inline u32 read_id_mmfr0() {
    u32 value;
    asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
    return value;
}
#else
struct cpu_register_values {
    u32 cpsr;
    u32 sctlr;
    u32 hsctlr;
    u32 id_mmfr0;
};
extern cpu_register_values host_cpu_registers;
inline u32 read_cpsr() {
    return host_cpu_registers.cpsr;
}
inline u32 read_sctlr() {
    return host_cpu_registers.sctlr;
}
inline u32 read_hsctlr() {
    return host_cpu_registers.hsctlr;
}
inline u32 read_id_mmfr0() {
    return host_cpu_registers.id_mmfr0;
}
#endif

#pragma GCC visibility pop

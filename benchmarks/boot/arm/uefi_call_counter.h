// Benchmark-only counting of the UEFI road (linked into the benchmark's image alone, through
// the linker's --wrap of firmware_entry, uefi_unpack_entry and run_unpacker): the PMU's
// instructions-retired counter is started at firmware_entry, every call the stub makes
// through the boot services, the runtime services and the console goes through a thunk
// that sums the instructions spent inside the firmware, and the counts at the hand-off and
// around the decode are written into the benchmark kernel's figure block.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

constexpr u32 boot_service_slots = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
constexpr u32 runtime_service_slots = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
// The console's function members (every member before Mode).
constexpr u32 console_slots = offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) / 4;
constexpr u32 first_console_slot = boot_service_slots + runtime_service_slots;
// One more slot: a function of one instruction, called once to calibrate the thunk's cost.
constexpr u32 calibration_slot = first_console_slot + console_slots;
constexpr u32 thunk_slots = calibration_slot + 1;

// Read and written by the thunks (uefi_call_thunks.S uses the offsets below).
struct call_counter {
    u32 saved_lr;           // the caller's return address during a call (calls never nest)
    u32 window_start;       // counter just before the firmware's function is entered
    u32 target;             // that function
    u32 firmware;           // instructions inside all call windows
    u32 calls;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *real_console;
    EFI_SYSTEM_TABLE *real_table;
    EFI_SYSTEM_TABLE *table_copy;
    u32 window_cost;        // a call window around a one-instruction function
    u32 thunk_cost;         // the whole thunk around a one-instruction function, its call included
    u32 at_unpack_entry;    // counter when the stub enters the decompressor
    void *original[thunk_slots];
    EFI_SYSTEM_TABLE table;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
};
static_assert(offsetof(call_counter, saved_lr) == 0);
static_assert(offsetof(call_counter, window_start) == 4);
static_assert(offsetof(call_counter, target) == 8);
static_assert(offsetof(call_counter, firmware) == 12);
static_assert(offsetof(call_counter, calls) == 16);
static_assert(offsetof(call_counter, real_console) == 20);
static_assert(offsetof(call_counter, real_table) == 24);
static_assert(offsetof(call_counter, table_copy) == 28);
static_assert(offsetof(call_counter, original) == 44);
static_assert(first_console_slot == 58 && calibration_slot == 67);

// The figure block in the benchmark kernel's head, at kernel address + 8: a magic pair, then
// the words the head prints (it fills in the first itself, at its first instruction).
constexpr u32 figure_block_offset = 8;
constexpr u32 figure_magic_0 = 0x48434e42;  // "BNCH"
constexpr u32 figure_magic_1 = 0x30474946;  // "FIG0"
struct figure_block {
    u32 magic[2];
    u32 at_kernel;
    u32 at_unpack_entry;
    u32 decode_start;
    u32 decode_end;
    u32 firmware;
    u32 calls;
    u32 window_cost;
    u32 thunk_cost;
};
// bench_kernel_head.S: the magic pair at offset 8, its own count at 16, the rest after it.
static_assert(sizeof(figure_block) == 40);
static_assert(offsetof(figure_block, at_kernel) == 8);
static_assert(offsetof(figure_block, at_unpack_entry) == 12);
static_assert(offsetof(figure_block, thunk_cost) == 36);

extern "C" {
extern call_counter *bench_counter;
extern const u8 bench_thunks[];     // thunk_slots entries of 8 bytes
void bench_counter_start();         // counter 0 on instructions retired, reset to 0
u32 bench_counter_read();
u32 bench_calibrate();              // the counter's advance across one calibration-slot call
void bench_one_instruction();
}

#pragma GCC visibility pop

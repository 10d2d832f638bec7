// Benchmark-only wrappers of the UEFI road's three doors (see uefi_call_counter.h). The
// stub is handed a copy of the system table whose boot services, runtime services and
// console point at counting thunks; the firmware's own tables stay untouched, so its
// internal calls are not seen.
#include "benchmarks/boot/arm/uefi_call_counter.h"

#include "decompressor/unpack.h"

// Null until __wrap_firmware_entry has filled its block. If the table signature is wrong or the
// allocation fails it stays null, the boot goes on uncounted, and the later wrappers test for
// that.
call_counter *bench_counter = nullptr;

extern "C" {
EFI_STATUS __real_firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
[[noreturn]] void __real_uefi_unpack_entry(u32 kernel_address, u32 tree, u32 tree_size);
void __real_run_unpacker(u32 dest, u32 arena_start_addr, u32 arena_end_addr);
EFI_STATUS __wrap_firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
[[noreturn]] void __wrap_uefi_unpack_entry(u32 kernel_address, u32 tree, u32 tree_size);
void __wrap_run_unpacker(u32 dest, u32 arena_start_addr, u32 arena_end_addr);
}

namespace {

// Thunks are 8 bytes apart, so slot 58, the console's first, lies 464 bytes in.
void *thunk(u32 slot) { return const_cast<u8 *>(bench_thunks) + 8 * slot; }

// Every function member of a table (they follow the header or start it) through its thunk.
void divert(void **members, u32 count, u32 first_slot, call_counter *c) {
    for (u32 i = 0; i < count; ++i) {
        // Saved before the next line overwrites it; thunk and original share one slot number.
        c->original[first_slot + i] = members[i];
        members[i] = thunk(first_slot + i);
    }
}

// A shallow copy: pointers inside it, such as the console's Mode, still lead to the firmware's own
// objects.
template <typename T>
void copy_of(T *out, const T *in) {
    const auto *from = reinterpret_cast<const u8 *>(in);
    auto *to = reinterpret_cast<u8 *>(out);
    for (u32 i = 0; i < sizeof(T); ++i) to[i] = from[i];
}

}  // namespace

EFI_STATUS __wrap_firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
    // Checked before BootServices is followed; on a mismatch the stub gets the original table.
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return __real_firmware_entry(image_handle, system_table);
    void *block = nullptr;
    if (system_table->BootServices->AllocatePool(EfiLoaderData, sizeof(call_counter), &block) !=
        EFI_SUCCESS)
        return __real_firmware_entry(image_handle, system_table);
    auto *c = static_cast<call_counter *>(block);
    // AllocatePool does not clear memory, and the counts must start at 0.
    for (u32 i = 0; i < sizeof(call_counter); ++i) static_cast<u8 *>(block)[i] = 0;
    c->real_table = system_table;
    c->real_console = system_table->ConOut;
    c->table_copy = &c->table;
    copy_of(&c->table, system_table);
    copy_of(&c->boot, system_table->BootServices);
    copy_of(&c->runtime, system_table->RuntimeServices);
    if (system_table->ConOut) copy_of(&c->console, system_table->ConOut);
    divert(reinterpret_cast<void **>(&c->boot.RaiseTPL), boot_service_slots, 0, c);
    divert(reinterpret_cast<void **>(&c->runtime.GetTime), runtime_service_slots,
           boot_service_slots, c);
    // Without a ConOut this diverts a zeroed copy that the stub is not given, as table.ConOut then
    // stays null.
    divert(reinterpret_cast<void **>(&c->console), console_slots, first_console_slot, c);
    c->table.BootServices = &c->boot;
    c->table.RuntimeServices = &c->runtime;
    if (system_table->ConOut) c->table.ConOut = &c->console;
    c->original[calibration_slot] = reinterpret_cast<void *>(&bench_one_instruction);
    bench_counter = c;

    bench_counter_start();
    c->thunk_cost = bench_calibrate();
    // The calibration call went through a thunk, so firmware now holds exactly one window's cost.
    // It is kept, then both sums are cleared so that calibration does not count as a firmware
    // call.
    c->window_cost = c->firmware;
    c->firmware = 0;
    c->calls = 0;
    // Restarted so that the copying and calibration above stay out of the figures.
    bench_counter_start();
    return __real_firmware_entry(image_handle, &c->table);
}

void __wrap_uefi_unpack_entry(u32 kernel_address, u32 tree, u32 tree_size) {
    // Read before the hand-off, because the real entry never returns.
    if (bench_counter) bench_counter->at_unpack_entry = bench_counter_read();
    __real_uefi_unpack_entry(kernel_address, tree, tree_size);
}

void __wrap_run_unpacker(u32 dest, u32 arena_start_addr, u32 arena_end_addr) {
    const u32 start = bench_counter_read();
    __real_run_unpacker(dest, arena_start_addr, arena_end_addr);
    const u32 end = bench_counter_read();
    // Looked up only after the decode, which has just written the kernel, figure block included,
    // at dest.
    auto *figures = reinterpret_cast<figure_block *>(dest + figure_block_offset);
    const call_counter *c = bench_counter;
    // Without the magic pair the output is some other kernel, whose bytes must not be overwritten.
    if (!c || figures->magic[0] != figure_magic_0 || figures->magic[1] != figure_magic_1) return;
    figures->at_unpack_entry = c->at_unpack_entry;
    figures->decode_start = start;
    figures->decode_end = end;
    figures->firmware = c->firmware;
    figures->calls = c->calls;
    figures->window_cost = c->window_cost;
    figures->thunk_cost = c->thunk_cost;
}

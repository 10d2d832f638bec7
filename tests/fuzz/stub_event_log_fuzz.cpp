// libFuzzer target for the UEFI stub's event-log copy: the input is a firmware's memory holding
// a TPM event log (either format, any sizes, offsets and counts) and a final-events table, copied
// into the event-log table by the bounded save, and single events sized against a header. A
// minimal system table stands in for the firmware: pool blocks of exactly the asked size from
// the host heap (so a copy past the table is caught), and a configuration table slot.
//
// Input: flags (u8: bit 0 crypto-agile format, bit 1 final-events table given, bit 2 empty log,
// bit 3 failing allocation), then u16 offsets into the memory of the last entry, the final-events
// table, and an event and a header for a single size; the rest of the input is the memory, which
// holds the log from its first byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_firmware.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/services/event_log.h"

namespace {

void *installed_table = nullptr;
size_t installed_bytes = 0;

// The event-log table is the only pool block: ACPI reclaim memory, filled with garbage so that
// whatever the stub does not write shows.
EFI_STATUS EFIAPI fuzz_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    if (type != EfiACPIReclaimMemory) abort();
    const EFI_STATUS status = fuzz::allocate_pool(type, size, buffer);
    if (status != EFI_SUCCESS) return status;
    memset(*buffer, 0xa5, size);
    installed_bytes = size;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fuzz_install_table(const EFI_GUID *, VOID *table) {
    if (installed_table) abort();
    installed_table = table;
    return EFI_SUCCESS;
}

struct fuzz_firmware : fuzz::firmware {
    fuzz_firmware() {
        boot_services.AllocatePool = fuzz_allocate_pool;
        boot_services.InstallConfigurationTable = fuzz_install_table;
    }
};

using fuzz::check;
using fuzz::fail_allocations;
using fuzz::live_pool_blocks;

u16 u16_at(const uint8_t *p) { return static_cast<u16>(p[0] | p[1] << 8); }

constexpr size_t input_header = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_firmware firmware;
    if (size < input_header) return 0;
    const u8 flags = data[0];
    const size_t last_at = u16_at(data + 1), final_at = u16_at(data + 3);
    const size_t event_at = u16_at(data + 5), header_at = u16_at(data + 7);
    const size_t bytes = size - input_header;
    // The memory in a block of exactly its size: any read past it is caught.
    std::vector<uint8_t> memory(data + input_header, data + size);
    const u64 location = reinterpret_cast<uintptr_t>(memory.data());
    const u64 end = location + bytes;
    if (bytes == 0) return 0;

    const u32 format = flags & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    const u64 last = flags & 4 ? 0 : location + last_at;
    const auto *final = flags & 2 && final_at < bytes
                            ? reinterpret_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(memory.data() + final_at)
                            : nullptr;
    fail_allocations = flags & 8;
    installed_table = nullptr;
    log_threshold = 7;
    save_measure_log_within(format, location, last, final, end);
    if (installed_table) {
        const auto *table = static_cast<const measure_log_table *>(installed_table);
        check(table->log_bytes <= bytes && installed_bytes == table->log_bytes + 12u);
        check(memcmp(table->log, memory.data(), table->log_bytes) == 0);
        const u8 *tail = table->log + table->log_bytes;
        check(tail[0] == 0 && tail[1] == 0 && tail[2] == 0);
        check(table->format == format);
        check(!final ? table->final_events_bytes == 0
                     : table->final_events_bytes <= bytes - final_at);
        if (flags & 4) check(table->log_bytes == 0);
        fuzz::free_pool(installed_table);
    }
    check(live_pool_blocks == 0);

    if (event_at < bytes && header_at < bytes) {
        const u32 n = crypto_agile_event_size_within(memory.data() + event_at, memory.data() + header_at, end);
        check(n <= bytes - event_at);
    }
    return 0;
}

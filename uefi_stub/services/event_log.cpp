// The event-log table for the kernel (see event_log.h). Every size read from the firmware's
// records is checked before it is added or used: a bad record ends the sum or refuses the
// copy, it never moves a read or the copy past what can be read or what was allocated.
#include "uefi_stub/services/event_log.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

namespace {

constexpr u64 address_space_end = 1ull << 32;
constexpr u32 tcg_pcr_event2_digest_count = 0x08;
constexpr u32 header_row_bytes = 4;  // {u16 algorithm id, u16 digest size}
static_assert(header_row_bytes == 1u << 2, "rows are counted in bytes with a shift by 2");
constexpr char header_signature[16] = "Spec ID Event03";
static_assert(sizeof header_signature == 16);

const u8 *bytes_at(u64 address) { return reinterpret_cast<const u8 *>(static_cast<uintptr_t>(address)); }
u64 address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

u16 read_u16(u64 address) {
    u16 v;
    memcpy(&v, bytes_at(address), sizeof v);
    return v;
}
u32 read_u32(u64 address) {
    u32 v;
    memcpy(&v, bytes_at(address), sizeof v);
    return v;
}
u64 read_u64(u64 address) {
    u64 v;
    memcpy(&v, bytes_at(address), sizeof v);
    return v;
}

// Whether [address, address + bytes) lies below end (no sum here can wrap 64 bits: every
// address and size is below 2^33).
bool readable(u64 address, u64 bytes, u64 end) { return address <= end && bytes <= end - address; }

bool all_zero(u64 address, u32 bytes) {
    for (u32 i = 0; i < bytes; ++i)
        if (bytes_at(address)[i]) return false;
    return true;
}

// The number of algorithm rows of a valid algorithm header at `header`, or 0. The rows must lie
// inside the header event's own data.
u32 header_rows(u64 header, u64 end) {
    if (!readable(header, header_algorithms, end)) return 0;
    if (read_u32(header) != 0 || read_u32(header + 4) != EV_NO_ACTION) return 0;
    if (!all_zero(header + tcg_pcr_event_digest, 20)) return 0;
    if (memcmp(bytes_at(header + tcg_pcr_event_data), header_signature, sizeof header_signature))
        return 0;
    const u64 rows = read_u32(header + header_algorithm_count);
    // Four bytes a row, summed in 64 bits so that no count wraps.
    const u64 rows_end = header_algorithms + (rows << 2);
    if (rows == 0 || rows_end > tcg_pcr_event_data + u64(read_u32(header + tcg_pcr_event_size)) ||
        !readable(header, rows_end, end))
        return 0;
    return static_cast<u32>(rows);
}

u32 agile_event_size(u64 event, u64 header, u64 end) {
    const u32 rows = header_rows(header, end);
    if (rows == 0 || !readable(event, tcg_pcr_event2_digests, end) ||
        read_u32(event + tcg_pcr_event2_digest_count) != rows)
        return 0;
    u64 position = event + tcg_pcr_event2_digests;
    for (u32 i = 0; i < rows; ++i) {
        if (!readable(position, 2, end)) return 0;
        const u16 id = read_u16(position);
        u32 row = 0;
        while (row < rows && read_u16(header + header_algorithms + row * header_row_bytes) != id)
            ++row;
        if (row == rows) return 0;
        position += 2 + read_u16(header + header_algorithms + row * header_row_bytes + 2);
    }
    if (!readable(position, 4, end)) return 0;
    const u32 event_size = read_u32(position);
    if (read_u32(event + 4) == 0 && event_size == 0) return 0;
    const u64 bytes = position + 4 + event_size - event;
    if (!readable(event, bytes, end) || bytes > 0xffffffffu) return 0;
    return static_cast<u32>(bytes);
}

// Bytes of the log from its location to the end of its last event; false when the log must
// be refused.
bool log_extent(u32 format, u64 location, u64 last_entry, u64 end, u64 *log_bytes) {
    *log_bytes = 0;
    if (last_entry == 0) return true;
    const u64 last = last_entry & 0xffffffffu;
    if (last < location || last > end) return false;
    u64 event_bytes = 0;
    // A format-2 log holding only its algorithm header ends with that header, a TCG_PCR_EVENT.
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last != location) {
        event_bytes = agile_event_size(last, location, end);
    } else {
        if (!readable(last, tcg_pcr_event_data, end)) return false;
        event_bytes = tcg_pcr_event_data + u64(read_u32(last + tcg_pcr_event_size));
    }
    *log_bytes = last - location + event_bytes;
    return readable(location, *log_bytes, end) &&
           *log_bytes <= 0xffffffffu - measure_log_table_extra;
}

// Bytes of the final events, up to the first that fails the size tests or would pass end.
u32 final_events_extent(const EFI_TCG2_FINAL_EVENTS_TABLE *final_events, u64 header, u64 end) {
    const u64 table = address_of(final_events);
    if (!final_events || !readable(table, sizeof(EFI_TCG2_FINAL_EVENTS_TABLE), end)) return 0;
    const u64 count = read_u64(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents));
    const s32 events = static_cast<s32>(static_cast<u32>(count));
    u64 offset = 0;
    for (s32 i = 0; count != 0 && i < events; ++i) {
        const u32 size = agile_event_size(table + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) + offset, header, end);
        if (size == 0) break;
        offset += size;
    }
    return static_cast<u32>(offset);
}

}  // namespace

u32 crypto_agile_event_size_within(const void *event, const void *log_header, u64 readable_end) {
    return agile_event_size(address_of(event), address_of(log_header), readable_end);
}

u32 crypto_agile_event_size(const void *event, const void *log_header) {
    return crypto_agile_event_size_within(event, log_header, address_space_end);
}

void save_measure_log_within(u32 format, u64 log_location, u64 last_entry,
                             const EFI_TCG2_FINAL_EVENTS_TABLE *final_events, u64 readable_end) {
    const u64 location = log_location & 0xffffffffu;
    u64 log_bytes = 0;
    if (location == 0 || !log_extent(format, location, last_entry, readable_end, &log_bytes))
        return;

    EFI_BOOT_SERVICES *bs = boot_services();
    const u32 table_bytes = static_cast<u32>(log_bytes) + measure_log_table_extra;
    u8 *table = nullptr;
    if (bs->AllocatePool(EfiACPIReclaimMemory, table_bytes, reinterpret_cast<void **>(&table)) !=
        EFI_SUCCESS) {
        stub_log(LOG_ERROR "Unable to allocate memory for event log\n");
        return;
    }
    const measure_log_table head = {static_cast<u32>(log_bytes),
                                    final_events_extent(final_events, location, readable_end),
                                    static_cast<u8>(format)};
    memset(table, 0, table_bytes);
    memcpy(table, &head, sizeof head);
    memcpy(table + offsetof(measure_log_table, log), bytes_at(location), static_cast<u32>(log_bytes));
    if (bs->InstallConfigurationTable(&ZALIX_MEASURE_LOG_GUID, table) != EFI_SUCCESS)
        bs->FreePool(table);
}

void save_measure_log(u32 format, u64 log_location, u64 last_entry, u8 truncated,
                      const EFI_TCG2_FINAL_EVENTS_TABLE *final_events) {
    // A truncated log is saved like a whole one: what the firmware kept is still the log.
    (void)truncated;
    save_measure_log_within(format, log_location, last_entry, final_events, address_space_end);
}

void capture_measure_log() {
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    BOOLEAN truncated = 0;
    u32 format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    const EFI_TCG2_FINAL_EVENTS_TABLE *final_events = nullptr;

    void *interface = nullptr;
    if (locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &interface) == EFI_SUCCESS) {
        auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);
        if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated) ==
                EFI_SUCCESS &&
            location != 0) {
            final_events = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
                lookup_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        } else {
            location = 0;
            last = 0;
            truncated = 0;
            if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last,
                                  &truncated) != EFI_SUCCESS)
                return;
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        }
    } else {
        interface = nullptr;
        if (locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return;
        auto *cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(interface);
        const EFI_STATUS status =
            cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
        final_events = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
            lookup_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
        if (status != EFI_SUCCESS) return;
    }
    if (location == 0) return;
    save_measure_log(format, location, last, truncated, final_events);
}

// The firmware's TPM (or confidential-computing) event log, copied into a configuration table
// while boot services still run, so that the kernel can read the whole pre-boot log.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Configuration table under ZALIX_MEASURE_LOG_GUID, EfiACPIReclaimMemory pool of
// log_bytes + 12 bytes: this header, the log, 3 zero bytes.
struct [[gnu::packed]] measure_log_table {
    u32 log_bytes;
    u32 final_events_bytes;  // events already in the final-events table at the copy
    u8 format;               // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    u8 log[];
};
static_assert(sizeof(measure_log_table) == 9);
static_assert(offsetof(measure_log_table, final_events_bytes) == 4);
static_assert(offsetof(measure_log_table, format) == 8);
static_assert(offsetof(measure_log_table, log) == 9);
inline constexpr u32 measure_log_table_extra = 12;

// Firmware records read here (TCG layouts, little-endian, any alignment).
inline constexpr u32 tcg_pcr_event_digest = 0x08;      // TCG_PCR_EVENT: 20-byte SHA-1 digest
inline constexpr u32 tcg_pcr_event_size = 0x1c;        //   EventSize
inline constexpr u32 tcg_pcr_event_data = 0x20;        //   Event
inline constexpr u32 header_algorithm_count = 0x38;   // algorithm header: numberOfAlgorithms
inline constexpr u32 header_algorithms = 0x3c;        //   {u16 id, u16 digest size} rows
inline constexpr u32 tcg_pcr_event2_digests = 0x0c;    // TCG_PCR_EVENT2: after the count at 8

// Takes the firmware's log (TCG2 format 2, else format 1; else the confidential-computing
// log) and saves it with save_measure_log. Writes only the allocation failure's message.
void capture_measure_log();

// Copies the log [log_location, end of the event at last_entry) into a new measure_log_table
// and installs it; with the final-events table (or NULL) it records the bytes of the events
// already there. A format-2 log whose last entry is its location holds only its algorithm
// header, which is copied whole. The truncated flag is not consulted. A log whose last entry
// lies below its location, whose size does not fit 32 bits with the table's header, or that
// would run past the end of the address space is refused: nothing is saved.
void save_measure_log(u32 format, u64 log_location, u64 last_entry, u8 truncated,
                      const EFI_TCG2_FINAL_EVENTS_TABLE *final_events);

// Bytes of the TCG_PCR_EVENT2 at `event`, judged against the algorithm header event at
// `log_header`; 0 when either fails a test, when the header's algorithm rows pass its own
// event data, or when the event passes the end of the address space.
u32 crypto_agile_event_size(const void *event, const void *log_header);

// The same with every read kept below `readable_end` (an address, at most 2^32): the event
// and the header are refused when they would reach it.
u32 crypto_agile_event_size_within(const void *event, const void *log_header, u64 readable_end);

// save_measure_log with every read of the log and the final-events table kept below
// `readable_end`: the log is refused, and the final-events sum stopped, where they would reach it.
void save_measure_log_within(u32 format, u64 log_location, u64 last_entry,
                             const EFI_TCG2_FINAL_EVENTS_TABLE *final_events, u64 readable_end);

#pragma GCC visibility pop

// Tagged measurements into PCR 9: a memory range hashed, extended and logged by the firmware
// (TCG2, else the confidential-computing measurement protocol) as an EV_EVENT_TAG event.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// One thing the stub measures: where it goes and the tagged event that describes it.
struct measured_item {
    u32 pcr_index;
    u32 tag_id;
    u32 description_length;  // bytes of the description, its NUL included
    char description[52];    // NUL-filled to the end
};
static_assert(sizeof(measured_item) == 64);
static_assert(offsetof(measured_item, description_length) == 8);
static_assert(offsetof(measured_item, description) == 12);

// Rows of measured_item_table.
inline constexpr s32 measured_initrd = 0;
inline constexpr s32 measured_load_options = 1;
inline constexpr s32 measured_item_count = 2;

extern const measured_item measured_item_table[measured_item_count];

// The packed tagged-event record handed to HashLogExtendEvent: EFI_TCG2_EVENT (or EFI_CC_EVENT,
// the same layout) whose event data is a TCG_PCR_EVENT tagged event.
struct [[gnu::packed]] tagged_event_record {
    UINT32 Size;  // the whole record
    EFI_TCG2_EVENT_HEADER Header;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    u8 tagged_event_data[];
};
static_assert(sizeof(tagged_event_record) == 26);
static_assert(offsetof(tagged_event_record, Header) == offsetof(EFI_TCG2_EVENT, Header));
static_assert(offsetof(tagged_event_record, tagged_event_id) == 18);
static_assert(offsetof(tagged_event_record, tagged_event_data_size) == 22);
static_assert(offsetof(tagged_event_record, tagged_event_data) == 26);

// Measures `size` bytes at `address` as the tagged event of `row` (measured_initrd or
// measured_load_options). EFI_UNSUPPORTED, without a message and without allocating, when the
// firmware has neither protocol; otherwise EFI_SUCCESS or the failing call's status after a
// WARNING line. A row outside the table is refused with EFI_INVALID_PARAMETER and the same
// warning.
EFI_STATUS extend_pcr_with_event(u32 address, u32 size, s32 row);

#pragma GCC visibility pop

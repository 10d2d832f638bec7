// Tagged measurements into PCR 9 (see measure.h).
#include "uefi_stub/services/measure.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"

// Describes a memory range by one row of this table and has the firmware hash, extend and log it.
// extend_pcr_with_event checks the row, prepares the header, picks TCG2 or else the
// confidential-computing protocol, and joins header, tag and description in a pool block that
// lives only for the call. Failures leave through warn, except that having neither protocol
// returns quietly.
constexpr measured_item measured_item_table[measured_item_count] = {
    {9, 0x8f3b22ec, 13, "Zalix initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The description copy relies on this length: "Zalix initrd" is 12 characters, so 13 with its NUL.
// A zero length also stops the build, because the index wraps outside the array.
constexpr bool descriptions_fit() {
    for (const measured_item &item : measured_item_table)
        if (item.description_length > sizeof item.description ||
            item.description[item.description_length - 1] != '\0')
            return false;
    return true;
}
static_assert(descriptions_fit(), "every description, NUL included, lies inside its field");

// Comparing against the room left above b keeps the test itself from wrapping.
constexpr u32 saturating_add(u32 a, u32 b) { return a > 0xffffffffu - b ? 0xffffffffu : a + b; }

EFI_STATUS warn(s32 row, EFI_STATUS status) {
    stub_log(LOG_WARNING "Failed to measure data for event %d: 0x%lx\n", row, status);
    return status;
}

}  // namespace

EFI_STATUS extend_pcr_with_event(u32 address, u32 size, s32 row) {
    if (row < 0 || row >= measured_item_count) return warn(row, EFI_INVALID_PARAMETER);
    const measured_item &item = measured_item_table[row];
    EFI_BOOT_SERVICES *bs = boot_services();

    tagged_event_record head{};
    // Row 0 gives 13 + 26 = 39 bytes, used both as the record's Size and for the allocation.
    head.Size = saturating_add(item.description_length, sizeof(tagged_event_record));
    head.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    head.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    head.Header.PCRIndex = item.pcr_index;
    head.Header.EventType = EV_EVENT_TAG;

    // The interface that comes back decides, whatever the status says.
    void *tcg2 = nullptr;
    void *cc = nullptr;
    locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &tcg2);
    if (!tcg2) {
        locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc);
        if (!cc) return EFI_UNSUPPORTED;
        // The register the confidential-computing firmware uses for this PCR (an aligned
        // local: the header's field is not).
        EFI_CC_MR_INDEX index = 0;
        head.Header.PCRIndex = 0;
        auto *protocol = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(cc);
        const EFI_STATUS status = protocol->MapPcrToMrIndex(protocol, item.pcr_index, &index);
        if (status != EFI_SUCCESS) return warn(row, status);
        head.Header.PCRIndex = index;
    }

    // Allocated only once a protocol is settled, so the earlier returns have nothing to free.
    u8 *record = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, head.Size, reinterpret_cast<void **>(&record));
    if (status != EFI_SUCCESS) return warn(row, status);
    // Copies the first 18 bytes, Size and Header; the tag fields and description follow from the
    // table row.
    memcpy(record, &head, offsetof(tagged_event_record, tagged_event_id));
    memcpy(record + offsetof(tagged_event_record, tagged_event_id), &item.tag_id, sizeof(u32));
    memcpy(record + offsetof(tagged_event_record, tagged_event_data_size), &item.description_length,
           sizeof(u32));
    memcpy(record + offsetof(tagged_event_record, tagged_event_data), item.description,
           item.description_length);
    // Without tcg2, cc is non-null here, since the lookup above returned otherwise.
    if (tcg2) {
        auto *protocol = static_cast<EFI_TCG2_PROTOCOL *>(tcg2);
        status = protocol->HashLogExtendEvent(protocol, 0, address, size,
                                              reinterpret_cast<EFI_TCG2_EVENT *>(record));
    } else {
        auto *protocol = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(cc);
        status = protocol->HashLogExtendEvent(protocol, 0, address, size,
                                              reinterpret_cast<EFI_CC_EVENT *>(record));
    }
    // Freed before the status is examined, so success and failure both release the record.
    bs->FreePool(record);
    if (status != EFI_SUCCESS) return warn(row, status);
    return EFI_SUCCESS;
}

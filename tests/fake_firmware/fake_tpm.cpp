// The fake firmware's measurement protocols and TCG event-log builders.
#include "tests/fake_firmware/fake_tpm.h"

#include <cstdlib>
#include <cstring>

namespace {

// Lets C-style protocol callbacks, which capture no object, reach the live FakeTpm through this
// pointer: the constructor sets it and fills the protocol tables. Each callback first offers the
// call to FakeFirmware by name and, unless intercepted there, records its arguments before
// answering from the scripted fields. The builders in tcg_log are independent of that state: they
// serialise records to bytes, and Log joins them and fixes them at one address, whose values a
// test then puts into tcg2_log or cc_log.
FakeTpm *current_tpm = nullptr;

// Writes the low byte first whatever the host's byte order, so 0x000b becomes 0b 00.
void put_u16(std::vector<u8> &v, u16 x) {
    v.push_back(u8(x));
    v.push_back(u8(x >> 8));
}
void put_u32(std::vector<u8> &v, u32 x) {
    for (int i = 0; i < 4; ++i) v.push_back(u8(x >> (8 * i)));
}
void put_u64(std::vector<u8> &v, u64 x) {
    for (int i = 0; i < 8; ++i) v.push_back(u8(x >> (8 * i)));
}
void put(std::vector<u8> &v, const std::vector<u8> &bytes) {
    const size_t at = v.size();
    v.resize(at + bytes.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(v.data() + at, bytes.data(), bytes.size());
}

// Callers leave status unset and read it only when this returns true. An intercepted call returns
// before FakeTpm sees it, so it appears in none of the recorded lists.
bool intercepted(const char *name, EFI_STATUS &status) {
    return FakeFirmware::current()->intercept(name, status, true);
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                     BOOLEAN *truncated) {
    EFI_STATUS status;
    if (intercepted("GetEventLog", status)) return status;
    return FakeTpm::current()->get_event_log(FakeTpm::tcg2, format, location, last, truncated);
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64 flags,
                                             EFI_PHYSICAL_ADDRESS address, UINT64 length,
                                             EFI_TCG2_EVENT *event) {
    EFI_STATUS status;
    if (intercepted("HashLogExtendEvent", status)) return status;
    return FakeTpm::current()->extend(FakeTpm::tcg2, flags, address, length, event);
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_EVENT_LOG_FORMAT format,
                                   EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                   BOOLEAN *truncated) {
    EFI_STATUS status;
    if (intercepted("GetEventLog", status)) return status;
    return FakeTpm::current()->get_event_log(FakeTpm::cc, format, location, last, truncated);
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *, UINT64 flags,
                                           EFI_PHYSICAL_ADDRESS address, UINT64 length,
                                           EFI_CC_EVENT *event) {
    EFI_STATUS status;
    if (intercepted("HashLogExtendEvent", status)) return status;
    return FakeTpm::current()->extend(FakeTpm::cc, flags, address, length, event);
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *, UINT32 pcr,
                                         EFI_CC_MR_INDEX *index) {
    EFI_STATUS status;
    if (intercepted("MapPcrToMrIndex", status)) return status;
    FakeTpm &tpm = *FakeTpm::current();
    // Recorded ahead of the checks, so a refused call is listed too.
    tpm.mapped_pcrs_.push_back(pcr);
    if (!index) return EFI_INVALID_PARAMETER;
    // A failing map_status leaves *index untouched; otherwise PCR 4 with the default offset 1
    // gives 5.
    if (tpm.map_status != EFI_SUCCESS) return tpm.map_status;
    *index = pcr + tpm.mr_offset;
    return EFI_SUCCESS;
}

}  // namespace

namespace tcg_log {

std::vector<u8> algorithm_header(const std::vector<Digest> &algorithms, u8 extra) {
    std::vector<u8> data(16);
    // The 15 characters and their terminating NUL fill the 16-byte signature exactly.
    std::memcpy(data.data(), "Spec ID Event03", 16);
    put_u32(data, 0);  // platformClass
    data.push_back(0);  // specVersionMinor
    data.push_back(2);  // specVersionMajor
    data.push_back(2);  // specErrata
    data.push_back(1);  // uintnSize: 32 bits
    // Each row takes 4 bytes. With two algorithms and no extra bytes, data is 28 + 8 + 1 = 37
    // bytes long, and the whole event 32 + 37 = 69.
    put_u32(data, static_cast<u32>(algorithms.size()));
    for (const Digest &d : algorithms) {
        put_u16(data, d.algorithm);
        put_u16(data, d.bytes);
    }
    // The length byte comes before the vendor bytes it counts: extra = 3 appends 03 00 01 02.
    data.push_back(extra);
    for (u8 i = 0; i < extra; ++i) data.push_back(i);
    std::vector<u8> event;
    put_u32(event, 0);             // PCRIndex
    put_u32(event, EV_NO_ACTION);  // EventType
    // resize zero-fills the 20-byte digest field.
    event.resize(event.size() + 20);
    put_u32(event, static_cast<u32>(data.size()));
    put(event, data);
    return event;
}

std::vector<u8> agile_event(u32 pcr, u32 type, const std::vector<Digest> &digests,
                            const std::vector<u8> &data) {
    std::vector<u8> event;
    put_u32(event, pcr);
    put_u32(event, type);
    put_u32(event, static_cast<u32>(digests.size()));
    for (const Digest &d : digests) {
        put_u16(event, d.algorithm);
        // Adding the algorithm number makes digests of one event differ: SHA-1 starts at 0x44,
        // SHA-256 at 0x4b.
        for (u16 i = 0; i < d.bytes; ++i) event.push_back(u8(0x40 + i + d.algorithm));
    }
    put_u32(event, static_cast<u32>(data.size()));
    put(event, data);
    return event;
}

std::vector<u8> pcr_event(u32 pcr, u32 type, const std::vector<u8> &data) {
    std::vector<u8> event;
    put_u32(event, pcr);
    put_u32(event, type);
    for (int i = 0; i < 20; ++i) event.push_back(u8(0x80 + i));
    put_u32(event, static_cast<u32>(data.size()));
    put(event, data);
    return event;
}

std::vector<u8> final_events_table(u64 count, const std::vector<std::vector<u8>> &events) {
    std::vector<u8> table;
    put_u64(table, 1);
    // The count is written as given, not taken from events, so a table can claim more or fewer
    // events than it holds.
    put_u64(table, count);
    for (const auto &e : events) put(table, e);
    return table;
}

void Log::add(const std::vector<u8> &event) {
    // The placed buffer never grows, so a later event would be missing behind the addresses
    // already handed out.
    if (buffer_) std::abort();  // the log was placed already
    offsets_.push_back(bytes_.size());
    put(bytes_, event);
}

u8 *Log::placed() {
    // Copies once, so every later call returns the same address for the life of the Log. An empty
    // log still gets a non-null zero-length buffer and counts as placed.
    if (!buffer_) {
        buffer_.reset(new u8[bytes_.size()]);
        if (!bytes_.empty()) std::memcpy(buffer_.get(), bytes_.data(), bytes_.size());
    }
    return buffer_.get();
}

u64 Log::location() { return reinterpret_cast<uintptr_t>(placed()); }

u64 Log::last_entry() {
    // Events of 69 and 40 bytes have offsets 0 and 69, so the result is location() + 69. An empty
    // log returns 0 without being placed, so events can still be added.
    return offsets_.empty() ? 0 : location() + offsets_.back();
}

}  // namespace tcg_log

FakeTpm *FakeTpm::current() { return current_tpm; }

FakeTpm::FakeTpm(FakeFirmware &fw) : fw_(fw) {
    current_tpm = this;
    // The stub calls no other member: those stay null.
    tcg2_protocol_.GetEventLog = tcg2_get_event_log;
    tcg2_protocol_.HashLogExtendEvent = tcg2_hash_log_extend_event;
    cc_protocol_.GetEventLog = cc_get_event_log;
    cc_protocol_.HashLogExtendEvent = cc_hash_log_extend_event;
    cc_protocol_.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
}

FakeTpm::~FakeTpm() {
    // A newer FakeTpm may have taken over the pointer; destroying an older one must not clear it.
    if (current_tpm == this) current_tpm = nullptr;
}

void FakeTpm::install_tcg2() { fw_.add_protocol(fake_guid::EFI_TCG2_PROTOCOL_GUID, &tcg2_protocol_); }

void FakeTpm::install_cc() { fw_.add_protocol(fake_guid::EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc_protocol_); }

EFI_STATUS FakeTpm::get_event_log(Kind kind, u32 format, EFI_PHYSICAL_ADDRESS *location,
                                  EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
    // Logged before validation, so requests with null pointers or an unscripted format are visible
    // to the test.
    log_requests_.push_back({kind, format});
    if (!location || !last_entry || !truncated) return EFI_INVALID_PARAMETER;
    const auto &answers = kind == tcg2 ? tcg2_log : cc_log;
    const auto it = answers.find(format);
    if (it == answers.end()) return EFI_INVALID_PARAMETER;
    // The status does not depend on write: an answer can fail and still fill the outputs, or
    // succeed and leave them alone.
    if (it->second.write) {
        *location = it->second.location;
        *last_entry = it->second.last_entry;
        *truncated = it->second.truncated;
    }
    return it->second.status;
}

EFI_STATUS FakeTpm::extend(Kind kind, u64 flags, u64 address, u64 length, const void *record) {
    Extend e{kind, flags, address, length, {}, {}};
    if (record) {
        u32 size;
        // The record starts with its 32-bit Size, which counts the whole record, these four bytes
        // included; that many bytes must be readable. memcpy avoids relying on the record's
        // alignment.
        std::memcpy(&size, record, sizeof size);
        auto *p = static_cast<const u8 *>(record);
        e.record.assign(p, p + size);
    }
    // Any bit set in the upper half of either value is reported and the memory is not read. The
    // call is still recorded, with data empty. A zero length reads nothing either, whatever the
    // address.
    if (address >> 32 || length >> 32) {
        fw_.violation("HashLogExtendEvent: range beyond 4 GiB");
    } else if (length) {
        auto *p = reinterpret_cast<const u8 *>(static_cast<uintptr_t>(address));
        e.data.assign(p, p + length);
    }
    extends_.push_back(std::move(e));
    return extend_status;
}

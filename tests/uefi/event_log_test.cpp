// The event-log table: which firmware log is taken, how far it is copied, the final-events
// bytes, the table's layout, and the firmware records whose sizes cannot be trusted.
#include "uefi_stub/services/event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tpm.h"
#include "uefi_stub/log.h"

namespace {

using tcg_log::agile_event;
using tcg_log::Digest;
using tcg_log::sha1;
using tcg_log::sha256;

const std::vector<Digest> both_banks = {{sha1, 20}, {sha256, 32}};
const std::string no_memory = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

std::vector<u8> bytes(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed + 7 * i);
    return v;
}

// A crypto-agile log: the algorithm header and `events` events of both banks.
tcg_log::Log agile_log(int events = 3) {
    tcg_log::Log log(both_banks);
    for (int i = 0; i < events; ++i) log.add(agile_event(i, 0x80000000u + i, both_banks, bytes(5 + i, u8(i))));
    return log;
}

// Events of a final-events table (no algorithm header of its own).
std::vector<std::vector<u8>> final_events(int n) {
    std::vector<std::vector<u8>> v;
    for (int i = 0; i < n; ++i) v.push_back(agile_event(9, 6, both_banks, bytes(3 + i, u8(0x30 + i))));
    return v;
}

size_t total(const std::vector<std::vector<u8>> &events, size_t first = 0, size_t count = ~size_t(0)) {
    size_t sum = 0;
    for (size_t i = first; i < events.size() && i - first < count; ++i) sum += events[i].size();
    return sum;
}

class EventLog : public ::testing::Test {
  protected:
    void SetUp() override { log_threshold = 7; }

    const measure_log_table *installed() const {
        return static_cast<const measure_log_table *>(fw.find_table(ZALIX_MEASURE_LOG_GUID));
    }
    // The one table, its pool block, its copy of the log's first `log_bytes` bytes.
    void expect_table(u8 format, const std::vector<u8> &log, size_t log_bytes, u32 final_bytes) {
        const measure_log_table *t = installed();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->log_bytes, log_bytes);
        EXPECT_EQ(t->final_events_bytes, final_bytes);
        EXPECT_EQ(t->format, format);
        ASSERT_LE(log_bytes, log.size());
        EXPECT_EQ(std::memcmp(t->log, log.data(), log_bytes), 0);
        EXPECT_EQ(std::vector<u8>(t->log + log_bytes, t->log + log_bytes + 3), std::vector<u8>(3, 0));
        const auto live = fw.live_allocations();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_TRUE(live[0].pool);
        EXPECT_EQ(live[0].type, u32(EfiACPIReclaimMemory));
        EXPECT_EQ(live[0].bytes, log_bytes + 12);
        EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(t));
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }
    void expect_nothing() {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }
    void save(u32 format, tcg_log::Log &log, const void *final = nullptr) {
        save_measure_log(format, log.location(), log.last_entry(), 0,
                         static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(final));
    }

    FakeFirmware fw;
    FakeTpm tpm{fw};
};

// ---- which log is taken --------------------------------------------------------------------

struct CaptureCase {
    const char *name;
    bool tcg2, cc;
    bool tcg2_format2, tcg2_format2_at_zero, tcg2_format1, cc_format2;
    u8 format;  // 0: nothing saved
    int final_from;  // 0: no final-events bytes, 1: the TCG2 table's, 2: the CC table's
    std::vector<u32> requests;  // formats asked for, in order
};
void PrintTo(const CaptureCase &c, std::ostream *os) { *os << c.name; }

class EventLogCapture : public EventLog, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(EventLogCapture, TakesTheLogTheFirmwareOffers) {
    const CaptureCase &c = GetParam();
    tcg_log::Log agile = agile_log();
    tcg_log::Log legacy;
    legacy.add(tcg_log::pcr_event(0, 8, bytes(4, 1)));
    legacy.add(tcg_log::pcr_event(7, 5, bytes(10, 2)));
    // Final-events tables of different sizes under both GUIDs: the size tells which was read.
    const auto tcg2_final_events = final_events(2), cc_final_events = final_events(3);
    tcg_log::Log tcg2_final, cc_final;
    tcg2_final.add(tcg_log::final_events_table(2, tcg2_final_events));
    cc_final.add(tcg_log::final_events_table(3, cc_final_events));
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(tcg2_final.location()));
    fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(cc_final.location()));
    if (c.cc) tpm.install_cc();
    if (c.tcg2) tpm.install_tcg2();
    if (c.tcg2_format2) tpm.tcg2_log[2] = {EFI_SUCCESS, agile.location(), agile.last_entry()};
    if (c.tcg2_format2_at_zero) tpm.tcg2_log[2] = {EFI_SUCCESS, 0, agile.last_entry()};
    if (c.tcg2_format1) tpm.tcg2_log[1] = {EFI_SUCCESS, legacy.location(), legacy.last_entry(), 1};
    if (c.cc_format2) tpm.cc_log[2] = {EFI_SUCCESS, agile.location(), agile.last_entry()};

    capture_measure_log();

    std::vector<u32> requests;
    for (const auto &r : tpm.log_requests()) {
        EXPECT_EQ(r.kind, c.tcg2 ? FakeTpm::tcg2 : FakeTpm::cc);
        requests.push_back(r.format);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(fw.console_text(), "");
    if (c.format == 0) return expect_nothing();
    const u32 final_bytes = c.final_from == 1   ? u32(total(tcg2_final_events))
                            : c.final_from == 2 ? u32(total(cc_final_events))
                                                : 0;
    if (c.format == 2) {
        expect_table(2, agile.bytes(), agile.bytes().size(), final_bytes);
    } else {
        // (last - location) + 0x20 + 10 data bytes.
        EXPECT_EQ(legacy.bytes().size(), legacy.offsets().back() + 42);
        expect_table(1, legacy.bytes(), legacy.bytes().size(), final_bytes);
    }
    if (c.tcg2) {
        EXPECT_EQ(fw.count("LocateProtocol"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EventLogCapture,
    ::testing::Values(
        CaptureCase{"Tcg2Format2", true, false, true, false, false, false, 2, 1, {2}},
        CaptureCase{"Tcg2WinsOverCc", true, true, true, false, false, true, 2, 1, {2}},
        CaptureCase{"Tcg2Format1Only", true, false, false, false, true, false, 1, 0, {2, 1}},
        CaptureCase{"Tcg2Format2AtZeroAsksFormat1", true, false, false, true, true, false, 1, 0, {2, 1}},
        CaptureCase{"Tcg2NoLog", true, false, false, false, false, false, 0, 0, {2, 1}},
        CaptureCase{"CcFormat2", false, true, false, false, false, true, 2, 2, {2}},
        CaptureCase{"CcNoLogNoFormat1", false, true, false, false, false, false, 0, 0, {2}},
        CaptureCase{"Neither", false, false, false, false, false, false, 0, 0, {}}),
    [](const ::testing::TestParamInfo<CaptureCase> &info) { return info.param.name; });

// A firmware that answers success without an interface: nothing is called through it.
EFI_STATUS EFIAPI locate_nothing_successfully(const EFI_GUID *, VOID *, VOID **interface) {
    *interface = nullptr;
    return EFI_SUCCESS;
}

TEST_F(EventLog, SuccessWithoutAnInterfaceIsNoProtocol) {
    fw.boot_services.LocateProtocol = locate_nothing_successfully;
    capture_measure_log();
    EXPECT_TRUE(tpm.log_requests().empty());
    expect_nothing();
}

TEST_F(EventLog, Format1LogAtZeroSavesNothing) {
    tpm.install_tcg2();
    tpm.tcg2_log[1] = {EFI_SUCCESS, 0, 0};
    capture_measure_log();
    expect_nothing();
}

// ---- how far the log is copied ---------------------------------------------------------------

TEST_F(EventLog, AgileLastEventSizeFollowsTheHeadersBanks) {
    tcg_log::Log log(both_banks);
    log.add(agile_event(4, 5, both_banks, bytes(8, 3)));
    const std::vector<u8> last = agile_event(9, 6, both_banks, bytes(8, 4));
    ASSERT_EQ(last.size(), 80u);  // 12 + (2 + 20) + (2 + 32) + 4 + 8
    log.add(last);
    save(2, log);
    expect_table(2, log.bytes(), log.bytes().size(), 0);
}

TEST_F(EventLog, AgileLastEventWithTooFewDigestsEndsTheCopyBeforeIt) {
    tcg_log::Log log(both_banks);
    log.add(agile_event(4, 5, both_banks, bytes(8, 3)));
    log.add(agile_event(9, 6, {{sha256, 32}}, bytes(8, 4)));
    save(2, log);
    expect_table(2, log.bytes(), log.offsets().back(), 0);
}

// The firmware reports a log holding only its algorithm header with the header as the last
// entry: the header is copied, and the final events are still judged against it.
TEST_F(EventLog, AgileLogOfOnlyItsHeaderCopiesTheHeader) {
    const auto events = final_events(2);
    tcg_log::Log final;
    final.add(tcg_log::final_events_table(2, events));
    tcg_log::Log log(both_banks);
    ASSERT_EQ(log.last_entry(), log.location());
    save(2, log, reinterpret_cast<const void *>(final.location()));
    expect_table(2, log.bytes(), log.bytes().size(), u32(total(events)));
}

TEST_F(EventLog, AgileHeaderOnlyLogPassingItsReadableEndIsRefused) {
    tcg_log::Log log(both_banks);
    save_measure_log_within(2, log.location(), log.last_entry(), nullptr,
                            log.location() + log.bytes().size() - 1);
    expect_nothing();
}

// A last entry whose fixed part passes the end: its size field is not read (the buffer ends
// there, for the sanitizer build), and the log is refused.
TEST_F(EventLog, LastEntryWhoseFixedPartPassesTheEndIsRefused) {
    const struct {
        const char *what;
        u32 format;
        tcg_log::Log log;
    } rows[] = {{"format 1", 1, [] {
                     tcg_log::Log l;
                     l.add(tcg_log::pcr_event(0, 8, bytes(4, 1)));
                     l.add(tcg_log::pcr_event(7, 5, bytes(10, 2)));
                     return l;
                 }()},
                {"format 2, only the header", 2, tcg_log::Log(both_banks)}};
    for (const auto &row : rows) {
        const size_t last = row.log.offsets().back();
        const size_t cut = last + 0x1f;  // one byte short of the fixed part
        std::unique_ptr<u8[]> piece(new u8[cut]);
        std::memcpy(piece.get(), row.log.bytes().data(), cut);
        const u64 location = reinterpret_cast<uintptr_t>(piece.get());
        save_measure_log_within(row.format, location, location + last, nullptr, location + cut);
        SCOPED_TRACE(row.what);
        expect_nothing();
    }
}

// A crypto-agile last entry at the readable end itself: nothing of it can be read, it counts
// 0 like one that crosses the end, and the copy stops in front of it.
TEST_F(EventLog, AgileLastEntryAtTheReadableEndEndsTheCopyBeforeIt) {
    tcg_log::Log log = agile_log();
    save_measure_log_within(2, log.location(), log.last_entry(), nullptr, log.last_entry());
    expect_table(2, log.bytes(), log.offsets().back(), 0);
}

// A location whose low 32 bits are 0 is no log, even one without events.
TEST_F(EventLog, LocationWithZeroLowHalfSavesNothing) {
    save_measure_log(2, 1ull << 32, 0, 0, nullptr);
    save_measure_log(1, 1ull << 32, 0, 0, nullptr);
    expect_nothing();
}

TEST_F(EventLog, EmptyLogStillGetsATable) {
    tcg_log::Log log = agile_log();
    save_measure_log(2, log.location(), 0, 0, nullptr);
    expect_table(2, log.bytes(), 0, 0);
}

TEST_F(EventLog, TruncatedLogIsSavedWhole) {
    tcg_log::Log log = agile_log();
    save_measure_log(2, log.location(), log.last_entry(), 1, nullptr);
    expect_table(2, log.bytes(), log.bytes().size(), 0);
}

TEST_F(EventLog, OnlyTheLowHalfOfTheAddressesIsUsed) {
    tcg_log::Log log = agile_log();
    save_measure_log(2, log.location() | (1ull << 40), log.last_entry() | (1ull << 36), 0, nullptr);
    expect_table(2, log.bytes(), log.bytes().size(), 0);
}

// ---- the final-events bytes -------------------------------------------------------------------

struct FinalCase {
    const char *name;
    u64 count;               // NumberOfEvents
    int present;             // events in the table
    int bad;                 // index of an event with an unknown algorithm (-1: none)
    size_t zero_fill;        // zero bytes behind the events (an unused final-log area)
    int counted;             // events whose bytes are summed
};
void PrintTo(const FinalCase &c, std::ostream *os) { *os << c.name; }

class EventLogFinal : public EventLog, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(EventLogFinal, SumsTheEventsUpToTheFirstThatFails) {
    const FinalCase &c = GetParam();
    auto events = final_events(c.present);
    if (c.bad >= 0) events[c.bad] = agile_event(9, 6, {{sha1, 20}, {0x0012, 32}}, bytes(3, 9));
    std::vector<u8> table = tcg_log::final_events_table(c.count, events);
    table.resize(table.size() + c.zero_fill);
    tcg_log::Log final;
    final.add(table);
    tcg_log::Log log = agile_log();
    save(2, log, reinterpret_cast<const void *>(final.location()));
    expect_table(2, log.bytes(), log.bytes().size(), u32(total(events, 0, c.counted)));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, EventLogFinal,
    ::testing::Values(FinalCase{"AllThree", 3, 3, -1, 0, 3},
                      FinalCase{"SecondHasAnUnknownAlgorithm", 3, 3, 1, 0, 1},
                      FinalCase{"FirstBad", 3, 3, 0, 0, 0},
                      FinalCase{"CountBelowTheEvents", 2, 4, -1, 0, 2},
                      FinalCase{"CountOfOne", 1, 2, -1, 0, 1},
                      FinalCase{"CountAboveTheEvents", 7, 2, -1, 64, 2},
                      FinalCase{"NoEvents", 0, 0, -1, 64, 0},
                      FinalCase{"OnlyHighCountBits", 1ull << 32, 2, -1, 0, 0},
                      FinalCase{"NegativeLowCount", 0x80000001u, 2, -1, 64, 0},
                      FinalCase{"HighBitsIgnored", (1ull << 32) + 1, 2, -1, 0, 1}),
    [](const ::testing::TestParamInfo<FinalCase> &info) { return info.param.name; });

// ---- the event-size tests ---------------------------------------------------------------------

struct SizeCase {
    const char *name;
    size_t header_at;    // offset into the header event of a changed byte (SIZE_MAX: none)
    u8 header_value;
    std::vector<Digest> digests;
    u32 type;
    size_t data;
    bool valid;
    std::vector<Digest> banks = both_banks;  // the header's algorithms
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

const std::vector<Digest> one_bank = {{sha256, 32}};

class EventSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EventSize, AnEventCountsOnlyAgainstAValidHeader) {
    const SizeCase &c = GetParam();
    std::vector<u8> header = tcg_log::algorithm_header(c.banks);
    if (c.header_at != SIZE_MAX) header[c.header_at] = c.header_value;
    const std::vector<u8> event = agile_event(9, c.type, c.digests, bytes(c.data, 1));
    // One byte in front: the event and its fields lie at odd addresses.
    std::vector<u8> unaligned(event.size() + 1);
    std::memcpy(unaligned.data() + 1, event.data(), event.size());
    EXPECT_EQ(crypto_agile_event_size(unaligned.data() + 1, header.data()), c.valid ? event.size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, EventSize,
    ::testing::Values(
        SizeCase{"Valid", SIZE_MAX, 0, both_banks, 6, 8, true},
        SizeCase{"BanksInAnotherOrder", SIZE_MAX, 0, {{sha256, 32}, {sha1, 20}}, 6, 8, true},
        SizeCase{"HeaderPcrNotZero", 0, 1, both_banks, 6, 8, false},
        SizeCase{"HeaderNotNoAction", 4, 4, both_banks, 6, 8, false},
        SizeCase{"HeaderDigestNotZero", 8 + 19, 1, both_banks, 6, 8, false},
        SizeCase{"SignatureOtherVersion", 0x20 + 14, '2', both_banks, 6, 8, false},
        SizeCase{"SignatureWithoutNul", 0x20 + 15, ' ', both_banks, 6, 8, false},
        SizeCase{"HeaderCountsNoAlgorithm", 0x38, 0, {}, 6, 8, false},
        SizeCase{"TooFewDigests", SIZE_MAX, 0, {{sha1, 20}}, 6, 8, false},
        SizeCase{"UnknownAlgorithm", SIZE_MAX, 0, {{sha1, 20}, {0x0c, 48}}, 6, 8, false},
        SizeCase{"TypeAndSizeZero", SIZE_MAX, 0, both_banks, 0, 0, false},
        SizeCase{"TypeZeroWithData", SIZE_MAX, 0, both_banks, 0, 1, true},
        SizeCase{"NoDataOfTypeSix", SIZE_MAX, 0, both_banks, 6, 0, true},
        // A header of one algorithm, and events of one digest: a failed header test must
        // count no row at all, not one.
        SizeCase{"OneBank", SIZE_MAX, 0, one_bank, 6, 8, true, one_bank},
        SizeCase{"OneBankHeaderPcrNotZero", 0, 1, one_bank, 6, 8, false, one_bank},
        SizeCase{"OneBankHeaderNotNoAction", 4, 4, one_bank, 6, 8, false, one_bank},
        SizeCase{"OneBankHeaderDigestFirstByteNotZero", 8, 1, one_bank, 6, 8, false, one_bank},
        SizeCase{"OneBankHeaderDigestLastByteNotZero", 8 + 19, 1, one_bank, 6, 8, false, one_bank},
        SizeCase{"OneBankSignatureOtherVersion", 0x20 + 14, '2', one_bank, 6, 8, false, one_bank}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return info.param.name; });

TEST(EventSizeRows, FirstRowOfAnAlgorithmGivesItsSize) {
    const std::vector<u8> header = tcg_log::algorithm_header({{sha1, 20}, {sha1, 32}});
    const std::vector<u8> event = agile_event(9, 6, {{sha1, 20}, {sha1, 20}}, bytes(4, 1));
    EXPECT_EQ(crypto_agile_event_size(event.data(), header.data()), event.size());
}

// ---- sizes the firmware's records cannot be trusted with ---------------------------------------

TEST_F(EventLog, LastEntryBelowTheLocationIsRefused) {
    tcg_log::Log log = agile_log();
    save_measure_log(2, log.location() + log.offsets()[1], log.location(), 0, nullptr);
    save_measure_log(1, log.location() + 0x40, log.location(), 0, nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    expect_nothing();
}

TEST_F(EventLog, Format1SizesThatWrapOrPassTheAddressSpaceAreRefused) {
    // The last event's EventSize makes the log, or the log with the table's 12 bytes, pass
    // 32 bits, or the copy run past 4 GiB: nothing is allocated or copied.
    for (u32 event_size : {0xffffffffu, 0xffffffe0u, 0xffffffd0u, 0xc0000000u}) {
        SCOPED_TRACE(event_size);
        tcg_log::Log log;
        log.add(tcg_log::pcr_event(0, 8, bytes(4, 1)));
        std::vector<u8> last = tcg_log::pcr_event(0, 8, bytes(4, 2));
        std::memcpy(&last[0x1c], &event_size, 4);
        log.add(last);
        save(1, log);
        EXPECT_EQ(fw.count("AllocatePool"), 0u);
        expect_nothing();
    }
}

TEST_F(EventLog, HeaderRowsBeyondItsOwnDataFailTheHeader) {
    // The header claims 2^30 algorithms but carries two rows: its rows are not read past
    // its data, and the last event, judged against it, counts 0.
    tcg_log::Log log;
    std::vector<u8> header = tcg_log::algorithm_header(both_banks);
    const u32 claimed = 1u << 30;
    std::memcpy(&header[0x38], &claimed, 4);
    log.add(header);
    log.add(agile_event(9, 6, both_banks, bytes(4, 1)));
    save(2, log);
    expect_table(2, log.bytes(), log.offsets().back(), 0);
}

TEST(EventSizeRows, RowsPastTheHeadersDataAreNotRead) {
    // The header claims a third algorithm that its data does not hold; the bytes behind its
    // data would read as algorithm 0 with 5-byte digests, which the event carries.
    std::vector<u8> memory = tcg_log::algorithm_header(both_banks);
    const u32 claimed = 3;
    std::memcpy(&memory[0x38], &claimed, 4);
    memory.insert(memory.end(), {0x00, 0x05, 0x00});
    const std::vector<u8> event = agile_event(9, 6, {{sha1, 20}, {sha256, 32}, {0, 5}}, bytes(4, 1));
    EXPECT_EQ(crypto_agile_event_size(event.data(), memory.data()), 0u);
}

TEST_F(EventLog, HeaderRowsFillingItsDataExactlyAreRead) {
    // No vendor-info byte: the rows end the header's data.
    std::vector<u8> header = tcg_log::algorithm_header(both_banks);
    header.pop_back();
    const u32 data = u32(header.size() - 0x20);
    std::memcpy(&header[0x1c], &data, 4);
    const std::vector<u8> event = agile_event(9, 6, both_banks, bytes(4, 1));
    EXPECT_EQ(crypto_agile_event_size(event.data(), header.data()), event.size());
    header[0x1c] -= 1;
    EXPECT_EQ(crypto_agile_event_size(event.data(), header.data()), 0u);
}

// Records cut at every length, at the end of a buffer of exactly that length: they count 0 and
// nothing past the buffer is read (the sanitizer build checks); whole, the event counts its size.
u32 size_in_piece(const std::vector<u8> &first, const std::vector<u8> &second, size_t cut,
                  bool event_first) {
    std::unique_ptr<u8[]> piece(new u8[first.size() + cut]);
    std::memcpy(piece.get(), first.data(), first.size());
    std::memcpy(piece.get() + first.size(), second.data(), cut);
    const u64 end = reinterpret_cast<uintptr_t>(piece.get()) + first.size() + cut;
    u8 *a = piece.get(), *b = piece.get() + first.size();
    return event_first ? crypto_agile_event_size_within(a, b, end)
                       : crypto_agile_event_size_within(b, a, end);
}

TEST(EventSizeWithin, RecordsCutShortAreRefusedWithoutReadingPastTheEnd) {
    const std::vector<u8> header = tcg_log::algorithm_header(both_banks);
    const std::vector<u8> event = agile_event(9, 6, both_banks, bytes(9, 1));
    for (size_t cut = 0; cut <= event.size(); ++cut)
        EXPECT_EQ(size_in_piece(header, event, cut, false), cut == event.size() ? event.size() : 0u) << cut;
    // Without data the event ends with its size field, which may end the buffer.
    const std::vector<u8> bare = agile_event(9, 6, both_banks, {});
    for (size_t cut = 0; cut <= bare.size(); ++cut)
        EXPECT_EQ(size_in_piece(header, bare, cut, false), cut == bare.size() ? bare.size() : 0u) << "bare " << cut;
    // The header is read up to the end of its algorithm rows.
    const size_t rows_end = 0x3c + 4 * both_banks.size();
    for (size_t cut = 0; cut <= rows_end; ++cut)
        EXPECT_EQ(size_in_piece(event, header, cut, true), cut == rows_end ? event.size() : 0u) << cut;
}

// The same with the whole header in memory behind the event, only the end cutting it: a
// header whose fixed part or rows pass the end counts no row, whatever its bytes say.
TEST(EventSizeWithin, HeaderPassingTheEndCountsNoRow) {
    for (const auto &banks : {both_banks, one_bank}) {
        const std::vector<u8> header = tcg_log::algorithm_header(banks);
        std::vector<u8> memory = agile_event(9, 6, banks, bytes(9, 1));
        const size_t event_bytes = memory.size();
        memory.insert(memory.end(), header.begin(), header.end());
        const u8 *at = memory.data() + event_bytes;
        const size_t rows_end = 0x3c + 4 * banks.size();
        for (size_t cut = 0; cut <= rows_end; ++cut)
            EXPECT_EQ(crypto_agile_event_size_within(memory.data(), at, reinterpret_cast<uintptr_t>(at) + cut),
                      cut == rows_end ? event_bytes : 0u)
                    << banks.size() << " banks, cut at " << cut;
    }
}

TEST_F(EventLog, LogsPassingTheirReadableEndAreRefusedOrClipped) {
    tcg_log::Log log = agile_log();
    const u64 location = log.location(), last = log.last_entry();
    const size_t whole = log.bytes().size();
    // The last entry itself beyond the end: refused.
    save_measure_log_within(2, location, last, nullptr, last - 1);
    expect_nothing();
    // The last event crosses the end: it counts 0, the copy stops in front of it.
    save_measure_log_within(2, location, last, nullptr, location + whole - 1);
    expect_table(2, log.bytes(), log.offsets().back(), 0);
}

TEST_F(EventLog, FinalEventsStopAtTheReadableEnd) {
    // The log and, behind it, the final-events table in one buffer; the end cuts the third event.
    const auto events = final_events(3);
    tcg_log::Log memory = agile_log();
    memory.add(tcg_log::final_events_table(3, events));
    const u64 location = memory.location();
    const size_t log_bytes = memory.offsets().back();
    const u64 last = location + memory.offsets()[memory.offsets().size() - 2];
    const u64 final = location + log_bytes;
    const u64 end = final + 16 + events[0].size() + events[1].size() + 4;
    save_measure_log_within(2, location, last, reinterpret_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(final),
                            end);
    expect_table(2, memory.bytes(), log_bytes, u32(total(events, 0, 2)));
}

// ---- allocation and installation ---------------------------------------------------------------

TEST_F(EventLog, FailedAllocationIsTheOnlyMessage) {
    tcg_log::Log log = agile_log();
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    save(2, log);
    EXPECT_EQ(fw.console_text(), no_memory);
    expect_nothing();
}

TEST_F(EventLog, FailedInstallationFreesTheTableSilently) {
    tcg_log::Log log = agile_log();
    fw.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    save(2, log);
    EXPECT_EQ(fw.count("FreePool"), 1u);
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing();
}

// Every firmware call of the capture, failed in turn: a whole table or none, nothing leaked,
// and no message but the allocation's.
TEST(EventLogSweep, EveryFailingCallSavesWholeOrNothing) {
    std::unique_ptr<FakeTpm> tpm;
    tcg_log::Log log = agile_log();
    const auto events = final_events(2);
    tcg_log::Log final;
    final.add(tcg_log::final_events_table(2, events));
    log_threshold = 7;
    const unsigned calls = sweep_failures(
        [&](FakeFirmware &fw) {
            tpm.reset();
            tpm = std::make_unique<FakeTpm>(fw);
            tpm->install_tcg2();
            tpm->tcg2_log[2] = {EFI_SUCCESS, log.location(), log.last_entry()};
            fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(final.location()));
        },
        [&](FakeFirmware &) {
            capture_measure_log();
            return EFI_SUCCESS;
        },
        [&](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
            EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
            const auto *t = static_cast<const measure_log_table *>(run.fw.find_table(ZALIX_MEASURE_LOG_GUID));
            const std::string text = run.fw.console_text();
            if (t) {
                EXPECT_EQ(t->log_bytes, log.bytes().size());
                EXPECT_EQ(t->final_events_bytes, total(events));
                EXPECT_EQ(std::memcmp(t->log, log.bytes().data(), t->log_bytes), 0);
                EXPECT_EQ(run.fw.live_allocations().size(), 1u);
            } else {
                EXPECT_TRUE(run.fw.live_allocations().empty());
            }
            if (run.failed_name == "AllocatePool") {
                EXPECT_EQ(text, no_memory);
            } else {
                EXPECT_EQ(text, "");
            }
        });
    EXPECT_EQ(calls, 4u);  // LocateProtocol, GetEventLog, AllocatePool, InstallConfigurationTable
    tpm.reset();
}

}  // namespace

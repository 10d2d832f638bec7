// Tagged measurements: the record handed to the firmware for each row, the protocol chosen,
// and what every failure writes and leaves behind.
#include "uefi_stub/services/measure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tpm.h"
#include "uefi_stub/log.h"

namespace {

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. There is
// no bounds check: the caller must leave at least four bytes from `at` onwards.
u32 u32_at(const std::vector<u8> &v, size_t at) {
    u32 x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

// The record of the TCG and confidential-computing event layouts, byte by byte.
std::vector<u8> expected_record(u32 index, u32 tag, const std::string &description) {
    // The terminating NUL is part of the data. "Zalix initrd" has 12 characters, so it counts 13
    // bytes and its record is 26 + 13 = 39 bytes long.
    const u32 data_bytes = static_cast<u32>(description.size() + 1);
    std::vector<u8> r(26 + data_bytes);
    // `size` covers the whole record, while `header` covers just the 14 bytes behind it: its own
    // 4, the version's 2, the index's 4 and the type's 4.
    const u32 size = static_cast<u32>(r.size()), header = 14, type = 6;
    const u16 version = 1;
    std::memcpy(&r[0], &size, 4);
    std::memcpy(&r[4], &header, 4);
    std::memcpy(&r[8], &version, 2);
    // The two-byte version before it leaves this field at offset 10, and every later field is off
    // a four-byte boundary too. The layout is packed, so a plain aligned struct would not
    // reproduce it.
    std::memcpy(&r[10], &index, 4);
    std::memcpy(&r[14], &type, 4);
    std::memcpy(&r[18], &tag, 4);
    // This inner length counts the description alone, 13 where the record's own size says 39.
    // Mixing up the two would still give a readable record, but a wrong one.
    std::memcpy(&r[22], &data_bytes, 4);
    std::memcpy(&r[26], description.c_str(), data_bytes);
    return r;
}

// Gives the complete console line. Tests compare it with all the console text, so a second warning
// or a stray line fails them as well.
std::string warning(s32 row, const std::string &status_hex) {
    return "EFI stub: WARNING: Failed to measure data for event " + std::to_string(row) + ": 0x" +
           status_hex + "\r\n";
}

class Measure : public ::testing::Test {
  protected:
    // The threshold is a global that outlives a test, so it is set again before each one;
    // otherwise the console checks would depend on the order of the tests.
    void SetUp() override { log_threshold = 7; }
    // The measured address travels as a 32-bit value, so the cast keeps its meaning just where
    // host pointers fit in 32 bits.
    u32 address() const { return static_cast<u32>(reinterpret_cast<uintptr_t>(data.data())); }
    // What every road leaves: no pool block, no misuse.
    void expect_nothing_left() {
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }

    FakeFirmware fw;
    // Must be declared after `fw`: it is built from the firmware and, members being destroyed in
    // reverse order, goes before it.
    FakeTpm tpm{fw};
    // The NUL and the newline in the middle show that the bytes are measured by length. Read as
    // text, the buffer would end after 3 of its 10 bytes.
    std::vector<u8> data{'r', 'a', 'w', 0, '\n', 'b', 'y', 't', 'e', 's'};
};

// Ties a row number to the tag and the text that its record must carry.
struct RowCase {
    s32 row;
    u32 tag;
    const char *description;
};

TEST_F(Measure, EachRowIsOneTaggedEventIntoPcr9) {
    tpm.install_tcg2();
    const RowCase rows[] = {{measured_initrd, 0x8f3b22ec, "Zalix initrd"},
                            {measured_load_options, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"}};
    for (const RowCase &c : rows) {
        SCOPED_TRACE(c.description);
        // Both rows run against the same firmware, so the checks compare with the counts taken
        // here and not with fixed totals.
        const size_t before = tpm.extends().size();
        const size_t pools = fw.count("AllocatePool");
        EXPECT_EQ(extend_pcr_with_event(address(), static_cast<u32>(data.size()), c.row), EFI_SUCCESS);
        ASSERT_EQ(tpm.extends().size(), before + 1);
        const FakeTpm::Extend &e = tpm.extends().back();
        EXPECT_EQ(e.kind, FakeTpm::tcg2);
        EXPECT_EQ(e.flags, 0u);
        // The firmware is given the caller's own buffer, not a copy of it.
        EXPECT_EQ(e.address, address());
        EXPECT_EQ(e.data, data);
        EXPECT_EQ(e.record, expected_record(9, c.tag, c.description));
        EXPECT_EQ(fw.count("AllocatePool"), pools + 1);
    }
    // The fixed part is 26 bytes: 26 + 12 + 1 = 39 for the first description and 26 + 25 + 1 = 52
    // for the second.
    EXPECT_EQ(tpm.extends()[0].record.size(), 39u);
    EXPECT_EQ(tpm.extends()[1].record.size(), 52u);
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing_left();
}

TEST_F(Measure, RecordIsAPoolBlockOfExactlyItsSize) {
    tpm.install_tcg2();
    std::vector<FakeFirmware::Allocation> seen;
    // The record exists just around the extend call and is freed before the function returns, so
    // the live blocks have to be copied at the moment the firmware is called.
    fw.before_call = [&](const std::string &name) {
        if (name == "HashLogExtendEvent") seen = fw.live_allocations();
    };
    // One measured byte still needs a 52-byte record: the measured data is passed by address and
    // does not add to the block.
    EXPECT_EQ(extend_pcr_with_event(address(), 1, measured_load_options), EFI_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].pool);
    EXPECT_EQ(seen[0].type, u32(EfiLoaderData));
    EXPECT_EQ(seen[0].bytes, 52u);
    expect_nothing_left();
}

TEST_F(Measure, Tcg2WinsOverConfidentialComputing) {
    // Installed first on purpose, so that the order of installation cannot explain why the other
    // protocol is chosen.
    tpm.install_cc();
    tpm.install_tcg2();
    EXPECT_EQ(extend_pcr_with_event(address(), 4, measured_initrd), EFI_SUCCESS);
    // A single lookup shows that the search ends once the first protocol is found.
    EXPECT_EQ(fw.count("LocateProtocol"), 1u);
    EXPECT_EQ(fw.count("MapPcrToMrIndex"), 0u);
    ASSERT_EQ(tpm.extends().size(), 1u);
    EXPECT_EQ(tpm.extends()[0].kind, FakeTpm::tcg2);
}

TEST_F(Measure, ConfidentialComputingRecordCarriesTheMappedRegister) {
    tpm.install_cc();
    tpm.mr_offset = 3;  // PCR 9 becomes register 12
    EXPECT_EQ(extend_pcr_with_event(address(), static_cast<u32>(data.size()), measured_load_options),
              EFI_SUCCESS);
    // The mapping is asked once, for PCR 9, and its answer 9 + 3 = 12 is what the record below
    // holds.
    EXPECT_EQ(tpm.mapped_pcrs(), std::vector<u32>{9});
    ASSERT_EQ(tpm.extends().size(), 1u);
    EXPECT_EQ(tpm.extends()[0].kind, FakeTpm::cc);
    EXPECT_EQ(tpm.extends()[0].record, expected_record(12, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(tpm.extends()[0].data, data);
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing_left();
}

TEST_F(Measure, NeitherProtocolIsUnsupportedSilently) {
    EXPECT_EQ(extend_pcr_with_event(address(), 4, measured_initrd), EFI_UNSUPPORTED);
    // Comparing the whole call list also rules out an allocation or a console write, not just an
    // extend.
    EXPECT_EQ(fw.calls(), (std::vector<std::string>{"LocateProtocol", "LocateProtocol"}));
    EXPECT_EQ(fw.console_text(), "");
}

// A firmware that finds the protocol but answers with an error status: the interface decides.
EFI_STATUS EFIAPI locate_with_error_status(const EFI_GUID *guid, VOID *, VOID **interface) {
    *interface = nullptr;
    // A firmware table entry is a plain function pointer without captures, so the fake is reached
    // through `current()`. Any other GUID leaves the interface null.
    if (guid_equal(*guid, EFI_TCG2_PROTOCOL_GUID)) *interface = &FakeTpm::current()->tcg2_protocol_;
    return EFI_NOT_FOUND;
}

TEST_F(Measure, LocatedInterfaceDecidesNotTheStatus) {
    // The protocol is not installed in the fake firmware here, so success can come from nothing
    // but the interface pointer this function hands out.
    fw.boot_services.LocateProtocol = locate_with_error_status;
    EXPECT_EQ(extend_pcr_with_event(address(), 4, measured_initrd), EFI_SUCCESS);
    ASSERT_EQ(tpm.extends().size(), 1u);
    EXPECT_EQ(tpm.extends()[0].kind, FakeTpm::tcg2);
}

TEST_F(Measure, RowOutsideTheTableIsRefused) {
    tpm.install_tcg2();
    // The value just below the table, the first one past rows 0 and 1, and the largest s32.
    for (s32 row : {-1, 2, 0x7fffffff}) {
        fw.clear_console();
        EXPECT_EQ(extend_pcr_with_event(address(), 4, row), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fw.console_text(), warning(row, "80000002"));
    }
    EXPECT_TRUE(tpm.extends().empty());
    // The row is refused before any memory is asked for, so there is nothing to free on this road.
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
}

// `failing` names the firmware call whose first use answers `status`; `console` is the complete
// text expected afterwards.
struct FailureCase {
    const char *name;
    FakeTpm::Kind kind;
    const char *failing;
    EFI_STATUS status;
    s32 row;
    std::string console;
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class MeasureFailure : public Measure, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MeasureFailure, WarnsWithTheRowAndStatusAndFreesTheRecord) {
    const FailureCase &c = GetParam();
    if (c.kind == FakeTpm::tcg2)
        tpm.install_tcg2();
    else
        tpm.install_cc();
    fw.fail_call(c.failing, 1, c.status);
    EXPECT_EQ(extend_pcr_with_event(address(), 4, c.row), c.status);
    EXPECT_EQ(fw.console_text(), c.console);
    expect_nothing_left();
}

// The expected digits are the 32-bit status with its top bit set, so EFI_OUT_OF_RESOURCES, error
// 9, reads 80000009. CcMap shows that EFI_UNSUPPORTED from the mapping does warn, unlike the same
// status for a missing protocol.
INSTANTIATE_TEST_SUITE_P(
    Roads, MeasureFailure,
    ::testing::Values(
        FailureCase{"Tcg2Pool", FakeTpm::tcg2, "AllocatePool", EFI_OUT_OF_RESOURCES, 0, warning(0, "80000009")},
        FailureCase{"Tcg2Extend", FakeTpm::tcg2, "HashLogExtendEvent", EFI_DEVICE_ERROR, 1,
                    warning(1, "80000007")},
        FailureCase{"CcMap", FakeTpm::cc, "MapPcrToMrIndex", EFI_UNSUPPORTED, 1, warning(1, "80000003")},
        FailureCase{"CcPool", FakeTpm::cc, "AllocatePool", EFI_OUT_OF_RESOURCES, 0, warning(0, "80000009")},
        FailureCase{"CcExtend", FakeTpm::cc, "HashLogExtendEvent", EFI_VOLUME_FULL, 0, warning(0, "8000000b")}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST_F(Measure, FailedExtendHasHandedTheWholeRecordFirst) {
    tpm.install_tcg2();
    // Unlike `fail_call`, this lets the fake record the extend before it answers with the error,
    // so the record can still be inspected.
    tpm.extend_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(extend_pcr_with_event(address(), 4, measured_load_options), EFI_DEVICE_ERROR);
    ASSERT_EQ(tpm.extends().size(), 1u);
    EXPECT_EQ(u32_at(tpm.extends()[0].record, 0), 52u);
    EXPECT_EQ(fw.console_text(), warning(1, "80000007"));
    expect_nothing_left();
}

// Every firmware call of either road, failed in turn: the status comes back with one warning
// (or silently when no protocol was found), and nothing stays allocated.
TEST(MeasureSweep, EveryFailingCallWarnsOnceAndLeavesNothing) {
    for (FakeTpm::Kind kind : {FakeTpm::tcg2, FakeTpm::cc}) {
        SCOPED_TRACE(kind == FakeTpm::tcg2 ? "tcg2" : "cc");
        // Kept outside the lambdas because the fake must survive from the setup of a run to its
        // checks.
        std::unique_ptr<FakeTpm> tpm;
        std::vector<u8> data(100, 0x5a);
        log_threshold = 7;
        const unsigned calls = sweep_failures(
            [&](FakeFirmware &fw) {
                // Destroys the old fake first. Assignment alone would build the new one while the
                // old one was still alive.
                tpm.reset();
                tpm = std::make_unique<FakeTpm>(fw);
                if (kind == FakeTpm::tcg2)
                    tpm->install_tcg2();
                else
                    tpm->install_cc();
            },
            [&](FakeFirmware &) {
                return extend_pcr_with_event(static_cast<u32>(reinterpret_cast<uintptr_t>(data.data())),
                                             100, measured_initrd);
            },
            [&](const SweepRun &run) {
                SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
                EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
                // When the free itself is the failing call, the block necessarily stays, so this
                // run is exempt.
                if (run.failed_name != "FreePool") {
                    EXPECT_TRUE(run.fw.live_allocations().empty());
                }
                const std::string text = run.fw.console_text();
                if (run.result == EFI_SUCCESS || run.result == EFI_UNSUPPORTED) {
                    EXPECT_EQ(text, "");
                } else if (run.failed_name != "OutputString") {
                    // The sweep's injected status shows up here as 80000009. A failing
                    // OutputString is left out because the console is then the very thing that
                    // failed.
                    EXPECT_EQ(text, warning(0, "80000009"));
                }
            });
        // One lookup, the allocation, the extend and the free make 4. The other road adds a second
        // lookup and the register mapping, which makes 6.
        EXPECT_EQ(calls, kind == FakeTpm::tcg2 ? 4u : 6u);
        tpm.reset();
    }
}

}  // namespace

// Image protections through the memory attribute protocol: the calls for each reported
// attribute, and the one warning each failure gives.
#include "uefi_stub/services/memory_attributes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"

namespace {

using Call = FakeDevices::AttributeCall;

// The code part ends at 0x40221000, which leaves a data part of 0x30000 - 0x21000 = 0xf000 bytes.
constexpr u32 base = 0x40200000, size = 0x30000, code = 0x21000;

// The query spans the whole region, code and data together; its attribute field is unused and
// stays 0.
const Call get{"Get", base, size, 0};
const Call code_ro{"Set", base, code, EFI_MEMORY_RO};
const Call code_x{"Clear", base, code, EFI_MEMORY_XP};
const Call data_xp{"Set", base + code, size - code, EFI_MEMORY_XP};

std::string warning(const std::string &text) { return "EFI stub: WARNING: " + text + "\r\n"; }

// `calls` is the full expected sequence, so in a failing case it ends with the call that failed.
struct ProtectionCase {
    const char *name;
    u64 reported;
    const char *failing;  // "get", "set1", "set2", "clear" or null
    EFI_STATUS status;    // what the failing call answers
    std::vector<Call> calls;
    std::string console;
};
void PrintTo(const ProtectionCase &c, std::ostream *os) { *os << c.name; }

class Protections : public ::testing::TestWithParam<ProtectionCase> {
  protected:
    void SetUp() override { log_threshold = 7; }
    // Restored here as well because the threshold is global and other tests in the program read
    // it.
    void TearDown() override { log_threshold = 7; }
    FakeFirmware fw;
    FakeDevices devices{fw};
};

TEST_P(Protections, CallsAndWarnings) {
    const ProtectionCase &c = GetParam();
    auto &protocol = devices.add_memory_attributes(c.reported);
    // Building a std::string from a null pointer is undefined, so null becomes the empty string,
    // which matches none of the names below.
    const std::string failing = c.failing ? c.failing : "";
    if (failing == "get") protocol.get_status = c.status;
    if (failing == "set1" || failing == "set2") {
        protocol.set_status = c.status;
        // Set calls are counted from 1: the first makes the code part read-only, the second makes
        // the data part non-executable.
        protocol.failing_set = failing == "set1" ? 1 : 2;
    }
    if (failing == "clear") protocol.clear_status = c.status;

    // The effects are judged by the recorded calls and the console alone.
    apply_image_protections(base, size, code);

    // The comparison covers order and length, so an extra call after a failure is caught too.
    EXPECT_EQ(protocol.calls, c.calls);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// The non-executable bit of the report picks the last call: clear it on the code part if set, set
// it on the data part if not. EFI_MEMORY_WB is mixed in to show that other bits have no say. A
// failing step stops the sequence: ReadOnlyFails reports a non-executable region, yet the code
// part is never cleared.
INSTANTIATE_TEST_SUITE_P(
    Rules, Protections,
    ::testing::Values(
        // Reported non-executable: the data part stays so, the code part opens for execution.
        ProtectionCase{"NonExecutableRegion", EFI_MEMORY_XP | EFI_MEMORY_WB, nullptr, 0,
                       {get, code_ro, code_x}, ""},
        // Reported executable: the code part stays so, the data part closes.
        ProtectionCase{"ExecutableRegion", EFI_MEMORY_WB, nullptr, 0, {get, code_ro, data_xp}, ""},
        ProtectionCase{"ReadOnlyReportStillSetsBoth", EFI_MEMORY_RO, nullptr, 0,
                       {get, code_ro, data_xp}, ""},
        // The warning carries the status the firmware answered.
        ProtectionCase{"GetFails", 0, "get", EFI_UNSUPPORTED, {get},
                       warning("Failed to retrieve memory attributes for image region: 0x80000003")},
        ProtectionCase{"GetFailsWithADeviceError", 0, "get", EFI_DEVICE_ERROR, {get},
                       warning("Failed to retrieve memory attributes for image region: 0x80000007")},
        ProtectionCase{"ReadOnlyFails", EFI_MEMORY_XP, "set1", EFI_ACCESS_DENIED, {get, code_ro},
                       warning("Failed to remap code region read-only")},
        ProtectionCase{"ClearFails", EFI_MEMORY_XP, "clear", EFI_ACCESS_DENIED, {get, code_ro, code_x},
                       warning("Failed to remap code region executable")},
        ProtectionCase{"DataFails", 0, "set2", EFI_ACCESS_DENIED, {get, code_ro, data_xp},
                       warning("Failed to remap data region non-executable")}),
    [](const ::testing::TestParamInfo<ProtectionCase> &info) { return info.param.name; });

TEST(ProtectionsAlone, NoProtocolMeansOnlyTheLookup) {
    log_threshold = 7;
    FakeFirmware fw;
    apply_image_protections(base, size, code);
    EXPECT_EQ(fw.calls(), std::vector<std::string>{"LocateProtocol"});
    EXPECT_EQ(fw.console_text(), "");
    // A lookup that succeeds without an interface gives nothing to call.
    fw.add_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr);
    // The same firmware is used again, so the totals below include the lookup of the first call.
    apply_image_protections(base, size, code);
    EXPECT_EQ(fw.count("LocateProtocol"), 2u);
    EXPECT_EQ(fw.calls().size(), 2u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST(ProtectionsAlone, RegionAtTheTopOfTheAddressSpace) {
    log_threshold = 7;
    FakeFirmware fw;
    FakeDevices devices(fw);
    // Reporting 0 means executable, so the calls are Get, Set on the code part and Set on the data
    // part. That is why index 2 is the data part.
    auto &protocol = devices.add_memory_attributes(0);
    // The data part ends at 4 GiB exactly: its start is passed as a 64-bit value.
    apply_image_protections(0xfff00000u, 0x100000u, 0x100000u - 0x1000u);
    ASSERT_EQ(protocol.calls.size(), 3u);
    // 0xfff00000 + 0xff000 = 0xfffff000, with 0x1000 bytes left. The end, 0x100000000, no longer
    // fits in 32 bits.
    EXPECT_EQ(protocol.calls[2], (Call{"Set", 0xfffff000ull, 0x1000, EFI_MEMORY_XP}));
    // A whole-code region leaves a data part of length 0.
    protocol.calls.clear();
    apply_image_protections(base, size, size);
    ASSERT_EQ(protocol.calls.size(), 3u);
    // Widened before the addition, like the recorded address. The call is made even though its
    // length is 0.
    EXPECT_EQ(protocol.calls[2], (Call{"Set", u64(base) + size, 0, EFI_MEMORY_XP}));
}

TEST(ProtectionsAlone, CodeLargerThanTheRegionAsksNothing) {
    log_threshold = 7;
    FakeFirmware fw;
    FakeDevices devices(fw);
    auto &protocol = devices.add_memory_attributes(0);
    // One byte too much: the data length, size - code, would wrap to 0xffffffff. The region is
    // refused before even the Get.
    apply_image_protections(base, size, size + 1);
    EXPECT_TRUE(protocol.calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST(ProtectionsAlone, LookupFailureIsSilent) {
    log_threshold = 7;
    FakeFirmware fw;
    FakeDevices devices(fw);
    // The protocol is present, so an empty call list can be put down to the failed lookup.
    auto &protocol = devices.add_memory_attributes(0);
    fw.fail_call("LocateProtocol", 1, EFI_DEVICE_ERROR);
    apply_image_protections(base, size, code);
    EXPECT_TRUE(protocol.calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

}  // namespace

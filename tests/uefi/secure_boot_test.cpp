// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include "uefi_stub/services/secure_boot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"

namespace {

// Sets up firmware variables in a fake firmware, calls read_secure_boot_state, and checks the
// returned state and the exact console text. The main table varies the contents of the three
// variables and also checks which were read, through a hook placed in the runtime services table
// before the call. A second table and the tests after it cover refused reads and the effect of the
// log threshold. That threshold is a global, so the tests set it themselves before reading.
constexpr UINT32 volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Used for the case where MokSBStateRT holds 1 but is non-volatile: Secure Boot then stays on,
// while the same byte with volatile_attributes turns it off.
constexpr UINT32 stored_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;

const std::string enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string unknown_line = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// A variable as the firmware holds it; empty data means absent.
struct var {
    std::vector<u8> data;
    // Defaulted so that a case names attributes only when they are what it tests.
    UINT32 attributes = volatile_attributes;
};

struct SecureBootCase {
    const char *name;
    var secure_boot, setup_mode, mok_state;
    sb_state expected;
    // Points at one of the two line constants; the console must hold exactly that text, so a
    // second line would fail too.
    const std::string *line;  // null: no output
    // Must not exceed the three entries of read_order, since it is added to that vector's begin
    // iterator.
    size_t reads;             // variables read, in the order of `read_order`
};

const std::vector<std::u16string> read_order = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};

// The names GetVariable was asked for, recorded in front of the fake's own GetVariable.
std::vector<std::u16string> names_read;
// A plain function pointer in the services table cannot carry state, so the saved original and the
// recorded names are globals.
EFI_GET_VARIABLE real_get_variable = nullptr;
EFI_STATUS EFIAPI get_variable_recording(const CHAR16 *name, const EFI_GUID *vendor,
                                         UINT32 *attributes, UINTN *size, VOID *data) {
    names_read.push_back(units_of(name));
    return real_get_variable(name, vendor, attributes, size, data);
}
// Failure messages then show the case name and not a dump of the whole structure.
void PrintTo(const SecureBootCase &c, std::ostream *os) { *os << c.name; }

class SecureBoot : public ::testing::TestWithParam<SecureBootCase> {
  protected:
    void SetUp() override {
        log_threshold = 7;
        names_read.clear();
        // Save before replacing: the other way round, the hook would hold its own address and call
        // itself without end. Each test has a new fw, so this is done per test.
        real_get_variable = fw.runtime_services.GetVariable;
        fw.runtime_services.GetVariable = get_variable_recording;
    }
    void TearDown() override { log_threshold = 7; }
    void put(const var &v, const std::u16string &name, const EFI_GUID &vendor) {
        if (!v.data.empty()) fw.set_variable(name, vendor, v.attributes, v.data);
    }
    // The vendor GUID is part of a variable's identity: the first two live under the global one,
    // MokSBStateRT under MOK_VENDOR_GUID.
    void put_all(const SecureBootCase &c) {
        put(c.secure_boot, u"SecureBoot", EFI_GLOBAL_VARIABLE);
        put(c.setup_mode, u"SetupMode", EFI_GLOBAL_VARIABLE);
        put(c.mok_state, u"MokSBStateRT", MOK_VENDOR_GUID);
    }
    FakeFirmware fw;
};

TEST_P(SecureBoot, StateFromTheVariables) {
    const SecureBootCase &c = GetParam();
    put_all(c);
    EXPECT_EQ(read_secure_boot_state(), c.expected);
    EXPECT_EQ(fw.console_text(), c.line ? *c.line : "");
    // Compares against a prefix of read_order, which checks order and early stop together. With
    // reads at 2 the list must be SecureBoot, SetupMode, with MokSBStateRT not asked for.
    EXPECT_EQ(names_read, std::vector<std::u16string>(read_order.begin(), read_order.begin() + c.reads));
    // Reads only: nothing allocated, no variable written.
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(fw.count("SetVariable"), 0u);
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

const var absent{};
// The inner braces build a one-byte vector for data; attributes keep their volatile default.
const var one{{1}};
const var zero{{0}};

// The rows follow the decision in order. An absent SecureBoot gives off and one of two bytes gives
// unknown, both after one read. SecureBoot 0 or SetupMode 1 gives off after two. Otherwise a
// volatile one-byte MokSBStateRT of 1 gives off after three, and anything else in the table gives
// on. Values such as 2 or 0xff count as set for SecureBoot, but not as 1 for the other two.
INSTANTIATE_TEST_SUITE_P(
    Variables, SecureBoot,
    ::testing::Values(
        SecureBootCase{"NoSecureBootVariable", absent, one, one, sb_state_off, nullptr, 1},
        SecureBootCase{"SecureBootOfTwoBytes", var{{1, 0}}, absent, absent, sb_state_unknown,
                       &unknown_line, 1},
        // "SetupMode" is read before "SecureBoot" is looked at.
        SecureBootCase{"SecureBootZero", zero, zero, absent, sb_state_off, nullptr, 2},
        SecureBootCase{"SecureBootZeroWithSetupModeOne", zero, one, one, sb_state_off, nullptr, 2},
        SecureBootCase{"SetupModeOne", one, one, absent, sb_state_off, nullptr, 2},
        SecureBootCase{"SetupModeZero", one, zero, absent, sb_state_on, &enabled_line, 3},
        SecureBootCase{"SetupModeAbsent", one, absent, absent, sb_state_on, &enabled_line, 3},
        SecureBootCase{"SetupModeTwo", one, var{{2}}, absent, sb_state_on, &enabled_line, 3},
        SecureBootCase{"SetupModeFf", one, var{{0xff}}, absent, sb_state_on, &enabled_line, 3},
        SecureBootCase{"SetupModeOfTwoBytesIsNotRead", one, var{{1, 1}}, absent, sb_state_on,
                       &enabled_line, 3},
        SecureBootCase{"SecureBootTwoCountsAsOn", var{{2}}, zero, absent, sb_state_on,
                       &enabled_line, 3},
        SecureBootCase{"SecureBootFfCountsAsOn", var{{0xff}}, zero, absent, sb_state_on,
                       &enabled_line, 3},
        SecureBootCase{"VolatileMokStateOne", one, zero, one, sb_state_off, nullptr, 3},
        SecureBootCase{"NonVolatileMokStateIsNotTrusted", one, zero, var{{1}, stored_attributes},
                       sb_state_on, &enabled_line, 3},
        SecureBootCase{"MokStateZero", one, zero, zero, sb_state_on, &enabled_line, 3},
        SecureBootCase{"MokStateTwo", one, zero, var{{2}}, sb_state_on, &enabled_line, 3},
        SecureBootCase{"MokStateFf", one, zero, var{{0xff}}, sb_state_on, &enabled_line, 3},
        SecureBootCase{"MokStateOfTwoBytes", one, zero, var{{1, 0}}, sb_state_on, &enabled_line, 3}),
    [](const ::testing::TestParamInfo<SecureBootCase> &info) { return info.param.name; });

// A refused read of one variable: only "SecureBoot" can make the state unknown; the others
// then simply do not turn Secure Boot off.
struct RefusedReadCase {
    const char *name;
    // Counts from 1 in the order of reading: 1 is SecureBoot, 2 is SetupMode.
    unsigned nth_read;
    EFI_STATUS status;
    sb_state expected;
    const std::string *line;
};
void PrintTo(const RefusedReadCase &c, std::ostream *os) { *os << c.name; }

class SecureBootRefused : public ::testing::TestWithParam<RefusedReadCase> {};

// All three variables hold 1, so without a failure SetupMode alone would give off. When its read
// is refused, MokSBStateRT still leads to off.
TEST_P(SecureBootRefused, StateWhenOneReadFails) {
    const RefusedReadCase &c = GetParam();
    log_threshold = 7;
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    fw.set_variable(u"MokSBStateRT", MOK_VENDOR_GUID, volatile_attributes, {1});
    fw.fail_call("GetVariable", c.nth_read, c.status);
    EXPECT_EQ(read_secure_boot_state(), c.expected);
    EXPECT_EQ(fw.console_text(), c.line ? *c.line : "");
}

// The first two rows refuse the same read with different statuses: not found means no Secure Boot,
// while a device error leaves the state unknown and prints the error.
INSTANTIATE_TEST_SUITE_P(
    Reads, SecureBootRefused,
    ::testing::Values(
        RefusedReadCase{"SecureBootDeviceError", 1, EFI_DEVICE_ERROR, sb_state_unknown, &unknown_line},
        RefusedReadCase{"SecureBootNotFound", 1, EFI_NOT_FOUND, sb_state_off, nullptr},
        // SetupMode 1 would turn it off, and then MokSBStateRT would.
        RefusedReadCase{"SetupModeRefusedThenMokOff", 2, EFI_DEVICE_ERROR, sb_state_off, nullptr}),
    [](const ::testing::TestParamInfo<RefusedReadCase> &info) { return info.param.name; });

// SetupMode is left absent because a 1 there would end the reading early. Its lookup still counts
// as the second call, so the third, refused one is MokSBStateRT; the count of 3 confirms that it
// was reached.
TEST(SecureBootReads, RefusedMokStateLeavesSecureBootOn) {
    log_threshold = 7;
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    fw.set_variable(u"MokSBStateRT", MOK_VENDOR_GUID, volatile_attributes, {1});
    fw.fail_call("GetVariable", 3, EFI_DEVICE_ERROR);
    EXPECT_EQ(read_secure_boot_state(), sb_state_on);
    EXPECT_EQ(fw.count("GetVariable"), 3u);
    EXPECT_EQ(fw.console_text(), enabled_line);
}

// At threshold 4 the first read finds Secure Boot on yet prints nothing. The variable is then set
// again with two bytes, and the error line appears. The console was still empty, so the text can
// be compared whole.
TEST(SecureBootReads, QuietHidesTheInformationLineButNotTheError) {
    FakeFirmware fw;
    log_threshold = 4;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    EXPECT_EQ(read_secure_boot_state(), sb_state_on);
    EXPECT_EQ(fw.console_text(), "");
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1, 1});
    EXPECT_EQ(read_secure_boot_state(), sb_state_unknown);
    EXPECT_EQ(fw.console_text(), unknown_line);
    // No fixture restores the global here, so the test does it for those that follow.
    log_threshold = 7;
}

}  // namespace

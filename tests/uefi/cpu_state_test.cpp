// The processor-state record: what it records in each mode, the long-descriptor check and
// what every failure leaves behind.
#include "uefi_stub/cpu_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"

namespace {

// Values of the CPSR mode field, its low five bits; the cases combine them with the mask bits
// above.
constexpr u32 mode_svc = 0x13;
constexpr u32 mode_hyp = 0x1a;
constexpr u32 mode_system = 0x1f;
constexpr u32 masks = 0x1c0;           // A, I, F masked
constexpr u32 long_format = 0x5;       // ID_MMFR0[3:0]: long-descriptor format
constexpr u32 unwritten = 0xa5a5a5a5;  // the fake's fill of fresh pool blocks

const std::string refused = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

// Each test sets the simulated registers, calls the recorder and then compares the console text,
// the configuration table and the pool blocks of the fake firmware.
class CpuStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This pointer is a global that outlives each test's firmware, so it could still name a
        // block of the previous one.
        cpu_mode_record_ptr = nullptr;
        log_threshold = 7;
    }
    void set_registers(u32 cpsr, u32 sctlr, u32 hsctlr, u32 id_mmfr0) {
        host_cpu_registers = {cpsr, sctlr, hsctlr, id_mmfr0};
    }
    // Looks the record up by GUID as a later reader would, so a table that was withdrawn shows as
    // null even if the global pointer were still set.
    const cpu_mode_record *installed() const {
        return static_cast<const cpu_mode_record *>(fw.find_table(ZALIX_CPU_MODE_GUID));
    }
    FakeFirmware fw;
};

// One entry state with the console line and the control word it must lead to: sctlr's value
// outside HYP mode, hsctlr's in it.
struct ModeCase {
    const char *name;
    u32 cpsr, sctlr, hsctlr;
    const char *line;
    u32 recorded_control;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class EntryModeTest : public CpuStateTest, public ::testing::WithParamInterface<ModeCase> {};

// SCTLR and HSCTLR differ in every case, so the record shows which one was read.
TEST_P(EntryModeTest, NamesTheModeAndRecordsItsControlRegister) {
    const ModeCase &c = GetParam();
    // The last word ends in 5, so the long-descriptor check passes and only the mode handling is
    // tested.
    set_registers(c.cpsr, c.sctlr, c.hsctlr, 0x10201105);

    ASSERT_EQ(record_entry_cpu_mode(), EFI_SUCCESS);

    EXPECT_EQ(fw.console_text(), std::string("EFI stub: ") + c.line + "\r\n");
    const cpu_mode_record *record = installed();
    ASSERT_NE(record, nullptr);
    // The table must be the very block that the global points to, because the exit words are
    // written to it later.
    EXPECT_EQ(record, cpu_mode_record_ptr);
    EXPECT_EQ(record->entry_cpsr, c.cpsr);
    EXPECT_EQ(record->entry_control, c.recorded_control);
    // Still the fill pattern: recording the entry must leave both exit words alone.
    EXPECT_EQ(record->exit_cpsr, unwritten);
    EXPECT_EQ(record->exit_control, unwritten);
    ASSERT_EQ(fw.live_allocations().size(), 1u);
    EXPECT_EQ(fw.live_allocations()[0].type, u32(EfiLoaderData));
    // Four 32-bit words: CPSR and control register at entry, and the same pair at exit.
    EXPECT_EQ(fw.live_allocations()[0].bytes, 16u);
}

// Bit 0 of the control register is the MMU enable, and it is opposite in the two registers of each
// row. In HypMmuOff, SCTLR ends in d (bit 0 set) and HSCTLR in 0 (clear), so reading the wrong one
// would change the console line as well as the recorded word. The last two rows show that system
// mode 0x1f and user mode 0x10 take the SVC path.
INSTANTIATE_TEST_SUITE_P(
    Modes, EntryModeTest,
    ::testing::Values(ModeCase{"SvcMmuOn", masks | mode_svc, 0x00c5187d, 0x30c50830,
                               "Entering in SVC mode with MMU enabled", 0x00c5187d},
                      ModeCase{"SvcMmuOff", masks | mode_svc, 0x00c50878, 0x30c50831,
                               "Entering in SVC mode with MMU disabled", 0x00c50878},
                      ModeCase{"HypMmuOff", masks | mode_hyp, 0x00c5187d, 0x30c50830,
                               "Entering in HYP mode with MMU disabled", 0x30c50830},
                      ModeCase{"HypMmuOn", mode_hyp, 0x00c50878, 0x30c51835,
                               "Entering in HYP mode with MMU enabled", 0x30c51835},
                      ModeCase{"SystemModeCountsAsSvc", mode_system, 0x00c50879, 0x30c50830,
                               "Entering in SVC mode with MMU enabled", 0x00c50879},
                      ModeCase{"UserModeCountsAsSvc", 0x10, 0x00c50878, 0x30c50831,
                               "Entering in SVC mode with MMU disabled", 0x00c50878}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return info.param.name; });

struct FormatCase {
    u32 id_mmfr0;
    bool accepted;
};
// Named by the register word: its value is what the case is about.
void PrintTo(const FormatCase &c, std::ostream *os) {
    // Eight characters of prefix, eight hex digits and the NUL make 17 bytes. The text also serves
    // as the test's name, so it keeps to letters, digits and underscores.
    char name[24];
    std::snprintf(name, sizeof name, "IdMmfr0_%08x", static_cast<unsigned>(c.id_mmfr0));
    *os << name;
}

class LongDescriptorTest : public CpuStateTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(LongDescriptorTest, AcceptsOnlyFieldValuesFiveToSeven) {
    const FormatCase &c = GetParam();
    // SVC mode with SCTLR bit 0 set, so the information line is the same in every row and only the
    // format word varies.
    set_registers(mode_svc, 1, 0, c.id_mmfr0);

    const EFI_STATUS status = record_entry_cpu_mode();

    const std::string info = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
    if (c.accepted) {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(fw.console_text(), info);
        EXPECT_NE(installed(), nullptr);
        EXPECT_EQ(fw.live_pool_count(), 1u);
    } else {
        // The information line still comes first; the table is withdrawn and freed.
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_EQ(fw.console_text(), info + refused);
        EXPECT_EQ(installed(), nullptr);
        // One call installs the table and a second one withdraws it, since the format is checked
        // only after the install.
        EXPECT_EQ(fw.count("InstallConfigurationTable"), 2u);
        EXPECT_TRUE(fw.live_allocations().empty());
    }
    EXPECT_TRUE(fw.violations().empty());
}

// Only the low four bits count. 4 and 8 are the neighbours just outside the accepted range,
// 0x00100103 is refused for its 3, and 0xfffffff7 is accepted for its 7 although all higher bits
// are set.
INSTANTIATE_TEST_SUITE_P(Vmsa, LongDescriptorTest,
                         ::testing::Values(FormatCase{0x0, false}, FormatCase{0x00100103, false},
                                           FormatCase{0x4, false}, FormatCase{0x5, true},
                                           FormatCase{0x10201105, true}, FormatCase{0x6, true},
                                           FormatCase{0x7, true}, FormatCase{0x8, false},
                                           FormatCase{0xf, false}, FormatCase{0xfffffff7, true}),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                             // Goes through the PrintTo above, so a test's name and its failure
                             // output show the same register word.
                             return ::testing::PrintToString(info.param);
                         });

TEST_F(CpuStateTest, AllocationFailureReturnsItsStatusAndInstallsNothing) {
    set_registers(mode_svc, 1, 0, long_format);
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(record_entry_cpu_mode(), EFI_OUT_OF_RESOURCES);
    // The mode line is already out when the allocation fails, as it is printed before the record
    // exists.
    EXPECT_EQ(fw.console_text(),
              "EFI stub: Entering in SVC mode with MMU enabled\r\n"
              "EFI stub: ERROR: allocate_pool() failed\r\n");
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);
    EXPECT_EQ(installed(), nullptr);
}

// The install failure wins over a processor that would be refused: its status comes back and
// the format check is not made.
TEST_F(CpuStateTest, InstallFailureReturnsFirmwareStatusWithoutCheckingTheFormat) {
    // A field value of 4 would give EFI_UNSUPPORTED and the refusal line, so their absence proves
    // that the check was not reached.
    set_registers(mode_svc, 1, 0, 0x4);
    fw.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(record_entry_cpu_mode(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: Entering in SVC mode with MMU enabled\r\n"
              "EFI stub: ERROR: install_configuration_table() failed\r\n");
    EXPECT_EQ(installed(), nullptr);
    // The record was allocated before the install was tried, so this failure path has to free it.
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_TRUE(fw.violations().empty());
}

// Every firmware call failing in turn: the boot ends with that status and leaves nothing
// allocated or installed, except when only the console failed.
TEST(CpuStateSweep, EveryFailureReleasesTheRecord) {
    // The first function prepares a run, the second makes the call under test and the third judges
    // the result. The format word is a supported one, so an error can come only from the injected
    // failure.
    unsigned runs = sweep_failures(
        [](FakeFirmware &) {
            log_threshold = 7;
            host_cpu_registers = {mode_svc, 1, 0, long_format};
        },
        [](FakeFirmware &) { return record_entry_cpu_mode(); },
        [](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name);
            // Losing console output must not stop the boot, so here the call succeeds and its
            // record stays installed.
            if (run.failed_name == "OutputString") {
                EXPECT_EQ(run.result, EFI_SUCCESS);
                return;
            }
            EXPECT_EQ(run.result, EFI_OUT_OF_RESOURCES);
            EXPECT_EQ(run.fw.find_table(ZALIX_CPU_MODE_GUID), nullptr);
            EXPECT_TRUE(run.fw.live_allocations().empty());
            EXPECT_TRUE(run.fw.violations().empty());
        });
    // Guards against a sweep that tests nothing: the console write, the pool allocation and the
    // table install each have to fail once.
    EXPECT_GE(runs, 3u);
}

TEST_F(CpuStateTest, ExitWordsAreTakenAfterBootServicesWithoutFirmwareCalls) {
    set_registers(mode_svc, 0x00c5187d, 0x30c50830, long_format);
    ASSERT_EQ(record_entry_cpu_mode(), EFI_SUCCESS);
    ASSERT_EQ(fw.boot_services.ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    // Counted after ExitBootServices, so the comparison at the end covers record_exit_cpu_mode
    // alone.
    const size_t calls = fw.calls().size();

    // Different from the entry state in both recorded registers (interrupts now masked, MMU off),
    // so swapped or overwritten words would show.
    set_registers(masks | mode_svc, 0x00c50878, 0x30c50831, long_format);
    record_exit_cpu_mode();

    const cpu_mode_record *record = installed();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->entry_cpsr, mode_svc);
    EXPECT_EQ(record->entry_control, 0x00c5187du);
    EXPECT_EQ(record->exit_cpsr, masks | mode_svc);
    EXPECT_EQ(record->exit_control, 0x00c50878u);
    EXPECT_EQ(fw.calls().size(), calls);
    EXPECT_TRUE(fw.violations().empty());
}

TEST_F(CpuStateTest, ExitInHypModeRecordsHsctlr) {
    set_registers(mode_hyp, 0x00c5187d, 0x30c51835, long_format);
    ASSERT_EQ(record_entry_cpu_mode(), EFI_SUCCESS);

    // SCTLR keeps its entry value while HSCTLR changes from 0x30c51835 to 0x30c50830, so the exit
    // word can only match if HSCTLR was read again.
    set_registers(masks | mode_hyp, 0x00c5187d, 0x30c50830, long_format);
    record_exit_cpu_mode();

    EXPECT_EQ(installed()->entry_control, 0x30c51835u);
    EXPECT_EQ(installed()->exit_cpsr, masks | mode_hyp);
    EXPECT_EQ(installed()->exit_control, 0x30c50830u);
}

}  // namespace

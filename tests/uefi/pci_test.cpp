// PCI DMA quiescing: which devices lose their drivers, which bridges stop bus mastering, and
// what the walk says and releases when the firmware fails it.
#include "uefi_stub/services/pci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"

namespace {

constexpr u16 class_network = 0x0200;
constexpr u16 class_storage = 0x0100;
const std::string locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string pool_error = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const std::string write_error = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

class Pci : public ::testing::Test {
  protected:
    void SetUp() override { log_threshold = 7; }
    void TearDown() override { log_threshold = 7; }
    std::vector<EFI_HANDLE> disconnected() const {
        std::vector<EFI_HANDLE> out;
        for (const auto &d : fw.disconnects()) {
            EXPECT_EQ(d.driver, nullptr);
            EXPECT_EQ(d.child, nullptr);
            out.push_back(d.controller);
        }
        return out;
    }
    FakeFirmware fw;
    FakeDevices devices{fw};
};

// One device of the topology and what must become of it.
struct DeviceRow {
    const char *what;
    UINTN bus;
    u16 class_code, command;
    bool disconnected;
    u16 command_after;
};

TEST_F(Pci, DevicesOffBusZeroLoseDriversAndBridgesStopBusMastering) {
    const DeviceRow rows[] = {
        {"network on bus 0", 0, class_network, 0x0006, false, 0x0006},
        {"bridge on bus 0 mastering", 0, pci_class_bridge, 0x0107, false, 0x0103},
        {"bridge on bus 0 not mastering", 0, pci_class_bridge, 0x0003, false, 0x0003},
        {"VGA display on bus 1", 1, pci_class_vga, 0x0007, false, 0x0007},
        {"network on bus 1", 1, class_network, 0x0006, true, 0x0006},
        {"storage on bus 1 not mastering", 1, class_storage, 0x0002, true, 0x0002},
        {"bridge on bus 2", 2, pci_class_bridge, 0x0004, true, 0x0000},
        {"display that is not VGA on bus 2", 2, 0x0380, 0x0006, true, 0x0006},
        // The class codes as devices report them: base class 06h sub-class 04h is a
        // PCI-to-PCI bridge, 03h 00h a VGA-compatible display.
        {"PCI-to-PCI bridge by its class code on bus 3", 3, 0x0604, 0x0004, true, 0x0000},
        {"VGA display by its class code on bus 3", 3, 0x0300, 0x0007, false, 0x0007},
    };
    std::vector<FakeDevices::PciDevice *> made;
    for (const auto &r : rows) made.push_back(&devices.add_pci(r.bus, 3, 0, r.class_code, r.command));
    // A handle whose protocol lookup gives no interface is passed over.
    fw.add_protocol(EFI_PCI_IO_PROTOCOL_GUID, nullptr);

    quiesce_pci_dma();

    std::vector<EFI_HANDLE> want;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        if (rows[i].disconnected) want.push_back(made[i]->handle);
        EXPECT_EQ(made[i]->command(), rows[i].command_after);
        // A write only where Bus Master Enable was set on a bridge.
        EXPECT_EQ(made[i]->writes.size(), rows[i].command != rows[i].command_after ? 1u : 0u);
    }
    EXPECT_EQ(disconnected(), want);  // in buffer order
    // Every disconnect comes before the first write.
    const auto &calls = fw.calls();
    auto last_disconnect = std::find(calls.rbegin(), calls.rend(), "DisconnectController");
    auto first_write = std::find(calls.begin(), calls.end(), "Pci.Write");
    ASSERT_NE(first_write, calls.end());
    EXPECT_LT(calls.rend() - last_disconnect - 1, first_write - calls.begin());
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.live_pool_count(), 0u);
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

TEST_F(Pci, UnreadableDevicesAreSkippedPassByPass) {
    // No location: kept in the first pass, still a bridge for the second.
    auto &no_location = devices.add_pci(4, 0, 0, pci_class_bridge, 0x0004);
    no_location.location_status = EFI_DEVICE_ERROR;
    // No class: neither disconnected nor cleared.
    auto &no_class = devices.add_pci(4, 1, 0, pci_class_bridge, 0x0004);
    no_class.failing_read_offset = pci_class_offset;
    no_class.read_status = EFI_DEVICE_ERROR;
    // No command: disconnected, never written.
    auto &no_command = devices.add_pci(4, 2, 0, pci_class_bridge, 0x0004);
    no_command.failing_read_offset = pci_command_offset;
    no_command.read_status = EFI_DEVICE_ERROR;

    quiesce_pci_dma();

    EXPECT_EQ(disconnected(), std::vector<EFI_HANDLE>{no_command.handle});
    EXPECT_EQ(no_location.command(), 0u);
    EXPECT_EQ(no_class.command(), 0x0004u);
    EXPECT_EQ(no_command.command(), 0x0004u);
    EXPECT_TRUE(no_command.writes.empty());
    EXPECT_EQ(fw.console_text(), "");
}

// A lookup that fails while leaving a pointer behind names no device: the status decides.
TEST_F(Pci, FailedLookupIsSkippedWhateverItWrites) {
    static EFI_HANDLE failing;
    static EFI_HANDLE_PROTOCOL original;
    auto &refused = devices.add_pci(2, 0, 0, pci_class_bridge, 0x0004);
    auto &other = devices.add_pci(2, 1, 0, pci_class_bridge, 0x0004);
    failing = refused.handle;
    original = fw.boot_services.HandleProtocol;
    fw.boot_services.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
        const EFI_STATUS status = original(handle, guid, interface);
        return handle == failing && status == EFI_SUCCESS ? EFI_DEVICE_ERROR : status;
    };

    quiesce_pci_dma();

    EXPECT_EQ(disconnected(), std::vector<EFI_HANDLE>{other.handle});
    EXPECT_EQ(refused.command(), 0x0004u);
    EXPECT_TRUE(refused.writes.empty());
    EXPECT_EQ(other.command(), 0x0000u);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.live_pool_count(), 0u);
}

TEST_F(Pci, RefusedDisconnectAndWritesDoNotEndTheWalk) {
    auto &a = devices.add_pci(0, 1, 0, pci_class_bridge, 0x0004);
    auto &b = devices.add_pci(0, 2, 0, pci_class_bridge, 0x0004);
    auto &c = devices.add_pci(0, 3, 0, pci_class_bridge, 0x0004);
    auto &d = devices.add_pci(1, 0, 0, class_network, 0x0004);
    auto &e = devices.add_pci(1, 1, 0, class_network, 0x0004);
    a.write_status = b.write_status = EFI_DEVICE_ERROR;
    fw.fail_call("DisconnectController", 1, EFI_DEVICE_ERROR);

    quiesce_pci_dma();

    EXPECT_EQ(fw.console_text(), write_error + write_error);
    EXPECT_EQ(c.command(), 0u);
    EXPECT_EQ(fw.count("DisconnectController"), 2u);
    EXPECT_EQ(disconnected(), std::vector<EFI_HANDLE>{e.handle});
    EXPECT_EQ(d.command(), 0x0004u);
    EXPECT_EQ(fw.live_pool_count(), 0u);
}

// The lookups and the allocation: what each failure says and leaves.
struct LookupCase {
    const char *name;
    const char *call;
    unsigned nth;
    EFI_STATUS status;
    std::string console;
    unsigned pools;  // AllocatePool calls
};
void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class PciLookup : public Pci, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PciLookup, FailureSaysItsLineAndReleases) {
    const LookupCase &c = GetParam();
    auto &bridge = devices.add_pci(0, 1, 0, pci_class_bridge, 0x0004);
    auto &nic = devices.add_pci(1, 0, 0, class_network, 0x0004);
    if (c.call) fw.fail_call(c.call, c.nth, c.status);

    quiesce_pci_dma();

    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(fw.count("AllocatePool"), c.pools);
    EXPECT_EQ(fw.live_pool_count(), 0u);
    EXPECT_EQ(fw.count("Pci.Read"), 0u);
    EXPECT_EQ(bridge.command(), 0x0004u);
    EXPECT_TRUE(fw.disconnects().empty());
    (void)nic;
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, PciLookup,
    ::testing::Values(
        LookupCase{"NoHandles", "LocateHandle", 1, EFI_NOT_FOUND, "", 0},
        LookupCase{"ProbeAnswersSuccess", "LocateHandle", 1, EFI_SUCCESS, "", 0},
        LookupCase{"ProbeFails", "LocateHandle", 1, EFI_DEVICE_ERROR, locate_error, 0},
        LookupCase{"ProbeInvalid", "LocateHandle", 1, EFI_INVALID_PARAMETER, locate_error, 0},
        LookupCase{"AllocationFails", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, pool_error, 1},
        LookupCase{"SecondLookupFails", "LocateHandle", 2, EFI_NOT_FOUND, locate_error, 1}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return info.param.name; });

TEST(PciEmpty, NoPciDevicesMeansNoAllocationAndNoWords) {
    log_threshold = 7;
    FakeFirmware fw;
    quiesce_pci_dma();
    EXPECT_EQ(fw.calls(), std::vector<std::string>{"LocateHandle"});
    EXPECT_EQ(fw.console_text(), "");
}

// A firmware that answers the second lookup with more bytes than the probe reported (a
// handle appeared and it still says success): only the handles the buffer holds are used.
EFI_LOCATE_HANDLE real_locate_handle = nullptr;
EFI_STATUS EFIAPI locate_handle_overstating(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                            VOID *key, UINTN *size, EFI_HANDLE *buffer) {
    const UINTN given = *size;
    EFI_STATUS status = real_locate_handle(type, protocol, key, size, buffer);
    if (buffer && status == EFI_SUCCESS) *size = given + 64;
    return status;
}

TEST_F(Pci, HandleCountNeverExceedsTheBuffer) {
    auto &a = devices.add_pci(1, 0, 0, class_network, 0x0004);
    auto &b = devices.add_pci(1, 1, 0, class_network, 0x0004);
    real_locate_handle = fw.boot_services.LocateHandle;
    fw.boot_services.LocateHandle = locate_handle_overstating;
    quiesce_pci_dma();
    EXPECT_EQ(disconnected(), (std::vector<EFI_HANDLE>{a.handle, b.handle}));
    EXPECT_EQ(fw.count("HandleProtocol"), 4u);
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// Every firmware call failing in turn: the walk always ends, frees its buffer (unless that
// very FreePool failed), and says only its own lines.
TEST(PciSweep, EveryFirmwareCallFailingInTurn) {
    log_threshold = 7;
    std::unique_ptr<FakeDevices> devices;
    const unsigned calls = sweep_failures(
        [&](FakeFirmware &fw) {
            devices.reset();
            devices = std::make_unique<FakeDevices>(fw);
            devices->add_pci(0, 1, 0, pci_class_bridge, 0x0007);
            devices->add_pci(1, 0, 0, class_network, 0x0006);
            devices->add_pci(1, 1, 0, pci_class_vga, 0x0006);
        },
        [&](FakeFirmware &) {
            quiesce_pci_dma();
            return EFI_SUCCESS;
        },
        [&](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
            EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
            EXPECT_EQ(run.fw.live_pool_count(), run.failed_name == "FreePool" ? 1u : 0u);
            const std::string text = run.fw.console_text();
            if (run.failed_name == "LocateHandle") {
                EXPECT_EQ(text, locate_error);
            } else if (run.failed_name == "AllocatePool") {
                EXPECT_EQ(text, pool_error);
            } else if (run.failed_name == "Pci.Write") {
                EXPECT_EQ(text, write_error);
            } else {
                EXPECT_EQ(text, "");
            }
            // The bridge stops mastering unless a call on its road failed.
            const bool bridge_road = run.failed_name == "Pci.Write" ||
                                     run.failed_name == "LocateHandle" ||
                                     run.failed_name == "AllocatePool" ||
                                     run.failed_name == "HandleProtocol" ||
                                     run.failed_name == "Pci.Read";
            if (!bridge_road) {
                EXPECT_EQ(devices->pci_devices_[0]->command(), 0x0003u);
            }
        },
        EFI_DEVICE_ERROR);
    // LocateHandle x2, AllocatePool, pass 1: HandleProtocol + GetLocation (bus 0); then
    // HandleProtocol, GetLocation, Pci.Read, DisconnectController; then HandleProtocol,
    // GetLocation, Pci.Read (VGA); pass 2: 3 x (HandleProtocol, Pci.Read) + the bridge's
    // command read and write; FreePool.
    EXPECT_EQ(calls, 3u + 2 + 4 + 3 + 6 + 2 + 1);
}

}  // namespace

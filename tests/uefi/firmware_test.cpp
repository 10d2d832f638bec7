// The protocol lookups of the firmware layer: what a firmware answer becomes, and every place
// of the stub that looks a protocol up, each given a lookup that succeeds without an
// interface.
#include "uefi_stub/firmware.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"
#include "tests/fake_firmware/fake_tpm.h"
#include "tests/uefi/boot_flow_support.h"
#include "uefi_stub/entry.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/services/entropy.h"
#include "uefi_stub/services/event_log.h"
#include "uefi_stub/services/graphics.h"
#include "uefi_stub/services/initrd.h"
#include "uefi_stub/services/measure.h"
#include "uefi_stub/services/memory_attributes.h"
#include "uefi_stub/services/option_files.h"
#include "uefi_stub/services/pci.h"

namespace {

// ---- the helpers -------------------------------------------------------------------------------

int firmware_object;
// Neither null nor the address of firmware_object, so a variable that still holds it proves that
// the helper wrote nothing. A null start value could not tell "not written" from "written as
// null".
void *const sentinel = reinterpret_cast<void *>(uintptr_t(0x5e5e));

// What the scripted lookups answer.
EFI_STATUS scripted_status;
// Stored into the caller's variable whatever scripted_status says, so a case can pair a refusal
// with a pointer or a success with null.
void *scripted_interface;

// Writes the out pointer first and returns the status afterwards, also when that status is an
// error. The handle and the GUID are ignored, so one script answers for any protocol.
EFI_STATUS EFIAPI scripted_handle_protocol(EFI_HANDLE, const EFI_GUID *, VOID **interface) {
    *interface = scripted_interface;
    return scripted_status;
}

// Reads the same two globals as the handle version, so one AnswerCase drives both helpers.
EFI_STATUS EFIAPI scripted_locate_protocol(const EFI_GUID *, VOID *, VOID **interface) {
    *interface = scripted_interface;
    return scripted_status;
}

// One firmware answer (status and interface) and what both helpers must make of it.
struct AnswerCase {
    const char *name;
    EFI_STATUS status;
    void *interface;
    // The two differ only when firmware reports success without an interface: handle_protocol then
    // gives EFI_UNSUPPORTED and locate_protocol EFI_NOT_FOUND, the codes run_site also uses for a
    // protocol that is absent.
    EFI_STATUS handle_result, locate_result;
    void *written;  // what the caller's variable holds afterwards
};
// gtest finds this overload by argument-dependent lookup and prints the name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class LookupAnswer : public ::testing::TestWithParam<AnswerCase> {
  protected:
    FakeFirmware fw;
};

TEST_P(LookupAnswer, BecomesTheHelpersAnswer) {
    const AnswerCase &c = GetParam();
    // Both globals are set anew for each parameter, so no answer carries over from the case
    // before.
    scripted_status = c.status;
    scripted_interface = c.interface;
    // The services are swapped in the table of this test's own fake, which ends with the fixture,
    // so nothing has to be put back.
    fw.boot_services.HandleProtocol = scripted_handle_protocol;
    fw.boot_services.LocateProtocol = scripted_locate_protocol;

    void *interface = sentinel;
    EXPECT_EQ(handle_protocol(fw.image_handle(), &EFI_RNG_PROTOCOL_GUID, &interface), c.handle_result);
    EXPECT_EQ(interface, c.written);
    // Set back to the sentinel, or the second check would see what handle_protocol left and pass
    // without a write by locate_protocol.
    interface = sentinel;
    EXPECT_EQ(locate_protocol(&EFI_RNG_PROTOCOL_GUID, &interface), c.locate_result);
    EXPECT_EQ(interface, c.written);
}

// In the row SuccessWithoutInterface the firmware stores null, yet the caller's variable must
// still be 0x5e5e, so the helper cannot hand the caller's pointer straight to the firmware and
// leave it at that. In the Refused row the null does reach the caller.
INSTANTIATE_TEST_SUITE_P(
    Answers, LookupAnswer,
    ::testing::Values(
        AnswerCase{"Found", EFI_SUCCESS, &firmware_object, EFI_SUCCESS, EFI_SUCCESS, &firmware_object},
        // Nothing to call through: the protocol counts as absent and nothing is written.
        AnswerCase{"SuccessWithoutInterface", EFI_SUCCESS, nullptr, EFI_UNSUPPORTED, EFI_NOT_FOUND,
                   sentinel},
        AnswerCase{"Refused", EFI_UNSUPPORTED, nullptr, EFI_UNSUPPORTED, EFI_UNSUPPORTED, nullptr},
        // The firmware's status stands; what it left is the caller's to weigh.
        AnswerCase{"RefusedWithAnInterface", EFI_NOT_FOUND, &firmware_object, EFI_NOT_FOUND,
                   EFI_NOT_FOUND, &firmware_object}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return info.param.name; });

// A marker GUID is installed with a null interface, which handle_protocol would turn into
// EFI_UNSUPPORTED. handle_has_marker therefore has to go by the firmware's status alone.
TEST(Marker, OnlyTheStatusTells) {
    FakeFirmware fw;
    const EFI_HANDLE marked = fw.add_protocol(EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
    EXPECT_TRUE(handle_has_marker(marked, &EFI_CONSOLE_OUT_DEVICE_GUID));
    EXPECT_FALSE(handle_has_marker(fw.new_handle(), &EFI_CONSOLE_OUT_DEVICE_GUID));
}

// ---- every lookup of the stub ----------------------------------------------------------------

// Everything a lookup site may need, on one fake.
struct Rig {
    // Declared first because the other fakes are built on a reference to it: members are
    // constructed in declaration order and destroyed in reverse, so fw outlives them.
    FakeFirmware fw;
    FakeFiles files{fw};
    FakeFiles::Volume &boot = files.add_volume(u"HD(1)", true);
    FakeGraphics gfx{fw};
    FakeDevices devices{fw};
    FakeTpm tpm{fw};

    // The handle keeps the protocol, with nothing behind it.
    void empty(EFI_HANDLE handle, const EFI_GUID &guid) {
        // The working interface is taken off before the null one is added, so the handle does not
        // carry the same GUID twice.
        fw.remove_protocol(handle, guid);
        fw.add_protocol(guid, nullptr, handle);
    }
};

u8 measured_bytes[16];

// One place that looks up a protocol. run_site executes it twice, once with the null interface
// that setup installs and once with the lookups in nth refused, and the test compares the two
// outcomes.
struct SiteCase {
    const char *name;
    std::function<void(Rig &)> setup;        // installs the site's protocol without an interface
    std::function<EFI_STATUS(Rig &)> run;    // the stub's operation that looks it up
    const char *lookup;                      // "HandleProtocol" or "LocateProtocol"
    // Counted from the creation of the fake and starting at 1. A site that looks the protocol up
    // more than once lists each such call, or the comparison run would still meet the null
    // interface at the others.
    std::vector<unsigned> nth;               // which of those calls reach the empty protocol
    EFI_STATUS result;
};
void PrintTo(const SiteCase &c, std::ostream *os) { *os << c.name; }

// What the two runs are compared by. It holds copies, since the rig it was taken from is gone when
// run_site returns.
struct Outcome {
    EFI_STATUS status;
    std::string console;
    std::vector<std::string> calls;
    size_t live;
};

// Runs one site on a fresh rig. Setup is the same in both modes; refuse_lookup only makes the
// listed calls fail, with the code that the matching helper gives for a null interface, so that
// equal statuses can be expected.
Outcome run_site(const SiteCase &c, bool refuse_lookup) {
    // The stub keeps state in globals, so each run starts from their reset values; otherwise the
    // second run could differ from the first for reasons unrelated to the lookup.
    reset_stub_globals();
    Rig rig;
    c.setup(rig);
    if (refuse_lookup)
        for (unsigned n : c.nth)
            rig.fw.fail_call(c.lookup, n,
                             std::string(c.lookup) == "HandleProtocol" ? EFI_UNSUPPORTED : EFI_NOT_FOUND);
    const EFI_STATUS status = c.run(rig);
    EXPECT_EQ(rig.fw.violations(), std::vector<std::string>{});
    Outcome o{status, rig.fw.console_text(), rig.fw.calls(), rig.fw.live_allocations().size()};
    // Reset while the rig still exists, so that no global set in this run is carried into the next
    // one.
    reset_stub_globals();
    return o;
}

class LookupSite : public ::testing::TestWithParam<SiteCase> {};

// The empty protocol behaves as a lookup that found no protocol: the same answer, the same
// messages, the same calls afterwards, the same memory left.
TEST_P(LookupSite, SuccessWithoutAnInterfaceIsNoProtocol) {
    const SiteCase &c = GetParam();
    const Outcome empty = run_site(c, false);
    const Outcome absent = run_site(c, true);
    // Comparing the two runs is not enough: both could go wrong in the same way, so the status is
    // also held against a fixed value.
    EXPECT_EQ(empty.status, c.result);
    EXPECT_EQ(empty.status, absent.status);
    EXPECT_EQ(empty.console, absent.console);
    EXPECT_EQ(empty.calls, absent.calls);
    EXPECT_EQ(empty.live, absent.live);
}

// A null buffer and a size of 0 make LocateHandle report the bytes it needs; configure_display
// takes that size. The status of this sizing call is not looked at.
EFI_STATUS configure_graphics() {
    UINTN size = 0;
    boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                  nullptr);
    fb_description description{};
    return configure_display(&description, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
}

// The 14 equals the seven UTF-16 units of "initrd=" at two bytes each, terminator not counted.
EFI_STATUS load_initrd_files(Rig &rig) {
    u32 address = 0, size = 0;
    const EFI_STATUS status = load_option_files(&rig.fw.loaded_image, u"initrd=", 14, 0xffffffff,
                                                0xffffffff, &address, &size);
    // Pages of a successful load go back at once, so the live count in Outcome shows what the
    // loader itself left behind.
    if (status == EFI_SUCCESS) give_back_pages(size, address);
    return status;
}

INSTANTIATE_TEST_SUITE_P(
    Sites, LookupSite,
    ::testing::Values(
        SiteCase{"LoadedImageInTheEntry",
                 [](Rig &r) { r.empty(r.fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID); },
                 [](Rig &r) { return firmware_entry(r.fw.image_handle(), &r.fw.system_table); },
                 "HandleProtocol", {1}, EFI_UNSUPPORTED},
        SiteCase{"GraphicsInstance",
                 [](Rig &r) {
                     // Added before the working display so that the first HandleProtocol call
                     // meets it. The search must go on to the 800x600 display and succeed; the
                     // next case, without that display, ends in EFI_NOT_FOUND.
                     r.fw.add_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
                     r.gfx.add_display({FakeGraphics::bgr(800, 600)}, 0);
                 },
                 [](Rig &) { return configure_graphics(); }, "HandleProtocol", {1}, EFI_SUCCESS},
        SiteCase{"GraphicsInstanceAlone",
                 [](Rig &r) { r.fw.add_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr); },
                 [](Rig &) { return configure_graphics(); }, "HandleProtocol", {1}, EFI_NOT_FOUND},
        SiteCase{"LoadFile2Initrd",
                 [](Rig &r) {
                     r.empty(r.files.add_initrd_device({1, 2, 3}).handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
                     // A loadable file is offered on the command line as well. The expected
                     // EFI_UNSUPPORTED shows that an initrd device without an interface ends the
                     // fetch instead of falling back to this file.
                     r.boot.put(u"r", {4, 5, 6});
                     r.files.set_load_options(u"initrd=r");
                 },
                 [](Rig &r) { return fetch_initrd(&r.fw.loaded_image, 0xffffffff, 0xffffffff, nullptr); },
                 "HandleProtocol", {1}, EFI_UNSUPPORTED},
        SiteCase{"PciIo",
                 [](Rig &r) {
                     // Lookups 1 and 3 reach this emptied device, so both are refused in the
                     // comparison run.
                     r.empty(r.devices.add_pci(1, 0, 0, 0x0200, 0x0007).handle, EFI_PCI_IO_PROTOCOL_GUID);
                     r.devices.add_pci(0, 1, 0, pci_class_bridge, 0x0007);
                 },
                 [](Rig &) {
                     // The status is fixed at success, so the console text, the call list and the
                     // memory count carry the comparison here.
                     quiesce_pci_dma();
                     return EFI_SUCCESS;
                 },
                 "HandleProtocol", {1, 3}, EFI_SUCCESS},
        SiteCase{"DevicePathFromText",
                 [](Rig &r) {
                     r.fw.add_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr);
                     r.boot.put(u"r", {1, 2, 3});
                     // Two options cause two LocateProtocol calls, hence {1, 2}. Without a
                     // converter the load still succeeds from the boot volume.
                     r.files.set_load_options(u"initrd=r initrd=r");
                 },
                 load_initrd_files, "LocateProtocol", {1, 2}, EFI_SUCCESS},
        SiteCase{"FileSystemOnTheDevicePath",
                 [](Rig &r) {
                     r.files.install_path_from_text();
                     r.empty(r.files.add_volume(u"HD(2)").handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
                     // The path resolves to a volume whose file system is empty, so the whole text
                     // has to be tried as a file name on the boot volume, with the slash of the
                     // option turned into a backslash.
                     r.boot.put(u"HD(2)\\r", {1, 2, 3});
                     r.files.set_load_options(u"initrd=HD(2)/r");
                 },
                 load_initrd_files, "HandleProtocol", {1}, EFI_SUCCESS},
        SiteCase{"FileSystemOfTheImageVolume",
                 [](Rig &r) {
                     // With the boot volume itself emptied there is nowhere left to look, and the
                     // lookup's EFI_UNSUPPORTED becomes the result.
                     r.empty(r.boot.handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
                     r.files.set_load_options(u"initrd=r");
                 },
                 load_initrd_files, "HandleProtocol", {1}, EFI_UNSUPPORTED},
        SiteCase{"Rng", [](Rig &r) { r.fw.add_protocol(EFI_RNG_PROTOCOL_GUID, nullptr); },
                 [](Rig &) { return install_entropy_table(); }, "LocateProtocol", {1}, EFI_NOT_FOUND},
        SiteCase{"Tcg2InTheEventLog",
                 [](Rig &r) {
                     // The first LocateProtocol call asks for TCG2. The working measurement
                     // protocol installed next gives the log capture something to go on to.
                     r.fw.add_protocol(EFI_TCG2_PROTOCOL_GUID, nullptr);
                     r.tpm.install_cc();
                 },
                 [](Rig &) {
                     capture_measure_log();
                     return EFI_SUCCESS;
                 },
                 "LocateProtocol", {1}, EFI_SUCCESS},
        SiteCase{"CcInTheEventLog", [](Rig &r) { r.fw.add_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr); },
                 [](Rig &) {
                     // TCG2 is not installed here, so its lookup is call 1 and the empty protocol
                     // is met at call 2.
                     capture_measure_log();
                     return EFI_SUCCESS;
                 },
                 "LocateProtocol", {2}, EFI_SUCCESS},
        // An empty TCG2 leaves the measurement to the confidential-computing protocol.
        SiteCase{"Tcg2InTheMeasurement",
                 [](Rig &r) {
                     r.fw.add_protocol(EFI_TCG2_PROTOCOL_GUID, nullptr);
                     r.tpm.install_cc();
                 },
                 [](Rig &) {
                     return extend_pcr_with_event(reinterpret_cast<uintptr_t>(measured_bytes),
                                                  sizeof measured_bytes, measured_initrd);
                 },
                 "LocateProtocol", {1}, EFI_SUCCESS},
        SiteCase{"CcInTheMeasurement",
                 [](Rig &r) { r.fw.add_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr); },
                 [](Rig &) {
                     // Neither protocol can measure: TCG2 is absent at call 1 and this one is
                     // empty at call 2, which makes EFI_UNSUPPORTED the answer instead of success.
                     return extend_pcr_with_event(reinterpret_cast<uintptr_t>(measured_bytes),
                                                  sizeof measured_bytes, measured_initrd);
                 },
                 "LocateProtocol", {2}, EFI_UNSUPPORTED},
        SiteCase{"MemoryAttribute",
                 [](Rig &r) { r.fw.add_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr); },
                 [](Rig &r) {
                     // Without an interface there is nothing to change attributes through, so the
                     // run must match one without the protocol call for call.
                     apply_image_protections(r.fw.backed_base(), 0x4000, 0x2000);
                     return EFI_SUCCESS;
                 },
                 "LocateProtocol", {1}, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<SiteCase> &info) { return info.param.name; });

}  // namespace

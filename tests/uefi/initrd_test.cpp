// The initial RAM disk: the load-file-2 device first, "initrd=" files when there is none, the
// table published for the kernel, and what every failure leaves behind.
#include "uefi_stub/services/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tpm.h"
#include "uefi_stub/log.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/option_files.h"

namespace {

// As the highest 32-bit address this limit excludes nothing. Limits here are inclusive: they name
// the last address a RAM disk may occupy, not the first one beyond it.
constexpr u32 no_limit = 0xffffffff;

// The i * 13 term alone repeats every 256 bytes, so the i >> 9 term is mixed in to make blocks 512
// bytes apart differ: with seed 0x31, byte 0 is 0x31 and byte 512 is 0x30. Data loaded from the
// wrong offset therefore compares unequal. A size of 0 gives an empty vector.
std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed ^ (i * 13) ^ (i >> 9));
    return v;
}

// Takes the eight hex digits without the 0x. On a 32-bit build an error status has its top bit
// set, so EFI_NOT_FOUND (14) is passed as "8000000e".
std::string error_line(const std::string &status_hex) {
    return "EFI stub: ERROR: Failed to load initrd: 0x" + status_hex + "\r\n";
}
const std::string from_device = "EFI stub: Loaded initrd from ZALIX_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string from_option = "EFI stub: Loaded initrd from command line option\r\n";

// Compares raw memory, so padding between the nodes or a changed field order fails here even if
// each field still holds the right value.
TEST(InitrdVendorPath, BytesAreTheVendorMediaPath) {
    const u8 expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(&load_file2_vendor_path, expected, sizeof expected), 0);
}

// Runs fetch_initrd against a fake firmware that is new for each test. A test first arranges the
// sources (a device, a file, load options) and any injected failure, then calls fetch, and ends
// with one of two checks: expect_published when a RAM disk must be there whole, or
// expect_nothing_left when every allocation, handle and table must be gone.
class Initrd : public ::testing::Test {
  protected:
    // These are globals of the stub and outlive the fixture, while the fake firmware does not.
    // Clearing them on both sides of a test keeps a switch or a protocol pointer from one test out
    // of the next.
    void SetUp() override {
        opt_noinitrd = 0;
        path_from_text_proto = nullptr;
        log_threshold = 7;
    }
    void TearDown() override {
        opt_noinitrd = 0;
        path_from_text_proto = nullptr;
    }
    // A null image stands for the fake's own loaded image, so a test that needs fetch_initrd to
    // see a null image has to call it directly. The first limit stays at no_limit; only the hard
    // limit varies.
    EFI_STATUS fetch(u32 hard = no_limit, EFI_LOADED_IMAGE_PROTOCOL *image = nullptr) {
        return fetch_initrd(image ? image : &fw.loaded_image, no_limit, hard, &table);
    }
    // Asks the firmware's configuration tables, as the kernel would, instead of trusting the
    // pointer that fetch_initrd hands back. Null means that nothing is published.
    const initrd_range *installed() const {
        return static_cast<const initrd_range *>(fw.find_table(ZALIX_EFI_INITRD_MEDIA_GUID));
    }
    // Needs a published table, since the result of installed() is dereferenced unchecked. The
    // table holds a firmware address, which fw.host turns into a pointer the test can read.
    std::vector<u8> ram_disk() const {
        const initrd_range *r = installed();
        auto *p = static_cast<const u8 *>(fw.host(r->base));
        return std::vector<u8>(p, p + r->size);
    }
    // What a published RAM disk leaves: its pages and the 8-byte table, both EfiLoaderData.
    void expect_published(const std::vector<u8> &data, u32 hard) {
        const initrd_range *r = installed();
        // A fatal assertion only leaves this helper, not the calling test, but it keeps the
        // dereferences below from running on null.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(table, r);
        EXPECT_EQ(r->size, data.size());
        EXPECT_EQ(ram_disk(), data);
        EXPECT_EQ(r->base % 4096, 0u);
        // The whole last page must lie under the limit, not just the data: 10000 bytes round up to
        // 12288, so base + 12287 is compared. The sum is done in 64 bits because near the top of
        // memory it could wrap in 32 and pass wrongly.
        EXPECT_LE(u64(r->base) + ((data.size() + 4095) & ~size_t(4095)) - 1, hard);
        // Exactly two allocations may remain, so any buffer used on the way to the result must
        // have been freed by now.
        ASSERT_EQ(fw.live_allocations().size(), 2u);
        for (const auto &a : fw.live_allocations()) {
            EXPECT_EQ(a.type, u32(EfiLoaderData));
            if (a.pool) {
                EXPECT_EQ(a.bytes, 8u);
            } else {
                EXPECT_EQ(a.address, r->base);
            }
        }
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }
    // file_data as "r" on the image's volume, named in the load options.
    void offer_file(const char16_t *options = u"initrd=r") {
        // The file has to be on the volume before fetch runs. An existing device still takes
        // precedence over it, so tests can offer both and see which one was used.
        boot.put(u"r", file_data);
        files.set_load_options(options);
    }
    // The counterpart of expect_published for failures and for runs with nothing to load. Checking
    // table as well shows that the caller is not left with a pointer to a released table; it holds
    // because table starts out null.
    void expect_nothing_left() {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(table, nullptr);
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(files.open_handles(), 0u);
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }

    // Order matters: files is built on fw and boot refers into files, so fw must come first.
    // Destruction runs the other way round, which keeps the firmware alive until files is gone.
    FakeFirmware fw;
    FakeFiles files{fw};
    FakeFiles::Volume &boot = files.add_volume(u"HD(1)", true);
    initrd_range *table = nullptr;
    // Both length and seed differ, so a comparison with one set also proves that the other source
    // was not used. Neither length is a multiple of 4096, which makes the rounding to pages count:
    // 10000 bytes need three pages and 7000 need two.
    const std::vector<u8> device_data = pattern(10000, 0x31), file_data = pattern(7000, 0x62);
};

// Both sources are on offer, so only the option can be what stops the load. The empty call list
// shows that it is tested before the firmware is asked for anything.
TEST_F(Initrd, NoinitrdDoesNothingAtAll) {
    files.add_initrd_device(device_data);
    offer_file();
    opt_noinitrd = 1;
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_TRUE(fw.calls().empty());
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing_left();
}

TEST_F(Initrd, DeviceIsLoadedUnderTheHardLimitAndPublished) {
    FakeFiles::InitrdDevice &device = files.add_initrd_device(device_data);
    // 24 << 20 is 24 MiB; the 1 taken off turns the end of that range into its last allowed
    // address.
    const u32 hard = fw.backed_base() + (24u << 20) - 1;
    EXPECT_EQ(fetch(hard), EFI_SUCCESS);
    expect_published(device_data, hard);
    EXPECT_EQ(fw.console_text(), from_device);
    // A probe of size 0 without a buffer, then the load; both on the rest of the vendor path.
    ASSERT_EQ(device.calls.size(), 2u);
    EXPECT_EQ(device.calls[0].buffer_size, 0u);
    EXPECT_FALSE(device.calls[0].buffer);
    EXPECT_EQ(device.calls[1].buffer_size, device_data.size());
    EXPECT_TRUE(device.calls[1].buffer);
    for (const auto &call : device.calls) {
        EXPECT_EQ(call.boot_policy, 0);
        // The vendor node is used up when the path is matched to the device, so only the end node
        // is left to pass on.
        EXPECT_EQ(call.file_path, FakeFiles::end_node());
    }
}

TEST_F(Initrd, DeviceWinsOverInitrdOption) {
    files.add_initrd_device(device_data);
    offer_file();
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(device_data, no_limit);
    // The data alone would not show whether the files were tried first and dropped; the count
    // shows that the volume was not even opened.
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
}

TEST_F(Initrd, InitrdOptionWithoutDeviceIsPublishedUnmeasured) {
    // The option comes second on purpose: it has to be found behind an unrelated one.
    offer_file(u"root=/dev/x initrd=r");
    const u32 hard = fw.backed_base() + (40u << 20) - 1;
    EXPECT_EQ(fetch(hard), EFI_SUCCESS);
    expect_published(file_data, hard);
    EXPECT_EQ(fw.console_text(), from_option);
}

TEST_F(Initrd, InitrdOptionIsLoadedEvenUnderSecureBoot) {
    // Nothing verifies these files: Secure Boot changes nothing on this road.
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    offer_file();
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(file_data, no_limit);
    // The same result could come from reading the variable and ignoring it, so the count pins down
    // that it is not read at all.
    EXPECT_EQ(fw.count("GetVariable"), 0u);
}

TEST_F(Initrd, NeitherSourceIsSuccessWithNothing) {
    files.set_load_options(u"root=/dev/x");
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing_left();
}

// A nonzero size beside a null pointer must not lead to a read through it. The file exists on the
// volume, so the missing options are the only reason that nothing is loaded.
TEST_F(Initrd, NullOptionsWithASizeNameNoFile) {
    boot.put(u"r", file_data);
    fw.loaded_image.LoadOptions = nullptr;
    fw.loaded_image.LoadOptionsSize = 64;
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing_left();
}

TEST_F(Initrd, NoLoadedImageSkipsTheFiles) {
    offer_file();
    // Called directly because fetch would replace the null image with the fake's own.
    EXPECT_EQ(fetch_initrd(nullptr, no_limit, no_limit, &table), EFI_SUCCESS);
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
    EXPECT_EQ(fw.console_text(), "");
    expect_nothing_left();
}

// With no out pointer the RAM disk can still be found through the firmware's table, which is the
// way the kernel gets it.
TEST_F(Initrd, TableOutIsOptional) {
    files.add_initrd_device(device_data);
    EXPECT_EQ(fetch_initrd(&fw.loaded_image, no_limit, no_limit, nullptr), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(ram_disk(), device_data);
}

// ---- measurement ---------------------------------------------------------------------------------

const std::string measured = "EFI stub: Measured initrd data into PCR 9\r\n";

TEST_F(Initrd, DeviceRamDiskIsMeasuredAsTheInitrdEvent) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    files.add_initrd_device(device_data);
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(device_data, no_limit);
    EXPECT_EQ(fw.console_text(), from_device + measured);
    ASSERT_EQ(tpm.extends().size(), 1u);
    // The measurement has to cover the published pages themselves. Equal contents at another
    // address would mean that a copy was measured.
    EXPECT_EQ(tpm.extends()[0].address, installed()->base);
    EXPECT_EQ(tpm.extends()[0].data, device_data);
    u32 tag = 0;
    // Copied with memcpy because offset 18 is not a multiple of 4, so the tag cannot be read in
    // place as an aligned u32.
    std::memcpy(&tag, tpm.extends()[0].record.data() + 18, 4);
    EXPECT_EQ(tag, 0x8f3b22ecu);
}

// probed is the size the device announces and loaded is the size it then really delivers; the
// cases keep loaded below probed.
struct ShortLoadCase {
    const char *name;
    UINTN probed;
    size_t loaded;
};
// GoogleTest finds this overload by the argument's type and uses it in its messages. Without it
// the case would be shown as a dump of its bytes, pointers included.
void PrintTo(const ShortLoadCase &c, std::ostream *os) { *os << c.name; }

class InitrdShortLoad : public Initrd, public ::testing::WithParamInterface<ShortLoadCase> {};

// The size that the load leaves is what the kernel is told and what is measured; an empty
// load is published but not measured.
TEST_P(InitrdShortLoad, LoadedSizeIsPublishedAndMeasured) {
    const ShortLoadCase &c = GetParam();
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    const std::vector<u8> data = pattern(c.loaded, 0x47);
    FakeFiles::InitrdDevice &device = files.add_initrd_device(data);
    // Replaces the size that would follow from the data. With 10000 probed and 6000 loaded, three
    // pages are taken for the probe, yet the table must say 6000.
    device.probe_size = c.probed;
    device.data.reserve(1);  // the fake copies even nothing from data(), which must not be null
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(data, no_limit);
    if (c.loaded != 0) {
        EXPECT_EQ(fw.console_text(), from_device + measured);
        ASSERT_EQ(tpm.extends().size(), 1u);
        EXPECT_EQ(tpm.extends()[0].data, data);
    } else {
        EXPECT_EQ(fw.console_text(), from_device);
        EXPECT_TRUE(tpm.extends().empty());
    }
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Sizes, InitrdShortLoad,
                         ::testing::Values(ShortLoadCase{"FewerBytesThanProbed", 10000, 6000},
                                           ShortLoadCase{"NothingLoaded", 4096, 0}),
                         [](const ::testing::TestParamInfo<ShortLoadCase> &info) {
                             return info.param.name;
                         });

// A working measurement protocol is installed, so the empty list of extends comes from the choice
// of source and not from a missing protocol.
TEST_F(Initrd, FilesAreNotMeasured) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    offer_file();
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(file_data, no_limit);
    EXPECT_EQ(fw.console_text(), from_option);
    EXPECT_TRUE(tpm.extends().empty());
}

TEST_F(Initrd, WithoutAMeasurementProtocolNothingIsSaid) {
    files.add_initrd_device(device_data);
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(device_data, no_limit);
    EXPECT_EQ(fw.console_text(), from_device);
}

// Measuring is best effort: the refusal costs one warning, and the result is still EFI_SUCCESS
// with the RAM disk in place.
TEST_F(Initrd, RefusedMeasurementWarnsAndStillPublishes) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    tpm.extend_status = EFI_DEVICE_ERROR;
    files.add_initrd_device(device_data);
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    expect_published(device_data, no_limit);
    EXPECT_EQ(fw.console_text(),
              from_device + "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
}

// ---- the device road ---------------------------------------------------------------------------

struct DeviceCase {
    const char *name;
    const char *failing;  // call injected to fail (empty: none)
    // Counted from 1. For LoadFile, 1 is the size probe and 2 is the load itself.
    unsigned nth;
    EFI_STATUS status;
    EFI_STATUS probe_status;  // what the device answers to its size probe
    EFI_STATUS result;
    bool fallback;            // the "initrd=" file ends up published
    std::string console;
};
void PrintTo(const DeviceCase &c, std::ostream *os) { *os << c.name; }

class InitrdDevice : public Initrd, public ::testing::WithParamInterface<DeviceCase> {};

// The file is offered in every case, so a case without fallback proves that the failure ended the
// search, not that there was nothing to fall back to.
TEST_P(InitrdDevice, FailureOnTheDeviceRoad) {
    const DeviceCase &c = GetParam();
    files.add_initrd_device(device_data).probe_status = c.probe_status;
    offer_file();
    // An empty name means that no call is made to fail; the fault then lies in probe_status alone.
    // EFI_BUFFER_TOO_SMALL is the healthy answer to a probe without a buffer.
    if (*c.failing) fw.fail_call(c.failing, c.nth, c.status);
    EXPECT_EQ(fetch(), c.result);
    EXPECT_EQ(fw.console_text(), c.console);
    if (c.fallback) {
        expect_published(file_data, no_limit);
    } else {
        EXPECT_EQ(fw.count("OpenVolume"), 0u);
        expect_nothing_left();
    }
}

// EFI_NOT_FOUND from LocateDevicePath, HandleProtocol or AllocatePages counts as "no device" and
// leads to the files; other statuses from these calls come back unchanged. LoadFile is different:
// whatever goes wrong there becomes EFI_LOAD_ERROR, so even a probe that answers EFI_NOT_FOUND
// does not fall back. The AllocatePages failure hits the first call only, which leaves the file
// road free to allocate.
INSTANTIATE_TEST_SUITE_P(
    Roads, InitrdDevice,
    ::testing::Values(
        DeviceCase{"LocateDevicePathNotFound", "LocateDevicePath", 1, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL,
                   EFI_SUCCESS, true, from_option},
        DeviceCase{"LocateDevicePathOther", "LocateDevicePath", 1, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL,
                   EFI_DEVICE_ERROR, false, error_line("80000007")},
        DeviceCase{"HandleProtocolNotFound", "HandleProtocol", 1, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL,
                   EFI_SUCCESS, true, from_option},
        DeviceCase{"HandleProtocolOther", "HandleProtocol", 1, EFI_UNSUPPORTED, EFI_BUFFER_TOO_SMALL,
                   EFI_UNSUPPORTED, false, error_line("80000003")},
        DeviceCase{"ProbeAnswersSuccess", "", 0, 0, EFI_SUCCESS, EFI_LOAD_ERROR, false,
                   error_line("80000001")},
        DeviceCase{"ProbeAnswersNotFound", "", 0, 0, EFI_NOT_FOUND, EFI_LOAD_ERROR, false,
                   error_line("80000001")},
        DeviceCase{"ProbeRefused", "LoadFile", 1, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_LOAD_ERROR,
                   false, error_line("80000001")},
        DeviceCase{"PagesNotFoundFallsBack", "AllocatePages", 1, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL,
                   EFI_SUCCESS, true, from_option},
        DeviceCase{"PagesOutOfResources", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL,
                   EFI_OUT_OF_RESOURCES, false, error_line("80000009")},
        DeviceCase{"LoadRefused", "LoadFile", 2, EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_LOAD_ERROR,
                   false, error_line("80000001")}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) { return info.param.name; });

TEST_F(Initrd, FailedLoadGivesBackThePagesItTook) {
    // Whatever size the refused load leaves behind, the pages taken for the probe's size go back.
    for (UINTN left : {UINTN(0), UINTN(1), UINTN(10000 * 40)}) {
        SCOPED_TRACE(left);
        FakeFiles::InitrdDevice &device = files.add_initrd_device(device_data);
        device.load_status = EFI_DEVICE_ERROR;
        // A release based on this leftover size would go wrong each time: three pages were taken
        // for 10000 bytes, while 0 stands for none, 1 for one page and 400000 for 98.
        device.failed_size = left;
        EXPECT_EQ(fetch(), EFI_LOAD_ERROR);
        expect_nothing_left();
        // Each round adds a new device, so the old one must be withdrawn or a later lookup could
        // still find it.
        fw.remove_protocol(device.handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
    }
}

// A load that claims more bytes than the probe gave (and the pages were taken for) is a
// failed load: nothing is measured or published, and the pages go back.
TEST_F(Initrd, LoadLongerThanTheProbeIsAFailedLoad) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    // 10001 is one byte too many but still fits the three pages taken, so the check must be
    // against the probed size and not the page count. 12289 is the first size beyond those pages,
    // and 0x80000000 has the top bit set.
    for (UINTN claimed : {UINTN(10001), UINTN(3 * 4096 + 1), UINTN(0x80000000)}) {
        SCOPED_TRACE(claimed);
        fw.clear_console();
        FakeFiles::InitrdDevice &device = files.add_initrd_device(device_data);
        device.loaded_size = claimed;
        EXPECT_EQ(fetch(), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_text(), error_line("80000001"));
        EXPECT_TRUE(tpm.extends().empty());
        expect_nothing_left();
        fw.remove_protocol(device.handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
    }
}

// A size whose pages pass 32 bits is refused before any allocation; the largest one below
// is asked of the firmware, which has no such room here: no device, and no files either.
TEST_F(Initrd, SizeWhosePagesPass32BitsIsRefused) {
    FakeFiles::InitrdDevice &device = files.add_initrd_device(device_data);
    const struct {
        UINTN probe;
        EFI_STATUS status;
        const char *code;
        size_t allocations;
    } rows[] = {{0xfffff001, EFI_LOAD_ERROR, "80000001", 0}, {0xfffff000, EFI_SUCCESS, nullptr, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.probe);
        fw.clear_console();
        // The count runs on over the whole test, so each row looks only at what its own fetch
        // added.
        const size_t allocations = fw.count("AllocatePages");
        device.probe_size = row.probe;
        EXPECT_EQ(fetch(), row.status);
        EXPECT_EQ(fw.console_text(), row.code ? error_line(row.code) : "");
        EXPECT_EQ(fw.count("AllocatePages") - allocations, row.allocations);
        expect_nothing_left();
    }
}

TEST_F(Initrd, HardLimitBelowTheFirstPageFallsBackToTheFiles) {
    // No page fits: that is "not found" on the device road, and the files fail the same way.
    files.add_initrd_device(device_data);
    offer_file();
    // The first page ends at 0xfff, which is already above 0x800. Both roads see this from the
    // limit alone, hence no AllocatePages call below.
    EXPECT_EQ(fetch(0x800), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n" +
                                     error_line("8000000e"));
    expect_nothing_left();
}

// ---- the file road -----------------------------------------------------------------------------

TEST_F(Initrd, FileLoaderFailureIsReportedWithItsStatus) {
    files.set_load_options(u"initrd=missing");
    EXPECT_EQ(fetch(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to open file: missing\r\n" + error_line("8000000e"));
    expect_nothing_left();
}

// Nothing is left of the name once its separators are gone, which is why the message ends in a
// blank. The failure comes before any file is opened.
TEST_F(Initrd, NameOfOnlySeparatorsIsAFileThatCannotBeOpened) {
    files.set_load_options(u"initrd=/");
    EXPECT_EQ(fetch(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: \r\n" + error_line("8000000e"));
    EXPECT_TRUE(files.opened_names().empty());
    expect_nothing_left();
}

TEST_F(Initrd, ImageVolumeWithoutFileSystemCountsAsNoFile) {
    // The loader answers EFI_UNSUPPORTED after its own line; no RAM disk, and no failure.
    fw.loaded_image.DeviceHandle = fw.new_handle();
    files.set_load_options(u"initrd=r");
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    expect_nothing_left();
}

// ---- publishing --------------------------------------------------------------------------------

struct PublishCase {
    const char *name;
    bool device;
    const char *failing;
    EFI_STATUS status;
    std::string console;
};
void PrintTo(const PublishCase &c, std::ostream *os) { *os << c.name; }

class InitrdPublish : public Initrd, public ::testing::WithParamInterface<PublishCase> {};

// The RAM disk is already loaded when publishing fails, so the "Loaded" line comes first and the
// error line second. With a device the file is on offer too, but a failure this late must not
// start a second attempt from it.
TEST_P(InitrdPublish, FailedTableReleasesTheRamDisk) {
    const PublishCase &c = GetParam();
    if (c.device) files.add_initrd_device(device_data);
    offer_file();
    // Only the first call fails. For AllocatePool that is the table's own allocation, as the
    // "Loaded" line before the error shows; a pool allocation added earlier on either road would
    // move the failure to another place.
    fw.fail_call(c.failing, 1, c.status);
    EXPECT_EQ(fetch(), c.status);
    EXPECT_EQ(fw.console_text(), c.console);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Tables, InitrdPublish,
    ::testing::Values(
        PublishCase{"DevicePool", true, "AllocatePool", EFI_OUT_OF_RESOURCES, from_device + error_line("80000009")},
        PublishCase{"DeviceInstall", true, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
                    from_device + error_line("80000009")},
        PublishCase{"FilePool", false, "AllocatePool", EFI_OUT_OF_RESOURCES, from_option + error_line("80000009")},
        PublishCase{"FileInstall", false, "InstallConfigurationTable", EFI_INVALID_PARAMETER,
                    from_option + error_line("80000002")}),
    [](const ::testing::TestParamInfo<PublishCase> &info) { return info.param.name; });

// Every firmware call on either road, failed in turn: the RAM disk is published whole, or the
// call fails with one final error line and leaves nothing behind (or nothing was there to load).
struct SweepCase {
    const char *name;
    bool device;
};
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

// Not derived from Initrd, because each run of the sweep brings its own firmware. The globals that
// the fixture would reset are therefore set by hand in the test.
class InitrdSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(InitrdSweep, EveryFailingCallPublishesWholeOrReleasesAll) {
    const bool device = GetParam().device;
    const std::vector<u8> data = pattern(9000, 0x44);
    // Declared outside the callbacks so that the files set up for a run are still there while
    // fetch_initrd runs and its result is checked.
    std::unique_ptr<FakeFiles> files;
    initrd_range *table = nullptr;
    opt_noinitrd = 0;
    log_threshold = 7;
    const unsigned calls = sweep_failures(
        [&](FakeFirmware &fw) {
            path_from_text_proto = nullptr;
            // make_unique builds the new object before the assignment drops the old one; resetting
            // first keeps the two from existing side by side.
            files.reset();
            files = std::make_unique<FakeFiles>(fw);
            files->add_volume(u"HD(1)", true).put(u"r", data);
            if (device) files->add_initrd_device(data);
            files->set_load_options(u"initrd=r");
        },
        [&](FakeFirmware &fw) {
            // Cleared for each run, or the pointer from an earlier successful run would fail the
            // null check below.
            table = nullptr;
            return fetch_initrd(&fw.loaded_image, no_limit, no_limit, &table);
        },
        [&](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
            EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
            auto *r = static_cast<const initrd_range *>(run.fw.find_table(ZALIX_EFI_INITRD_MEDIA_GUID));
            // The table decides which checks apply. If it is there, the run must be a full success
            // even though some call failed, for example by falling back to the files.
            if (r) {
                EXPECT_EQ(run.result, EFI_SUCCESS);
                EXPECT_EQ(table, r);
                auto *p = static_cast<const u8 *>(run.fw.host(r->base));
                EXPECT_EQ(std::vector<u8>(p, p + r->size), data);
            } else {
                EXPECT_EQ(table, nullptr);
                // When the release itself is the call that fails, the memory cannot have been
                // given back, so leftovers are accepted in just these two cases.
                if (run.failed_name != "FreePages" && run.failed_name != "FreePool") {
                    EXPECT_TRUE(run.fw.live_allocations().empty());
                }
                const std::string text = run.fw.console_text();
                // A run that failed must say so, except when the failing call was the output
                // itself and the line may have been lost. The text is searched, not compared
                // whole, because the lines before it depend on which call failed.
                if (run.result != EFI_SUCCESS && run.failed_name != "OutputString") {
                    EXPECT_NE(text.find("ERROR: Failed to load initrd: 0x"), std::string::npos) << text;
                }
            }
        });
    // Guards against an empty sweep: if fetch_initrd returned early, the checks above would pass
    // without having tested much. The file road makes more firmware calls, so its floor is higher.
    EXPECT_GT(calls, device ? 6u : 12u);
    files.reset();
    path_from_text_proto = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Roads, InitrdSweep,
                         ::testing::Values(SweepCase{"Device", true}, SweepCase{"Files", false}),
                         [](const ::testing::TestParamInfo<SweepCase> &info) { return info.param.name; });

}  // namespace

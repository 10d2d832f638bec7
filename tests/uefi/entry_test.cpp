// The entry and the common flow on the fake firmware: every road to the kernel and back to
// the firmware, what each writes and what stays allocated, and a sweep that fails every
// firmware call of a boot in turn along the main roads, and one call of a survived step together
// with one of a later fatal step.
#include "uefi_stub/entry.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_graphics.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tpm.h"
#include "tests/uefi/boot_flow_support.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/fdt_handoff.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/kernel_placement.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/entropy.h"
#include "uefi_stub/services/event_log.h"
#include "uefi_stub/services/graphics.h"
#include "uefi_stub/services/initrd.h"
#include "uefi_stub/services/pci.h"

namespace {

constexpr u64 image_offset = 64u << 20;  // the image's place in the fake's memory
constexpr EFI_STATUS entered = EFI_SUCCESS;  // firmware_entry itself never returns it

struct boot_run {
    EFI_STATUS status;  // `entered` when the kernel was entered
    std::vector<std::string> lines;
    size_t console_at_exit;  // console writes when ExitBootServices was first called
};

// The block handed to SetVirtualAddressMap, which the kernel keeps (recorded by every Boot).
const void *runtime_map_handed;
EFI_SET_VIRTUAL_ADDRESS_MAP forward_set_virtual_address_map;
EFI_STATUS EFIAPI recording_set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                                    EFI_MEMORY_DESCRIPTOR *map) {
    runtime_map_handed = map;
    return forward_set_virtual_address_map(map_size, descriptor_size, version, map);
}

// A boot of the fake as the firmware starts the image.
class Boot {
public:
    explicit Boot(FakeFirmware &fw) : fw_(fw) {
        reset_stub_globals();
        place_fake_image(fw, fw.backed_base() + image_offset);
        std::vector<u8> tree = make_firmware_tree("fw");
        firmware_tree_ = tree;
        fw.install_table(fake_guid::EFI_DTB_TABLE_GUID, firmware_tree_.data());
        fw.before_call = [this](const std::string &name) {
            if (name == "ExitBootServices" && console_at_exit_ == SIZE_MAX)
                console_at_exit_ = fw_.console_calls().size();
        };
        runtime_map_handed = nullptr;
        forward_set_virtual_address_map = fw.runtime_services.SetVirtualAddressMap;
        fw.runtime_services.SetVirtualAddressMap = recording_set_virtual_address_map;
    }

    FakeFiles &files() {
        if (!files_) {
            files_ = std::make_unique<FakeFiles>(fw_);
            files_->add_volume(u"HD(1)", true);
            files_->install_path_from_text();
        }
        return *files_;
    }
    void options(const std::u16string &text) {
        if (files_)
            files_->set_load_options(text);
        else
            set_load_options(fw_, text);
    }

    EFI_STATUS start() {
        EFI_STATUS status = EFI_SUCCESS;
        if (run_to_kernel_entry([&] { return firmware_entry(fw_.image_handle(), &fw_.system_table); },
                                &status))
            return entered;
        EXPECT_NE(status, EFI_SUCCESS);
        return status;
    }
    boot_run run() {
        const EFI_STATUS status = start();
        return {status, console_lines(fw_), console_at_exit_};
    }
    size_t console_at_exit() const { return console_at_exit_; }

private:
    FakeFirmware &fw_;
    std::vector<u8> firmware_tree_;
    std::unique_ptr<FakeFiles> files_;
    size_t console_at_exit_ = SIZE_MAX;
};

u32 image_address(const FakeFirmware &fw) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(fw.loaded_image.ImageBase));
}

u32 whole_pages(u32 bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

// What a live block is, each told by its type, its size and where the stub keeps it: the
// command line ("line"), the processor record ("cpu"), the reserved list ("reserved",
// "reserved+" when installed), the final map ("map+"), the RAM disk and its table ("initrd",
// "initrd-table"), the installed seed ("seed+"), event log ("measure-log+") and framebuffer
// description ("fb+"), the kernel reserve, the tree block, the room above the image, the
// runtime map handed to the firmware ("runtime-map"), the device-tree file the tree was built
// from ("dtb-file"). Anything else shows as "unknown:<pool|pages>:<type>:<bytes>".
std::string kind_of(const FakeFirmware &fw, const FakeFirmware::Allocation &a, const std::string &line, u32 kernel) {
    const auto *range = static_cast<const initrd_range *>(fw.find_table(fake_guid::ZALIX_EFI_INITRD_MEDIA_GUID));
    const void *p = fw.host(a.address);
    const bool loader_pool = a.pool && a.type == EfiLoaderData;
    const bool reclaim_pool = a.pool && a.type == EfiACPIReclaimMemory;
    const bool loader_pages = !a.pool && a.type == EfiLoaderData;
    if (loader_pool && a.bytes == line.size() + 1 && memcmp(p, line.c_str(), line.size() + 1) == 0) return "line";
    if (loader_pool && a.bytes == sizeof(cpu_mode_record) && fw.find_table(fake_guid::ZALIX_CPU_MODE_GUID) == p)
        return "cpu";
    if (loader_pool && a.bytes == sizeof(reserved_list_head) &&
        std::all_of(static_cast<const u8 *>(p), static_cast<const u8 *>(p) + 16, [](u8 b) { return b == 0; }))
        return fw.find_table(fake_guid::ZALIX_RESERVED_LIST_GUID) == p ? "reserved+" : "reserved";
    if (reclaim_pool && fw.find_table(fake_guid::ZALIX_MEMORY_MAP_GUID) == p &&
        a.bytes == static_cast<const memory_map_snapshot *>(p)->buffer_size + sizeof(memory_map_snapshot))
        return "map+";
    if (loader_pool && a.bytes == sizeof(initrd_range) && range == p) return "initrd-table";
    if (reclaim_pool && fw.find_table(fake_guid::ZALIX_ENTROPY_TABLE_GUID) == p &&
        a.bytes >= sizeof(entropy_table) + static_cast<const entropy_table *>(p)->seed_length)
        return "seed+";
    if (reclaim_pool && fw.find_table(fake_guid::ZALIX_MEASURE_LOG_GUID) == p) return "measure-log+";
    if (reclaim_pool && a.bytes == sizeof(fb_description) && fw.find_table(fake_guid::ZALIX_FB_DESCRIPTION_GUID) == p)
        return "fb+";
    if (loader_pages && range && a.address == range->base && a.bytes == whole_pages(range->size)) return "initrd";
    if (loader_pages && (a.bytes == reserve_bytes || (kernel && a.address < kernel && kernel - a.address < a.bytes)))
        return "reserve";
    if (loader_pages && a.bytes == tree_buffer_bytes) return "tree";
    if (loader_pages && a.address == image_address(fw) + fake_image_bytes &&
        a.bytes == host_room_end_offset - fake_image_bytes)
        return "room";
    if (loader_pool && runtime_map_handed == p) return "runtime-map";
    if (loader_pages && fdt_check_header(p) == 0 && a.bytes == whole_pages(fdt_totalsize(p))) return "dtb-file";
    return "unknown:" + std::string(a.pool ? "pool:" : "pages:") + std::to_string(a.type) + ":" +
           std::to_string(a.bytes);
}

std::vector<std::string> live_kinds(const FakeFirmware &fw, const std::string &line, u32 kernel = 0) {
    std::vector<std::string> kinds;
    for (const auto &a : fw.live_allocations()) kinds.push_back(kind_of(fw, a, line, kernel));
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

bool has(const std::vector<std::string> &v, const std::string &item) {
    return std::find(v.begin(), v.end(), item) != v.end();
}

class Entry : public ::testing::Test {
protected:
    void SetUp() override { reset_stub_globals(); }
    void TearDown() override { reset_stub_globals(); }
};

TEST_F(Entry, BadSystemTableSignatureReturnsAtOnce) {
    FakeFirmware fw;
    Boot boot(fw);
    fw.system_table.Hdr.Signature ^= 1;
    EXPECT_EQ(boot.start(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware_system_table, &fw.system_table);
    EXPECT_TRUE(fw.calls().empty());
    EXPECT_TRUE(fw.console_calls().empty());
}

TEST_F(Entry, BootReachesTheKernelWithWhatItNeeds) {
    FakeFirmware fw;
    Boot boot(fw);
    boot.options(u"console=ttyAMA0 root=/dev/vda");
    const boot_run r = boot.run();
    ASSERT_EQ(r.status, entered);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"EFI stub: Booting Zalix Kernel...",
                                                 "EFI stub: Entering in SVC mode with MMU enabled",
                                                 "EFI stub: Using DTB from configuration table",
                                                 "EFI stub: Exiting boot services..."}));
    // The kernel goes 0x8000 above a 2 MiB-aligned base in the first free region.
    EXPECT_EQ(last_kernel_entry.kernel_address, fw.backed_base() + 0x8000);
    const void *tree = fw.host(last_kernel_entry.tree);
    const char *args = static_cast<const char *>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", nullptr));
    ASSERT_NE(args, nullptr);
    EXPECT_STREQ(args, "console=ttyAMA0 root=/dev/vda");
    EXPECT_EQ(live_kinds(fw, args), (std::vector<std::string>{"cpu", "line", "map+", "reserve", "reserved+",
                                                              "room", "runtime-map", "tree"}));
    // The processor record carries both states; the reserved list is empty.
    const auto *cpu = static_cast<const cpu_mode_record *>(fw.find_table(fake_guid::ZALIX_CPU_MODE_GUID));
    EXPECT_EQ(cpu->entry_cpsr, host_cpu_registers.cpsr);
    EXPECT_EQ(cpu->exit_cpsr, host_cpu_registers.cpsr);
    EXPECT_EQ(r.console_at_exit, fw.console_calls().size());
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

TEST_F(Entry, EmptyLoadOptionsGiveAnEmptyCommandLine) {
    const std::u16string rows[] = {std::u16string(), u"", std::u16string(u"\n quiet", 7),
                                   std::u16string(u"\0quiet", 6)};
    for (const auto &options : rows) {
        FakeFirmware fw;
        Boot boot(fw);
        if (!options.empty()) boot.options(options);
        const boot_run r = boot.run();
        ASSERT_EQ(r.status, entered);
        // Nothing was set: "quiet" behind the end of the line did not hide the information.
        EXPECT_EQ(r.lines.front(), "EFI stub: Booting Zalix Kernel...");
        const void *tree = fw.host(last_kernel_entry.tree);
        const char *args = static_cast<const char *>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", nullptr));
        EXPECT_STREQ(args, "fw");  // the firmware tree's own stays
    }
}

// A size without a text: the command line, the "initrd=" and the "dtb=" searches all see no
// options.
TEST_F(Entry, NullLoadOptionsWithASizeAreNoOptions) {
    FakeFirmware fw;
    Boot boot(fw);
    boot.files();
    fw.loaded_image.LoadOptions = nullptr;
    fw.loaded_image.LoadOptionsSize = 64;
    const boot_run r = boot.run();
    ASSERT_EQ(r.status, entered);
    EXPECT_TRUE(has(r.lines, "EFI stub: Using DTB from configuration table"));
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
    const void *tree = fw.host(last_kernel_entry.tree);
    const char *args = static_cast<const char *>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", nullptr));
    EXPECT_STREQ(args, "fw");
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

TEST_F(Entry, QuietHidesInformationButNotErrors) {
    FakeFirmware fw;
    Boot boot(fw);
    boot.options(u"quiet");
    fw.fail_call("AllocatePages", 3, EFI_OUT_OF_RESOURCES);  // the tree block
    const boot_run r = boot.run();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"EFI stub: ERROR: Unable to allocate memory for new device tree.",
                                                 "EFI stub: ERROR: Failed to update FDT and exit boot services"}));
}

// Each failure road of the entry and the common flow: messages, status and what stays.
TEST_F(Entry, FailureRoadsReturnTheirStatusAndRelease) {
    const std::string relocate = "EFI stub: ERROR: Failed to relocate kernel";
    const struct {
        const char *what;
        const char *call;
        unsigned nth;
        EFI_STATUS injected;
        u32 id_mmfr0;
        EFI_STATUS status;
        std::string last_line;
        std::vector<std::string> live;
    } rows[] = {
            {"loaded-image protocol", "HandleProtocol", 1, EFI_UNSUPPORTED, 0x10201105, EFI_UNSUPPORTED,
             "EFI stub: ERROR: Failed to get loaded image protocol", {}},
            {"command line conversion", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 0x10201105, EFI_OUT_OF_RESOURCES,
             "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL", {}},
            {"options", "AllocatePool", 2, EFI_DEVICE_ERROR, 0x10201105, EFI_DEVICE_ERROR,
             "EFI stub: ERROR: Failed to parse options", {}},
            {"placement", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, 0x10201105, EFI_NOT_FOUND, relocate, {"line"}},
            {"room above the image", "AllocatePages", 2, EFI_OUT_OF_RESOURCES, 0x10201105, EFI_OUT_OF_RESOURCES,
             relocate, {"line"}},
            {"processor refused", nullptr, 0, 0, 0x10201104, EFI_UNSUPPORTED,
             "EFI stub: ERROR: This LPAE kernel is not supported by your CPU", {"line"}},
            {"processor record", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, 0x10201105,
             EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: install_configuration_table() failed", {"line"}},
            {"hand-off", "AllocatePages", 3, EFI_OUT_OF_RESOURCES, 0x10201105, EFI_LOAD_ERROR,
             "EFI stub: ERROR: Failed to update FDT and exit boot services", {"cpu", "line", "reserved+"}},
    };
    for (const auto &row : rows) {
        FakeFirmware fw;
        Boot boot(fw);
        boot.options(u"a=1");
        host_cpu_registers.id_mmfr0 = row.id_mmfr0;
        if (row.call) fw.fail_call(row.call, row.nth, row.injected);
        const boot_run r = boot.run();
        EXPECT_EQ(r.status, row.status) << row.what;
        ASSERT_FALSE(r.lines.empty()) << row.what;
        EXPECT_EQ(r.lines.back(), row.last_line) << row.what;
        EXPECT_EQ(live_kinds(fw, "a=1"), row.live) << row.what;
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

// The optional steps never end the boot.
TEST_F(Entry, OptionalStepsFailWithoutEndingTheBoot) {
    const struct {
        const char *what;
        const char *call;
        unsigned nth;
        const char *line;  // expected among the console lines
        std::vector<std::string> live;
    } rows[] = {
            {"reserved list pool", "AllocatePool", 5, "EFI stub: ERROR: Failed to allocate memreserve entry!",
             {"cpu", "line", "map+", "reserve", "room", "runtime-map", "tree"}},
            {"reserved list install", "InstallConfigurationTable", 2,
             "EFI stub: ERROR: Failed to install memreserve config table!",
             {"cpu", "line", "map+", "reserve", "reserved", "room", "runtime-map", "tree"}},
            {"virtual map", "SetVirtualAddressMap", 1, "EFI stub: Exiting boot services...",
             {"cpu", "line", "map+", "reserve", "reserved+", "room", "runtime-map", "tree"}},
    };
    for (const auto &row : rows) {
        FakeFirmware fw;
        Boot boot(fw);
        boot.options(u"a=1");
        fw.fail_call(row.call, row.nth, EFI_OUT_OF_RESOURCES);
        const boot_run r = boot.run();
        EXPECT_EQ(r.status, entered) << row.what;
        EXPECT_TRUE(has(r.lines, row.line)) << row.what;
        EXPECT_EQ(live_kinds(fw, "a=1"), row.live) << row.what;
    }
}

EFI_RT_PROPERTIES_TABLE rt_properties(u32 supported) { return {1, 8, supported}; }

TEST_F(Entry, RuntimePropertiesDecideTheVirtualMap) {
    const struct {
        const char *what;
        const char16_t *options;
        bool table;
        u32 supported;
        bool mapped;
    } rows[] = {
            {"no table", u"a", false, 0, true},
            {"no table, novamap", u"efi=novamap", false, 0, false},
            {"table without the bit", u"a", true, 0x7f, false},
            {"table with the bit", u"a", true, 0xffff, true},
            {"table with the bit, novamap", u"efi=novamap", true, 0xffff, false},
    };
    for (const auto &row : rows) {
        FakeFirmware fw;
        Boot boot(fw);
        boot.options(row.options);
        EFI_RT_PROPERTIES_TABLE table = rt_properties(row.supported);
        if (row.table) fw.install_table(fake_guid::EFI_RT_PROPERTIES_TABLE_GUID, &table);
        ASSERT_EQ(boot.start(), entered) << row.what;
        EXPECT_EQ(fw.count("SetVirtualAddressMap"), row.mapped ? 1u : 0u) << row.what;
        EXPECT_EQ(skip_virtual_map, row.mapped ? 0 : 1) << row.what;
    }
}

// The RAM disk goes below the kernel address rounded down to 4 MiB plus 512 MiB (the fake's
// memory may lie high enough for the limit to stop at 4 GiB).
u32 initrd_limit_seen;
EFI_ALLOCATE_PAGES forward_allocate_pages;
EFI_STATUS EFIAPI recording_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS *memory) {
    // The RAM disk's pages are the first taken under a limit (the tree's come later).
    if (type == AllocateMaxAddress && initrd_limit_seen == 0) initrd_limit_seen = static_cast<u32>(*memory);
    return forward_allocate_pages(type, memory_type, pages, memory);
}

TEST_F(Entry, InitrdLimitFollowsTheKernelAddress) {
    for (u32 start : {0u, 6u << 20}) {
        FakeFirmware fw;
        Boot boot(fw);
        boot.files().add_initrd_device(std::vector<u8>(5000, 0x11));
        boot.options(u"a");
        if (start) {
            // Free memory only from 6 MiB into the backing on.
            const u64 base = fw.backed_base();
            const auto map = fw.memory_map();
            fw.clear_memory_map();
            fw.add_region(EfiReservedMemoryType, base, start / EFI_PAGE_SIZE);
            fw.add_region(EfiConventionalMemory, base + start, (image_offset - start) / EFI_PAGE_SIZE);
            for (size_t i = 1; i < map.size(); ++i)
                fw.add_region(map[i].Type, map[i].PhysicalStart, map[i].NumberOfPages, map[i].Attribute);
        }
        initrd_limit_seen = 0;
        forward_allocate_pages = fw.boot_services.AllocatePages;
        fw.boot_services.AllocatePages = recording_allocate_pages;
        ASSERT_EQ(boot.start(), entered);
        const u32 kernel = last_kernel_entry.kernel_address;
        EXPECT_EQ(kernel, fw.backed_base() + start + 0x8000);
        EXPECT_EQ(initrd_limit_seen, ((initrd_hard_limit(kernel) + 1) & ~0xfffu) - 1) << start;
        EXPECT_NE(fw.find_table(fake_guid::ZALIX_EFI_INITRD_MEDIA_GUID), nullptr) << fw.console_text();
    }
}

TEST_F(Entry, InitrdLimit) {
    const struct {
        u32 kernel, limit;
    } rows[] = {
            {0x40008000, 0x60000000},
            {0x40608000, 0x60400000},
            {0x00008000, 0x20000000},
            {0xdfe08000, 0xffc00000},
            // Past 3.5 GiB the sum would wrap to a low address.
            {0xe0008000, 0xffffffff},
            {0xfe008000, 0xffffffff},
    };
    for (const auto &r : rows) EXPECT_EQ(initrd_hard_limit(r.kernel), r.limit) << std::hex << r.kernel;
}

// ---- the sweep: every firmware call of a boot fails in turn -------------------------------

struct road {
    const char *name;
    void (*prepare)(FakeFirmware &, Boot &);
    const char16_t *options;
};

// A TPM whose crypto-agile log holds one event, as firmware with a TPM offers it (one at a
// time: a new call replaces the previous fake's).
FakeTpm &add_tpm(FakeFirmware &fw) {
    static std::unique_ptr<FakeTpm> tpm;
    static tcg_log::Log log = [] {
        tcg_log::Log l({{tcg_log::sha256, 32}});
        l.add(tcg_log::agile_event(0, 8, {{tcg_log::sha256, 32}}, {1, 2, 3}));
        return l;
    }();
    tpm.reset();
    tpm = std::make_unique<FakeTpm>(fw);
    tpm->install_tcg2();
    tpm->tcg2_log[2] = {EFI_SUCCESS, log.location(), log.last_entry()};
    return *tpm;
}

const road roads[] = {
        {"plain", nullptr, u"console=ttyAMA0"},
        {"dtb file", [](FakeFirmware &, Boot &b) { b.files().volumes_[0]->put(u"a.dtb", make_firmware_tree("file", 0, 16)); },
         u"dtb=a.dtb console=ttyAMA0"},
        {"initrd device", [](FakeFirmware &, Boot &b) { b.files().add_initrd_device(std::vector<u8>(9000, 0x22)); },
         u"console=ttyAMA0"},
        {"initrd file", [](FakeFirmware &, Boot &b) { b.files().volumes_[0]->put(u"r.img", std::vector<u8>(7000, 0x33)); },
         u"initrd=r.img console=ttyAMA0"},
        {"novamap", [](FakeFirmware &fw, Boot &) {
             fw.add_region(EfiRuntimeServicesData, 0x1000000000ull, 2, EFI_MEMORY_RUNTIME);
         }, u"efi=novamap"},
        {"seed and PCI", [](FakeFirmware &fw, Boot &) {
             static std::unique_ptr<FakeDevices> devices;
             devices = std::make_unique<FakeDevices>(fw);
             devices->add_rng();
             devices->add_pci(0, 1, 0, pci_class_bridge, 0x0006);
             devices->add_pci(1, 0, 0, 0x0200, 0x0006);
             fw.set_variable(u"RandomSeed", fake_guid::ZALIX_ENTROPY_TABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                             std::vector<u8>(48, 0x5c));
         }, u"efi=disable_early_pci_dma"},
        {"measured", [](FakeFirmware &fw, Boot &b) {
             add_tpm(fw);
             b.files().add_initrd_device(std::vector<u8>(6000, 0x44));
         }, u"console=ttyAMA0"},
        {"display", [](FakeFirmware &fw, Boot &) {
             static std::unique_ptr<FakeGraphics> gfx;
             gfx = std::make_unique<FakeGraphics>(fw);
             gfx->add_display({FakeGraphics::bgr(800, 600), FakeGraphics::bgr(1024, 768)}, 0, true);
         }, u"video=efifb:auto console=ttyAMA0"},
        {"refused first exit", [](FakeFirmware &fw, Boot &) {
             fw.add_region(EfiRuntimeServicesData, 0x1000000000ull, 2, EFI_MEMORY_RUNTIME);
             fw.refuse_exit_boot_services(1);
         }, u"console=ttyAMA0"},
};

// The command line text of a road, as the converter makes it.
std::string line_of(const char16_t *options) {
    std::string s;
    for (const char16_t *p = options; *p; ++p) s.push_back(static_cast<char>(*p));
    return s;
}

// What a boot keeps, told from what it left installed and where it went: our installed
// tables with their blocks; on the way to the kernel also the command line, the kernel's
// memory, the tree, the runtime map unless it was skipped and the device-tree file the tree
// came from; on a way back to the firmware the command line when it was made.
std::vector<std::string> expected_kinds(const FakeFirmware &fw, const std::vector<std::string> &lines,
                                        bool reached_kernel, bool line_made) {
    std::vector<std::string> kinds;
    const struct {
        const EFI_GUID &guid;
        std::vector<std::string> kinds;
    } tables[] = {
            {fake_guid::ZALIX_CPU_MODE_GUID, {"cpu"}},
            {fake_guid::ZALIX_RESERVED_LIST_GUID, {"reserved+"}},
            {fake_guid::ZALIX_MEMORY_MAP_GUID, {"map+"}},
            {fake_guid::ZALIX_EFI_INITRD_MEDIA_GUID, {"initrd", "initrd-table"}},
            {fake_guid::ZALIX_ENTROPY_TABLE_GUID, {"seed+"}},
            {fake_guid::ZALIX_MEASURE_LOG_GUID, {"measure-log+"}},
            {fake_guid::ZALIX_FB_DESCRIPTION_GUID, {"fb+"}},
    };
    for (const auto &t : tables)
        if (fw.find_table(t.guid)) kinds.insert(kinds.end(), t.kinds.begin(), t.kinds.end());
    if (line_made) kinds.push_back("line");
    // A reserved list the firmware would not install stays allocated.
    if (has(lines, "EFI stub: ERROR: Failed to install memreserve config table!")) kinds.push_back("reserved");
    if (reached_kernel) {
        kinds.insert(kinds.end(), {"reserve", "room", "tree"});
        if (!skip_virtual_map) kinds.push_back("runtime-map");
        const void *tree = fw.host(last_kernel_entry.tree);
        if (fdt_getprop(tree, 0, "filler", nullptr)) kinds.push_back("dtb-file");
    }
    return kinds;
}

// The invariants of every boot of the sweeps, with `failed` the calls made to fail.
void check_boot(const FakeFirmware &fw, const Boot &boot, const std::string &line, EFI_STATUS result,
                const std::vector<std::string> &failed, const std::string &where) {
    const std::vector<std::string> lines = console_lines(fw);
    const bool reached_kernel = result == entered;
    EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << where;
    // Every block stays for a reason: the stub keeps it, or its release was refused (the
    // kernel reserve stays counted as such: a refused trim of the placement only grows it).
    std::vector<std::string> live;
    bool line_made = false;
    for (const auto &a : fw.live_allocations()) {
        const std::string kind = kind_of(fw, a, line, reached_kernel ? last_kernel_entry.kernel_address : 0);
        const auto &refused = fw.refused_releases();
        if (std::any_of(refused.begin(), refused.end(), [&](u64 r) { return r >= a.address && r - a.address < a.bytes; }) &&
            kind != "reserve")
            continue;
        if (kind == "line") line_made = true;
        live.push_back(kind);
    }
    std::sort(live.begin(), live.end());
    std::vector<std::string> expected = expected_kinds(fw, lines, reached_kernel, line_made || reached_kernel);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(live, expected) << where;
    // Nothing reaches the console once ExitBootServices was called.
    if (boot.console_at_exit() != SIZE_MAX) {
        EXPECT_EQ(fw.console_calls().size(), boot.console_at_exit()) << where;
    }
    if (reached_kernel) {
        EXPECT_TRUE(fw.exited()) << where;
        return;
    }
    EXPECT_FALSE(fw.exited()) << where;
    if (std::find(failed.begin(), failed.end(), "OutputString") != failed.end()) return;
    ASSERT_FALSE(lines.empty()) << where;
    const bool exit_called = boot.console_at_exit() != SIZE_MAX;
    if (exit_called) {
        // After it only the messages of a step whose failure was survived.
        if (failed.size() == 1) {
            EXPECT_EQ(lines.back(), "EFI stub: Exiting boot services...") << where;
        }
        EXPECT_TRUE(has(lines, "EFI stub: Exiting boot services...")) << where;
        EXPECT_EQ(result, EFI_LOAD_ERROR) << where;
        EXPECT_TRUE(has(live, "map+")) << where;
    } else {
        EXPECT_EQ(lines.back().rfind("EFI stub: ERROR: ", 0), 0u) << where << ": " << lines.back();
        EXPECT_FALSE(has(live, "map+")) << where;
    }
    // What a failure frees itself does not stay.
    if (has(lines, "EFI stub: ERROR: Failed to parse options")) {
        EXPECT_FALSE(has(live, "line")) << where;
    }
    if (has(lines, "EFI stub: ERROR: install_configuration_table() failed")) {
        EXPECT_FALSE(has(live, "cpu")) << where;
    }
    if (has(live, "reserved")) {
        EXPECT_TRUE(has(lines, "EFI stub: ERROR: Failed to install memreserve config table!")) << where;
    }
    if (has(lines, "EFI stub: ERROR: Failed to update FDT and exit boot services") &&
        !has(lines, "EFI stub: ERROR: Unable to retrieve UEFI memory map.")) {
        EXPECT_EQ(result, EFI_LOAD_ERROR) << where;
    }
}

// One boot of a road with the given calls (1-based among all firmware calls) failing.
struct road_run {
    EFI_STATUS result;
    std::vector<std::string> calls;
};
road_run run_road(const road &rd, const std::vector<unsigned> &failing, EFI_STATUS injected) {
    FakeFirmware fw;
    Boot boot(fw);
    if (rd.prepare) rd.prepare(fw, boot);
    boot.options(rd.options);
    for (unsigned n : failing) fw.fail_nth_call(n, injected);
    const EFI_STATUS result = boot.start();
    std::vector<std::string> failed;
    std::string where = rd.name;
    for (unsigned n : failing) {
        failed.push_back(n <= fw.calls().size() ? fw.calls()[n - 1] : "none");
        where += ", call " + std::to_string(n) + " " + failed.back();
    }
    if (!failing.empty()) check_boot(fw, boot, line_of(rd.options), result, failed, where);
    return {result, fw.calls()};
}

TEST_F(Entry, EveryFirmwareCallFailingInTurn) {
    unsigned total_runs = 0;
    for (const road &rd : roads) {
        for (EFI_STATUS injected : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}) {
            const road_run plain = run_road(rd, {}, injected);
            ASSERT_EQ(plain.result, entered) << rd.name;
            const unsigned calls = static_cast<unsigned>(plain.calls.size());
            for (unsigned i = 1; i <= calls; ++i) run_road(rd, {i}, injected);
            EXPECT_GT(calls, 20u) << rd.name;
            RecordProperty(std::string(rd.name) + (injected == EFI_NOT_FOUND ? " not found" : " out of resources"),
                           static_cast<int>(calls));
            total_runs += calls;
        }
    }
    RecordProperty("runs", static_cast<int>(total_runs));
}

// Two failures in one boot: a call of a step whose failure the boot survives, then a later
// step whose failure ends it. Every surviving call between the placement and the exit is
// paired with the first call of every ending step (a run of calls each of which ends the boot
// alone) in the part of the boot that the first failure left as it was (the common tail of
// the two call logs), so a block released on the first step's failure road and again on the
// second's shows as a second release.
TEST_F(Entry, SurvivedFailureThenFatalFailure) {
    unsigned total_runs = 0;
    for (const road &rd : roads) {
        const std::vector<std::string> base = run_road(rd, {}, EFI_OUT_OF_RESOURCES).calls;
        const unsigned count = static_cast<unsigned>(base.size());
        std::vector<road_run> single(count + 1);
        for (unsigned i = 1; i <= count; ++i) single[i] = run_road(rd, {i}, EFI_OUT_OF_RESOURCES);
        auto ends = [&](unsigned i) { return single[i].result != entered; };
        unsigned placement = 0;  // the first call of the kernel placement
        while (placement < count && !(base[placement] == "AllocatePages" && ends(placement + 1))) ++placement;
        const unsigned exit_at = static_cast<unsigned>(
                std::find(base.begin(), base.end(), "ExitBootServices") - base.begin() + 1);
        ASSERT_LE(exit_at, count) << rd.name;
        for (unsigned i = placement + 1; i < exit_at; ++i) {
            if (ends(i) || base[i - 1] == "OutputString") continue;
            const std::vector<std::string> &log = single[i].calls;
            // Base index b is index b + shift of the log in the common tail.
            const long shift = static_cast<long>(log.size()) - static_cast<long>(count);
            unsigned tail = 0;
            while (tail < count && tail < log.size() && base[count - 1 - tail] == log[log.size() - 1 - tail]) ++tail;
            for (unsigned b = count - tail + 1; b <= count; ++b) {
                const long j = static_cast<long>(b) + shift;
                if (!ends(b) || ends(b - 1) || j <= static_cast<long>(i)) continue;
                run_road(rd, {i, static_cast<unsigned>(j)}, EFI_OUT_OF_RESOURCES);
                ++total_runs;
            }
        }
    }
    EXPECT_GT(total_runs, 100u);
    RecordProperty("runs", static_cast<int>(total_runs));
}

// The seed table comes after the initrd and before the reserved list; none of its failures
// ends the boot.
bool seed_step_started;
EFI_LOCATE_PROTOCOL real_locate_protocol;
EFI_STATUS EFIAPI locate_protocol_marking_the_seed(const EFI_GUID *protocol, VOID *registration,
                                                   VOID **interface) {
    if (guid_equal(*protocol, fake_guid::EFI_RNG_PROTOCOL_GUID)) seed_step_started = true;
    return real_locate_protocol(protocol, registration, interface);
}

TEST_F(Entry, SeedTableAfterTheInitrdNeverEndsTheBoot) {
    const struct {
        const char *what;
        const char *call;  // the seed step's first call of this name fails, or null
        u32 seed_length;   // of the installed table; 0: none
        const char *line;  // among the console lines, or null
    } rows[] = {
            {"protocol and variable", nullptr, 32 + 48, nullptr},
            {"protocol fails", "GetRNG", 48, nullptr},
            {"allocation fails", "AllocatePool", 0, "EFI stub: WARNING: Failed to allocate memory for RNG seed."},
            {"installation fails", "InstallConfigurationTable", 0,
             "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"},
    };
    for (const auto &row : rows) {
        FakeFirmware fw;
        Boot boot(fw);
        FakeDevices devices(fw);
        devices.add_rng();
        boot.files().add_initrd_device(std::vector<u8>(5000, 0x11));
        fw.set_variable(u"RandomSeed", fake_guid::ZALIX_ENTROPY_TABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                        std::vector<u8>(48, 0x5c));
        boot.options(u"a=1");
        seed_step_started = false;
        real_locate_protocol = fw.boot_services.LocateProtocol;
        fw.boot_services.LocateProtocol = locate_protocol_marking_the_seed;
        bool initrd_loaded_first = false, failed = false;
        auto boot_hook = fw.before_call;
        fw.before_call = [&](const std::string &name) {
            boot_hook(name);
            if (name == "LoadFile" && !seed_step_started) initrd_loaded_first = true;
            if (seed_step_started && !failed && row.call && name == row.call) {
                failed = true;
                fw.fail_call(name, unsigned(fw.count(name)), EFI_OUT_OF_RESOURCES);
            }
        };
        const boot_run r = boot.run();
        EXPECT_EQ(r.status, entered) << row.what;
        EXPECT_TRUE(initrd_loaded_first) << row.what;
        EXPECT_EQ(failed, row.call != nullptr) << row.what;
        const auto *seed = static_cast<const entropy_table *>(fw.find_table(fake_guid::ZALIX_ENTROPY_TABLE_GUID));
        EXPECT_EQ(seed ? seed->seed_length : 0, row.seed_length) << row.what;
        if (row.line) {
            EXPECT_TRUE(has(r.lines, row.line)) << row.what;
        }
        const auto live = live_kinds(fw, "a=1");
        EXPECT_TRUE(has(live, "initrd")) << row.what;
        EXPECT_TRUE(has(live, "reserved+")) << row.what;
        EXPECT_EQ(has(live, "seed+"), row.seed_length != 0) << row.what;
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

// The load options are measured before the log is copied, the initrd after it: the copy holds
// the first event, the firmware's final-events table the second.
TEST_F(Entry, LogIsCopiedBetweenTheTwoMeasurements) {
    FakeFirmware fw;
    Boot boot(fw);
    FakeTpm &tpm = add_tpm(fw);
    boot.files().add_initrd_device(std::vector<u8>(5000, 0x11));
    boot.options(u"a=1");
    std::vector<std::string> order;
    auto boot_hook = fw.before_call;
    fw.before_call = [&](const std::string &name) {
        boot_hook(name);
        if (name == "GetEventLog" || name == "HashLogExtendEvent" || name == "LoadFile") order.push_back(name);
    };
    const boot_run r = boot.run();
    ASSERT_EQ(r.status, entered);
    EXPECT_EQ(order, (std::vector<std::string>{"HashLogExtendEvent", "GetEventLog", "LoadFile", "LoadFile",
                                               "HashLogExtendEvent"}));
    ASSERT_EQ(tpm.extends().size(), 2u);
    EXPECT_EQ(tpm.extends()[0].data.size(), 6u);  // "a=1" in UTF-16
    EXPECT_EQ(tpm.extends()[1].data, std::vector<u8>(5000, 0x11));
    EXPECT_TRUE(has(r.lines, "EFI stub: Measured initrd data into PCR 9"));
    EXPECT_TRUE(has(live_kinds(fw, "a=1"), "measure-log+"));
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// The framebuffer description: made only when a graphics-output handle exists, after the
// request of the command line; withdrawn without a message when it cannot be made, and
// before the kernel reserve goes back when the hand-off fails.
TEST_F(Entry, FramebufferDescriptionFollowsTheDisplay) {
    const struct {
        const char *what;
        bool display;        // a usable display (else none, or a blt-only one with `blt_only`)
        bool blt_only;
        const char16_t *options;
        const char *call;    // this call fails ...
        unsigned nth;        // ... the nth time after the graphics probe
        EFI_STATUS status;   // of the boot
        u16 width;           // described; 0: no table
    } rows[] = {
            {"no display", false, false, u"a=1", nullptr, 0, entered, 0},
            {"display, no request", true, false, u"a=1", nullptr, 0, entered, 800},
            {"display, largest mode", true, false, u"a=1 video=efifb:auto", nullptr, 0, entered, 1024},
            {"blt-only display", false, true, u"a=1 video=efifb:auto", nullptr, 0, entered, 0},
            {"table pool refused", true, false, u"a=1", "AllocatePool", 1, entered, 0},
            {"table install refused", true, false, u"a=1", "InstallConfigurationTable", 1, entered, 0},
            {"handle buffer refused", true, false, u"a=1", "AllocatePool", 2, entered, 0},
            {"handle lookup refused", true, false, u"a=1", "LocateHandle", 1, entered, 0},
            {"hand-off fails", true, false, u"a=1 video=efifb:auto", "AllocatePages", 1, EFI_LOAD_ERROR, 0},
    };
    for (const auto &row : rows) {
        FakeFirmware fw;
        Boot boot(fw);
        FakeGraphics gfx(fw);
        if (row.display)
            gfx.add_display({FakeGraphics::bgr(800, 600), FakeGraphics::bgr(1024, 768)}, 0, true);
        if (row.blt_only) gfx.add_display({FakeGraphics::blt_only(1024, 768)}, 0, true);
        boot.options(row.options);
        // Whether the table was still installed when the kernel reserve went back.
        bool table_at_release = false, probed = false;
        auto boot_hook = fw.before_call;
        fw.before_call = [&](const std::string &name) {
            boot_hook(name);
            if (name == "LocateHandle" && !probed) {
                probed = true;
                if (row.call) fw.fail_call(row.call, unsigned(fw.count(row.call)) + row.nth, EFI_OUT_OF_RESOURCES);
            }
            if (name == "FreePages" && fw.find_table(fake_guid::ZALIX_FB_DESCRIPTION_GUID)) table_at_release = true;
        };
        const boot_run r = boot.run();
        EXPECT_EQ(r.status, row.status) << row.what;
        const auto *fb = static_cast<const fb_description *>(fw.find_table(fake_guid::ZALIX_FB_DESCRIPTION_GUID));
        EXPECT_EQ(fb ? fb->fb_width : 0, row.width) << row.what;
        EXPECT_EQ(has(live_kinds(fw, "a=1"), "fb+"), row.width != 0) << row.what;
        EXPECT_FALSE(table_at_release) << row.what;
        // The display step writes nothing of its own on these roads.
        for (const std::string &line : r.lines) {
            if (row.status == entered) {
                EXPECT_EQ(line.find("ERROR"), std::string::npos) << row.what << ": " << line;
            }
        }
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

// Only a probe answering EFI_BUFFER_TOO_SMALL leads to a description: with a display present,
// every other answer of the probe gives a boot that calls and writes exactly what a boot
// without any display does.
TEST_F(Entry, GraphicsProbeOtherThanBufferTooSmallMakesNoDescription) {
    struct boot_trace {
        EFI_STATUS status;
        std::vector<std::string> calls, lines;
        bool table;
    };
    // The probe is the boot's first LocateHandle; without an answer it is left to the fake.
    const auto boot_with = [](bool display, std::optional<EFI_STATUS> answer) {
        FakeFirmware fw;
        Boot boot(fw);
        FakeGraphics gfx(fw);
        if (display) gfx.add_display({FakeGraphics::bgr(800, 600)}, 0, true);
        boot.options(u"a=1");
        if (answer) fw.fail_call("LocateHandle", 1, *answer);
        const boot_run r = boot.run();
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
        return boot_trace{r.status, fw.calls(), r.lines, fw.find_table(ZALIX_FB_DESCRIPTION_GUID) != nullptr};
    };
    const boot_trace without = boot_with(false, std::nullopt);
    ASSERT_EQ(without.status, entered);
    ASSERT_FALSE(without.table);
    ASSERT_EQ(std::count(without.calls.begin(), without.calls.end(), "LocateHandle"), 1);
    ASSERT_TRUE(boot_with(true, std::nullopt).table);
    const struct {
        const char *name;
        EFI_STATUS answer;
    } rows[] = {{"success", EFI_SUCCESS},
                {"not found", EFI_NOT_FOUND},
                {"device error", EFI_DEVICE_ERROR},
                {"invalid parameter", EFI_INVALID_PARAMETER},
                {"out of resources", EFI_OUT_OF_RESOURCES}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const boot_trace t = boot_with(true, row.answer);
        EXPECT_EQ(t.status, entered);
        EXPECT_FALSE(t.table);
        EXPECT_EQ(t.calls, without.calls);
        EXPECT_EQ(t.lines, without.lines);
    }
}

// After a refused ExitBootServices the firmware may have ended part of its boot services:
// the failure road then calls nothing but the memory services, so the framebuffer
// description stays installed instead of being withdrawn.
TEST_F(Entry, RefusedExitUsesOnlyMemoryServices) {
    FakeFirmware fw;
    Boot boot(fw);
    FakeGraphics gfx(fw);
    gfx.add_display({FakeGraphics::bgr(800, 600), FakeGraphics::bgr(1024, 768)}, 0, true);
    boot.options(u"a=1");
    fw.refuse_exit_boot_services(2);
    const boot_run r = boot.run();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_NE(fw.find_table(fake_guid::ZALIX_FB_DESCRIPTION_GUID), nullptr);
    const std::vector<std::string> &calls = fw.calls();
    const auto first_exit = std::find(calls.begin(), calls.end(), std::string("ExitBootServices"));
    ASSERT_NE(first_exit, calls.end());
    const std::vector<std::string> memory_services = {"ExitBootServices", "GetMemoryMap", "AllocatePool",
                                                      "FreePool", "AllocatePages", "FreePages"};
    for (auto call = first_exit; call != calls.end(); ++call)
        EXPECT_TRUE(std::find(memory_services.begin(), memory_services.end(), *call) != memory_services.end())
                << *call << " after the first ExitBootServices";
}

}  // namespace

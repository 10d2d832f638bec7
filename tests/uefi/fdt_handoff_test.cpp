// The device tree handed to the kernel: which tree is chosen, what it carries, what each
// failure writes and releases, the runtime map around the exit, and the silence after it.
#include "uefi_stub/fdt_handoff.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/uefi/boot_flow_support.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/options.h"

namespace {

// An arbitrary load address: the tests pass it in and only check that the same value arrives at
// the kernel entry.
constexpr u32 kernel_address = 0x40208000;

// What is still allocated, by kind: "tree" (the 2 MiB pages), "files" (other pages), "map"
// (the final map, installed: "map+"), "pool" (other EfiLoaderData pool).
std::vector<std::string> live_kinds(const FakeFirmware &fw) {
    // Page allocations are told apart by size alone, so a file block of exactly tree_buffer_bytes
    // would count as "tree". The final map is recognised by its EfiACPIReclaimMemory pool type,
    // and gets its "+" only while the configuration table points at that very allocation.
    std::vector<std::string> kinds;
    for (const auto &a : fw.live_allocations()) {
        if (!a.pool)
            kinds.push_back(a.bytes == tree_buffer_bytes ? "tree" : "files");
        else if (a.type == EfiACPIReclaimMemory)
            kinds.push_back(fw.find_table(ZALIX_MEMORY_MAP_GUID) == fw.host(a.address) ? "map+" : "map");
        else
            kinds.push_back("pool");
    }
    // Sorted so that the result does not depend on allocation order. Expected lists must therefore
    // be written alphabetically, as in "files", "map+", "pool", "tree".
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

// Copies the raw bytes of a property. A missing node, a missing property and a property of length
// zero all come back empty, so tests that care about presence use has_prop instead.
std::vector<u8> prop(const void *tree, const char *path, const char *name) {
    const int node = fdt_path_offset(tree, path);
    int len = 0;
    const void *p = node < 0 ? nullptr : fdt_getprop(tree, node, name, &len);
    // The pointer is tested before len is used, because libfdt stores a negative error code in len
    // when the property is not found.
    if (!p) return {};
    const u8 *b = static_cast<const u8 *>(p);
    return std::vector<u8>(b, b + len);
}

bool has_prop(const void *tree, const char *path, const char *name) {
    const int node = fdt_path_offset(tree, path);
    return node >= 0 && fdt_getprop(tree, node, name, nullptr) != nullptr;
}

// Folds big-endian cells into a number, first byte highest: {0, 0, 0, 2} gives 2. It takes 4-byte
// and 8-byte properties alike, so where the width matters the test checks the size separately.
// Empty input gives 0, which makes a missing property fail against any nonzero expectation.
u64 be(const std::vector<u8> &bytes) {
    u64 v = 0;
    for (u8 b : bytes) v = v << 8 | b;
    return v;
}

// One hand-off on a fake prepared by the test; keeps what a test looks at afterwards.
struct run_result {
    bool entered;
    EFI_STATUS status;
    std::vector<std::string> lines;
    // Stays SIZE_MAX when the run ended before ExitBootServices was called.
    size_t console_at_exit;  // console writes seen when ExitBootServices was first called
};

// A hook the test set on the fake runs first at every call.
run_result hand_off(FakeFirmware &fw, const char *command_line) {
    run_result r{false, EFI_SUCCESS, {}, SIZE_MAX};
    // Taken as a copy before the hook is replaced. Calling fw.before_call from inside the new hook
    // would call the new hook itself again.
    const auto test_hook = fw.before_call;
    fw.before_call = [&](const std::string &name) {
        if (test_hook) test_hook(name);
        // The SIZE_MAX check keeps the count from the first call; a retried exit must not
        // overwrite it, since the console has to be silent from the first attempt on.
        if (name == "ExitBootServices" && r.console_at_exit == SIZE_MAX)
            r.console_at_exit = fw.console_calls().size();
    };
    r.entered = run_to_kernel_entry(
            [&] { return hand_off_to_kernel(fw.image_handle(), &fw.loaded_image, kernel_address, command_line); },
            &r.status);
    // The hook refers to locals of this function, so it has to be removed before returning. This
    // also drops the test's own hook: it does not see calls made after the hand-off.
    fw.before_call = nullptr;
    r.lines = console_lines(fw);
    return r;
}

// Only meaningful after a run that entered the kernel. The entry record is a global and not part
// of the fake, so check run_result::entered first.
const void *handed_tree(const FakeFirmware &fw) { return fw.host(last_kernel_entry.tree); }

// The end of a hand-off whose configuration-table tree could not be rebuilt in the block: no
// kernel entry, EFI_LOAD_ERROR after these lines, and nothing of the stub's left allocated.
void expect_tree_not_constructed(const FakeFirmware &fw, const run_result &r) {
    EXPECT_FALSE(r.entered);
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"EFI stub: Using DTB from configuration table",
                                                 "EFI stub: Exiting boot services...",
                                                 "EFI stub: ERROR: Unable to construct new device tree.",
                                                 "EFI stub: ERROR: Failed to update FDT and exit boot services"}));
    EXPECT_EQ(live_kinds(fw), std::vector<std::string>{});
}

// The map as found through the configuration table, or null if the table has no such entry. It
// points at the live snapshot, so it shows changes made after the exit, such as virtual addresses
// filled in.
memory_map_snapshot *installed_map(const FakeFirmware &fw) {
    return static_cast<memory_map_snapshot *>(fw.find_table(ZALIX_MEMORY_MAP_GUID));
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(memory_map_snapshot *m) {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // Steps by the size the firmware reported, not by sizeof: with map_size 144 and
    // descriptor_size 48 the records start at 0, 48 and 96. Only the leading sizeof d bytes of
    // each step are copied, so the step must be at least that long.
    for (u32 off = 0; off < m->map_size; off += m->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, m->descriptors + off, sizeof d);
        out.push_back(d);
    }
    return out;
}

// SetupMode is fixed at 0, so the outcome depends on SecureBoot alone. The value is a byte vector
// so that a test can store one of the wrong length.
void set_secure_boot(FakeFirmware &fw, std::vector<u8> value) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, value);
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
}

// Each test starts from reset stub globals and leaves them reset. SetUp runs once per test, so a
// test that loops over rows has to call fresh_boot itself before it makes the next FakeFirmware;
// otherwise state from one row would carry into the next.
class HandOff : public ::testing::Test {
protected:
    void SetUp() override { fresh_boot(); }
    // Globals as the flow leaves them just before the hand-off: each fake is a new boot.
    void fresh_boot() {
        reset_stub_globals();
        // Set after the reset, which would otherwise be free to overwrite it. The record is a
        // fixture member so that it outlives every hand-off in the test.
        cpu_mode_record_ptr = &record;
    }
    void TearDown() override { reset_stub_globals(); }
    cpu_mode_record record{};
};

TEST_F(HandOff, EmptyTreeCarriesTheCommandLineSystemTableAndFinalMap) {
    FakeFirmware fw;
    // Three pages, but a single descriptor: the virtual map checked below is counted in
    // descriptors, not in pages.
    fw.add_region(EfiRuntimeServicesData, 0x1000000000ull, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    const run_result r = hand_off(fw, "console=ttyAMA0 root=/dev/vda");
    ASSERT_TRUE(r.entered) << r.status;
    EXPECT_EQ(r.lines, (std::vector<std::string>{"EFI stub: Generating empty DTB",
                                                 "EFI stub: Exiting boot services..."}));
    EXPECT_EQ(last_kernel_entry.kernel_address, kernel_address);
    // The count at kernel entry equals the count at the first exit call, so nothing was printed in
    // between.
    EXPECT_EQ(last_kernel_entry.console_calls, r.console_at_exit);
    const void *tree = handed_tree(fw);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(last_kernel_entry.tree_size, fdt_totalsize(tree));
    // Packed: the size ends with the strings, no free room of the block is handed on.
    EXPECT_EQ(fdt_totalsize(tree), fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree));
    // The last start allowed is 4 GiB less the block, 0xFFE00000 for 2 MiB, so the whole block and
    // not just its first byte lies below 4 GiB.
    EXPECT_LT(last_kernel_entry.tree, 0x100000000ull - tree_buffer_bytes + 1);
    EXPECT_EQ(be(prop(tree, "/", "#address-cells")), 2u);
    EXPECT_EQ(be(prop(tree, "/", "#size-cells")), 2u);
    const std::vector<u8> bootargs = prop(tree, "/chosen", "bootargs");
    // The text has 29 characters; length 30 takes in the terminating NUL, which the property must
    // carry.
    EXPECT_EQ(std::string(bootargs.begin(), bootargs.end()), std::string("console=ttyAMA0 root=/dev/vda", 30));
    const std::vector<u8> systab = prop(tree, "/chosen", "zalix,uefi-system-table");
    ASSERT_EQ(systab.size(), 8u);
    EXPECT_EQ(be(systab), reinterpret_cast<uintptr_t>(&fw.system_table));

    // The placeholders hold the map that ExitBootServices accepted.
    memory_map_snapshot *m = installed_map(fw);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(fw.exited());
    EXPECT_EQ(prop(tree, "/chosen", "zalix,uefi-mmap-start").size(), 8u);
    // The kernel is given the address of the descriptors inside the snapshot, not of the
    // snapshot's own header.
    EXPECT_EQ(be(prop(tree, "/chosen", "zalix,uefi-mmap-start")), reinterpret_cast<uintptr_t>(m->descriptors));
    EXPECT_EQ(be(prop(tree, "/chosen", "zalix,uefi-mmap-size")), m->map_size);
    EXPECT_EQ(be(prop(tree, "/chosen", "zalix,uefi-mmap-desc-size")), 48u);
    EXPECT_EQ(be(prop(tree, "/chosen", "zalix,uefi-mmap-desc-ver")), 1u);

    // The runtime region was mapped and the firmware told so.
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    const auto &call = fw.virtual_map_calls()[0];
    // One runtime descriptor of 48 bytes: the other regions of the memory map are not passed to
    // the firmware.
    EXPECT_EQ(call.map_size, 48u);
    EXPECT_EQ(call.descriptor_size, 48u);
    EXPECT_EQ(call.version, 1u);
    // The addresses are also written back into the snapshot, which is where the kernel reads them
    // from.
    for (const auto &d : descriptors(m))
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            EXPECT_EQ(d.VirtualStart, first_runtime_vaddr);
        }
    // These three outlive the stub on success: the installed map, the runtime-map buffer ("pool")
    // and the tree block.
    EXPECT_EQ(live_kinds(fw), (std::vector<std::string>{"map+", "pool", "tree"}));
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

TEST_F(HandOff, FirmwareTreeIsCopiedWithoutReservationsAndStaysUntouched) {
    // A non-empty command line replaces the bootargs already in the tree, while an empty or null
    // one leaves them as they were.
    const struct {
        const char *command_line;
        const char *bootargs;  // expected in the handed tree
    } rows[] = {{"quiet new", "quiet new"}, {"", "old args"}, {nullptr, "old args"}};
    for (const auto &row : rows) {
        fresh_boot();
        FakeFirmware fw;
        std::vector<u8> firmware_tree = make_firmware_tree("old args", 5);
        const std::vector<u8> pristine = firmware_tree;
        fw.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
        const run_result r = hand_off(fw, row.command_line);
        ASSERT_TRUE(r.entered) << r.status;
        EXPECT_EQ(r.lines, (std::vector<std::string>{"EFI stub: Using DTB from configuration table",
                                                     "EFI stub: Exiting boot services..."}));
        const void *tree = handed_tree(fw);
        // The source tree was made with reservations, so zero here means that they were dropped
        // from the copy; the byte comparison further down shows that the source kept its own.
        EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
        EXPECT_EQ(prop(tree, "/", "compatible").size(), sizeof "fake,board");
        const std::vector<u8> args = prop(tree, "/chosen", "bootargs");
        EXPECT_EQ(std::string(args.begin(), args.end()), std::string(row.bootargs) + '\0');
        // The cell counts are written only when the stub generates an empty tree. Finding them
        // here would mean that the firmware's tree had been altered or replaced by a generated
        // one.
        EXPECT_FALSE(has_prop(tree, "/", "#address-cells"));
        EXPECT_EQ(firmware_tree, pristine);
        EXPECT_EQ(fw.find_table(EFI_DTB_TABLE_GUID), firmware_tree.data());
    }
}

TEST_F(HandOff, FirmwareTreeWithBadHeaderGivesAnEmptyTree) {
    FakeFirmware fw;
    // Long enough for a whole FDT header to be read, but its first bytes are not the FDT magic. A
    // bad table is reported and then treated like a missing one, unlike a bad file, which ends the
    // boot.
    std::vector<u8> junk(256, 0x42);
    fw.install_table(EFI_DTB_TABLE_GUID, junk.data());
    const run_result r = hand_off(fw, "");
    ASSERT_TRUE(r.entered);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{
                      "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                      "EFI stub: Generating empty DTB", "EFI stub: Exiting boot services..."}));
    const void *tree = handed_tree(fw);
    EXPECT_EQ(be(prop(tree, "/", "#size-cells")), 2u);
    // /chosen is there even without a command line, since it holds the system-table and memory-map
    // properties; only bootargs is left out.
    EXPECT_GE(fdt_path_offset(tree, "/chosen"), 0);
    EXPECT_FALSE(has_prop(tree, "/chosen", "bootargs"));
}

// The device tree files named by "dtb=", and the Secure Boot state that guards them.
TEST_F(HandOff, TreeChoiceFollowsFilesAndSecureBoot) {
    const std::vector<u8> file_tree = make_firmware_tree("from file", 2);
    // The header still gives the full size, so the tree claims about twice the bytes that the file
    // holds.
    std::vector<u8> truncated(file_tree.begin(), file_tree.begin() + file_tree.size() / 2);
    // Whole, but its header claims 8 bytes more than the file holds.
    std::vector<u8> claims_more = file_tree;
    fdt_set_totalsize(claims_more.data(), fdt_totalsize(claims_more.data()) + 8);
    // With Secure Boot on, or with its state unreadable, the named files are ignored and the
    // firmware's table is used. {1, 1} is such an unreadable state: two bytes where one is
    // expected. Once a file is allowed, no failure falls back to the table: a missing, short or
    // invalid file ends the boot with EFI_LOAD_ERROR and nothing left allocated.
    const struct {
        const char *what;
        std::vector<u8> secure_boot;  // empty: no variable
        const char16_t *options;
        std::vector<std::vector<u8>> files;  // a.dtb, b.dtb
        bool entered;
        std::vector<std::string> lines;
        std::vector<std::string> live;
        const char *compatible;  // of the handed tree
    } rows[] = {
            {"file, Secure Boot off", {}, u"dtb=a.dtb", {file_tree},
             true, {"EFI stub: Using DTB from command line", "EFI stub: Exiting boot services..."},
             {"files", "map+", "pool", "tree"}, "fake,board"},
            {"two files: a block larger than the tree", {0}, u"dtb=a.dtb dtb=b.dtb", {file_tree, file_tree},
             true, {"EFI stub: Using DTB from command line", "EFI stub: Exiting boot services..."},
             {"files", "map+", "pool", "tree"}, "fake,board"},
            {"Secure Boot on", {1}, u"dtb=a.dtb", {file_tree},
             true, {"EFI stub: UEFI Secure Boot is enabled.", "EFI stub: ERROR: Ignoring DTB from command line.",
                    "EFI stub: Using DTB from configuration table", "EFI stub: Exiting boot services..."},
             {"map+", "pool", "tree"}, "fw,board"},
            {"Secure Boot unreadable", {1, 1}, u"dtb=a.dtb", {file_tree},
             true, {"EFI stub: ERROR: Could not determine UEFI Secure Boot status.",
                    "EFI stub: ERROR: Ignoring DTB from command line.",
                    "EFI stub: Using DTB from configuration table", "EFI stub: Exiting boot services..."},
             {"map+", "pool", "tree"}, "fw,board"},
            {"no such file: no fallback", {}, u"dtb=missing.dtb", {file_tree},
             false, {"EFI stub: ERROR: Failed to open file: missing.dtb", "EFI stub: ERROR: Failed to load device tree!",
                     "EFI stub: ERROR: Failed to update FDT and exit boot services"},
             {}, nullptr},
            {"truncated file", {}, u"dtb=a.dtb", {truncated},
             false, {"EFI stub: Using DTB from command line", "EFI stub: Exiting boot services...",
                     "EFI stub: ERROR: Truncated device tree! foo!", "EFI stub: ERROR: Unable to construct new device tree.",
                     "EFI stub: ERROR: Failed to update FDT and exit boot services"},
             {}, nullptr},
            {"file shorter than its header's size", {}, u"dtb=a.dtb", {claims_more},
             false, {"EFI stub: Using DTB from command line", "EFI stub: Exiting boot services...",
                     "EFI stub: ERROR: Truncated device tree! foo!", "EFI stub: ERROR: Unable to construct new device tree.",
                     "EFI stub: ERROR: Failed to update FDT and exit boot services"},
             {}, nullptr},
            {"not a tree", {}, u"dtb=a.dtb", {std::vector<u8>(300, 0x42)},
             false, {"EFI stub: Using DTB from command line", "EFI stub: Exiting boot services...",
                     "EFI stub: ERROR: Device Tree header not valid!", "EFI stub: ERROR: Unable to construct new device tree.",
                     "EFI stub: ERROR: Failed to update FDT and exit boot services"},
             {}, nullptr},
    };
    for (const auto &row : rows) {
        fresh_boot();
        FakeFirmware fw;
        FakeFiles files(fw);
        auto &volume = files.add_volume(u"HD(1)", true);
        volume.put(u"a.dtb", row.files[0]);
        if (row.files.size() > 1) volume.put(u"b.dtb", row.files[1]);
        files.install_path_from_text();
        files.set_load_options(row.options);
        // An empty vector leaves both variables unset, which counts as Secure Boot off.
        if (!row.secure_boot.empty()) set_secure_boot(fw, row.secure_boot);
        std::vector<u8> firmware_tree = make_firmware_tree("fw");
        // Gives the firmware's tree a name of its own, so that the handed tree shows its source.
        // "fw,board" takes 9 bytes and "fake,board" 11; both are padded to 12 in the tree, so the
        // replacement needs no free room.
        fdt_setprop_string(firmware_tree.data(), 0, "compatible", "fw,board");
        fw.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());

        // The "dtb=" in this string plays no part in the choice. The files come from the load
        // options set above: the missing.dtb row fails although a.dtb is named here and exists.
        const run_result r = hand_off(fw, "x dtb=a.dtb");
        EXPECT_EQ(r.entered, row.entered) << row.what;
        EXPECT_EQ(r.lines, row.lines) << row.what;
        EXPECT_EQ(live_kinds(fw), row.live) << row.what;
        if (r.entered) {
            const std::vector<u8> c = prop(handed_tree(fw), "/", "compatible");
            EXPECT_EQ(std::string(c.begin(), c.end()), std::string(row.compatible) + '\0') << row.what;
        } else {
            EXPECT_EQ(r.status, EFI_LOAD_ERROR) << row.what;
        }
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

// Also one past 16 MiB: its size is read whole from the header (every byte, the top one
// too), so it is refused as too large, not as truncated.
TEST_F(HandOff, TreeTooLargeForTheBlockFailsAndTheFirmwareTreeStays) {
    // Filler sizes. The second is 0x1000100: if the top byte of the size were lost, about 0x100
    // plus the tree's fixed part would remain, which would seem to fit.
    for (u32 extra : {tree_buffer_bytes, (16u << 20) + 0x100}) {
        SCOPED_TRACE(extra);
        fresh_boot();
        FakeFirmware fw;
        std::vector<u8> big = make_firmware_tree("fw", 0, extra);
        const std::vector<u8> pristine = big;
        fw.install_table(EFI_DTB_TABLE_GUID, big.data());
        expect_tree_not_constructed(fw, hand_off(fw, "a"));
        EXPECT_EQ(big, pristine);
        EXPECT_EQ(fw.find_table(EFI_DTB_TABLE_GUID), big.data());
    }
}

// Each failure of a firmware call on the way: its messages, status and what stays.
TEST_F(HandOff, FirmwareFailuresEndTheBootCleanly) {
    const std::string tail = "EFI stub: ERROR: Failed to update FDT and exit boot services";
    const std::string retrieve = "EFI stub: ERROR: Unable to retrieve UEFI memory map.";
    const std::string built[] = {"EFI stub: Generating empty DTB", "EFI stub: Exiting boot services..."};
    // `call` and `nth` pick the firmware call that fails, counting from 1 among calls of that
    // name; `refusals` is how many exits the firmware turns down. AllocatePool is first the
    // runtime-map buffer and then the final map. With one refusal, the fourth GetMemoryMap is the
    // refresh that follows it.
    const struct {
        const char *what;
        const char *call;
        unsigned nth;
        unsigned refusals;
        // Only the runtime-map pool failure passes the firmware's own status on; every other row
        // ends in EFI_LOAD_ERROR.
        EFI_STATUS status;
        std::vector<std::string> lines;
        // Before the exit is tried, everything is released. After it, the tree block and the
        // runtime-map buffer are gone, but the map stays allocated with the table still pointing
        // at it.
        std::vector<std::string> live;
        UINTN descriptor_size = 48;
    } rows[] = {
            {"runtime map probe", "GetMemoryMap", 1, 0, EFI_LOAD_ERROR, {retrieve, tail}, {}},
            {"runtime map pool", "AllocatePool", 1, 0, EFI_OUT_OF_RESOURCES, {retrieve, tail}, {}},
            {"tree block", "AllocatePages", 1, 0, EFI_LOAD_ERROR,
             {built[0], built[1], "EFI stub: ERROR: Unable to allocate memory for new device tree.", tail}, {}},
            {"final map", "AllocatePool", 2, 0, EFI_LOAD_ERROR,
             {built[0], built[1], "EFI stub: ERROR: Exit boot services failed.", tail}, {}},
            // From the first ExitBootServices on, nothing more reaches the console.
            {"exit", "ExitBootServices", 1, 0, EFI_LOAD_ERROR, {built[0], built[1]}, {"map+"}},
            {"second refusal", nullptr, 0, 2, EFI_LOAD_ERROR, {built[0], built[1]}, {"map+"}},
            {"map refresh", "GetMemoryMap", 4, 1, EFI_LOAD_ERROR, {built[0], built[1]}, {"map+"}},
            // Reported by every probe: the final map is refused before anything walks it.
            {"descriptors shorter than the record", nullptr, 0, 0, EFI_LOAD_ERROR,
             {built[0], built[1], "EFI stub: ERROR: Exit boot services failed.", tail}, {}, 16},
    };
    for (const auto &row : rows) {
        fresh_boot();
        FakeFirmware fw;
        // A null call marks rows whose failure comes from the refusals or the descriptor size
        // instead.
        if (row.call) fw.fail_call(row.call, row.nth, EFI_OUT_OF_RESOURCES);
        fw.refuse_exit_boot_services(row.refusals);
        fw.set_descriptor_size(row.descriptor_size);
        const run_result r = hand_off(fw, "a");
        EXPECT_FALSE(r.entered) << row.what;
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.lines, row.lines) << row.what;
        EXPECT_EQ(live_kinds(fw), row.live) << row.what;
        // Rows that fail before the exit have no count to compare; for the others, no write may
        // follow the first exit call, not even an error message.
        if (r.console_at_exit != SIZE_MAX) {
            EXPECT_EQ(fw.console_calls().size(), r.console_at_exit) << row.what;
        }
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

TEST_F(HandOff, RefusedFirstExitIsRetriedAndTheTreeRewritten) {
    FakeFirmware fw;
    fw.add_region(EfiRuntimeServicesData, 0x1000000000ull, 3, EFI_MEMORY_RUNTIME);
    fw.refuse_exit_boot_services(1);
    const run_result r = hand_off(fw, "a");
    ASSERT_TRUE(r.entered);
    memory_map_snapshot *m = installed_map(fw);
    EXPECT_EQ(be(prop(handed_tree(fw), "/chosen", "zalix,uefi-mmap-size")), m->map_size);
    // Compared with the fake's current map, so a size left over from the first attempt would show
    // if the map had changed since.
    EXPECT_EQ(m->map_size, fw.memory_map().size() * 48);
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    // The second plan started over: one runtime region, at the first virtual address.
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    // Had the second plan been added to the first, there would be two descriptors, 96 bytes, and
    // the region would sit at a later address.
    EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 48u);
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, fw.virtual_map_calls()[0].descriptors.data(), sizeof d);
    EXPECT_EQ(d.VirtualStart, first_runtime_vaddr);
}

TEST_F(HandOff, NoRuntimeRegionGivesAnEmptyVirtualMap) {
    FakeFirmware fw;
    ASSERT_TRUE(hand_off(fw, "a").entered);
    // The call is still made when there is nothing to map, with a size of 0.
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 0u);
}

// A tree that fits the block with too little room left for /chosen's properties.
TEST_F(HandOff, TreeWithoutRoomForChosenFails) {
    const struct {
        const char *what;
        u32 room;  // bytes of the block the tree leaves free
        std::string command_line;
    } rows[] = {
            // Less than the system-table and memory-map properties take.
            {"no room for the placeholders", 64, "console=ttyAMA0"},
            // Room for those, not for the command line: the old bootargs must not reach the kernel.
            {"no room for bootargs", 512, "console=ttyAMA0 " + std::string(1024, 'x')},
    };
    for (const auto &row : rows) {
        fresh_boot();
        FakeFirmware fw;
        // Measures what the tree takes besides its filler, by building one with 0x1000 bytes of
        // filler and subtracting them. The filler is then chosen so that the total is the block
        // less `room`: 2 MiB - 64 = 0x1FFFC0 for the first row.
        const u32 overhead = static_cast<u32>(make_firmware_tree("fw", 0, 0x1000).size()) - 0x1000;
        std::vector<u8> tight = make_firmware_tree("fw", 0, tree_buffer_bytes - row.room - overhead);
        // The 8 bytes either way allow for the padding of the filler property. Without these
        // checks a tree of the wrong size could fail for another reason, or not fit the block at
        // all.
        ASSERT_LE(tight.size(), tree_buffer_bytes - row.room + 8) << row.what;
        ASSERT_GE(tight.size(), tree_buffer_bytes - row.room - 8) << row.what;
        fw.install_table(EFI_DTB_TABLE_GUID, tight.data());
        SCOPED_TRACE(row.what);
        expect_tree_not_constructed(fw, hand_off(fw, row.command_line.c_str()));
    }
}

// A tree without /chosen, packed so that the block leaves `room` bytes: too few for the node.
std::vector<u8> tree_without_chosen(u32 room) {
    // Builds in a buffer with 0x1000 bytes to spare for the structure around the filler, then
    // packs and trims the vector, so that its size equals the size in the header.
    auto build = [](u32 extra) {
        std::vector<u8> tree(0x1000 + extra);
        fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size()));
        std::vector<u8> filler(extra, 0x5a);
        fdt_setprop(tree.data(), 0, "filler", filler.data(), static_cast<int>(filler.size()));
        fdt_pack(tree.data());
        tree.resize(fdt_totalsize(tree.data()));
        return tree;
    };
    // The same measurement as for the trees with /chosen: build once with known filler, subtract
    // it, and the rest is the fixed part.
    const u32 overhead = static_cast<u32>(build(0x1000).size()) - 0x1000;
    return build(tree_buffer_bytes - room - overhead);
}

TEST_F(HandOff, TreeWithoutRoomToAddChosenFails) {
    FakeFirmware fw;
    std::vector<u8> tight = tree_without_chosen(8);
    ASSERT_LT(tight.size(), tree_buffer_bytes);
    // At most 12 bytes are free. An empty "chosen" node needs a 4-byte start tag, 8 bytes for the
    // name with its NUL and padding, and a 4-byte end tag.
    ASSERT_GE(tight.size(), tree_buffer_bytes - 12);  // the node takes 16
    ASSERT_LT(fdt_path_offset(tight.data(), "/chosen"), 0);
    fw.install_table(EFI_DTB_TABLE_GUID, tight.data());
    // The empty command line keeps bootargs out of it, so the failure is about the node and the
    // properties every hand-off writes.
    expect_tree_not_constructed(fw, hand_off(fw, ""));
}

// A refreshed map whose descriptors are shorter than the record cannot be planned: the
// tree is not finished over it and no second exit is asked.
TEST_F(HandOff, RefreshedMapWithShortDescriptorsEndsTheBoot) {
    FakeFirmware fw;
    fw.refuse_exit_boot_services(1);
    // The hook runs before the call itself, so the first exit is asked with a good map, and only
    // the map fetched after the refusal has 16-byte descriptors.
    fw.before_call = [&](const std::string &name) {
        if (name == "ExitBootServices") fw.set_descriptor_size(16);
    };
    const run_result r = hand_off(fw, "a");
    EXPECT_FALSE(r.entered);
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
    EXPECT_FALSE(fw.exited());
}

// SetVirtualAddressMap gets the copies as they were made, in steps of the final map's
// descriptor size; /chosen describes the final map; both carry the firmware's version.
TEST_F(HandOff, VirtualMapAndChosenCarryTheFirmwaresDescriptorGeometry) {
    const struct {
        const char *what;
        UINTN probe_size;  // descriptor size while the runtime-map buffer is obtained
        UINTN final_size;  // from the tree block on
        UINT32 version;
    } rows[] = {
            {"version 3", 48, 48, 3},
            {"final descriptors longer than the probe's", 48, 64, 1},
            {"final descriptors shorter than the probe's", 64, 48, 2},
    };
    for (const auto &row : rows) {
        fresh_boot();
        FakeFirmware fw;
        fw.add_region(EfiRuntimeServicesCode, 0x1000000000ull, 16, EFI_MEMORY_RUNTIME);
        fw.add_region(EfiRuntimeServicesData, 0x1000400000ull, 1, EFI_MEMORY_RUNTIME);
        fw.set_descriptor_size(row.probe_size);
        fw.set_descriptor_version(row.version);
        // No files are loaded here, so AllocatePages is the tree block. It comes after the
        // runtime-map buffer was sized and before the final map is fetched, which is just where
        // the two sizes must part.
        fw.before_call = [&](const std::string &name) {
            if (name == "AllocatePages") fw.set_descriptor_size(row.final_size);
        };
        const run_result r = hand_off(fw, "a");
        ASSERT_TRUE(r.entered) << row.what;
        const void *tree = handed_tree(fw);
        EXPECT_EQ(be(prop(tree, "/chosen", "zalix,uefi-mmap-desc-size")), row.final_size) << row.what;
        EXPECT_EQ(be(prop(tree, "/chosen", "zalix,uefi-mmap-desc-ver")), row.version) << row.what;
        ASSERT_EQ(fw.virtual_map_calls().size(), 1u) << row.what;
        const auto &call = fw.virtual_map_calls()[0];
        EXPECT_EQ(call.descriptor_size, row.final_size) << row.what;
        // Two runtime regions in steps of the final size: 2 * 64 = 128 bytes in the second row,
        // although the buffer was sized from 48-byte descriptors.
        EXPECT_EQ(call.map_size, 2 * row.final_size) << row.what;
        EXPECT_EQ(call.version, row.version) << row.what;
        // Each copy where the firmware looks for it: the snapshot's runtime descriptors in order.
        size_t k = 0;
        for (const auto &d : descriptors(installed_map(fw))) {
            if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
            ASSERT_LE((k + 1) * row.final_size, call.descriptors.size()) << row.what;
            // Compares the record only; the bytes between its end and the next step are not
            // checked. A copy placed by the probe's size would be found at the wrong offset from
            // the second descriptor on.
            EXPECT_EQ(0, memcmp(&call.descriptors[k * row.final_size], &d, sizeof d)) << row.what << " #" << k;
            ++k;
        }
        // Makes sure that the loop really compared both regions and did not pass by skipping them.
        EXPECT_EQ(k, 2u) << row.what;
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

TEST_F(HandOff, RuntimeAddressesWithoutOrAfterARefusedVirtualMap) {
    // An empty list stands for "compare with PhysicalStart" in the rows below.
    const std::vector<u64> physical{};  // each runtime descriptor keeps its physical start
    const struct {
        const char *what;
        bool skip;
        bool refuse;
        bool grow;  // more runtime regions appear after the buffer was sized
        size_t virtual_map_calls;
        // Each region starts on a 64 KiB step: the first is 16 pages, exactly 0x10000, and the
        // second is a single page yet still moves the third on by 0x10000. When the firmware
        // refuses the map, all runtime descriptors are marked with ~0 instead.
        std::vector<u64> virtual_starts;  // of the first three runtime descriptors
        std::vector<std::string> live;
        UINTN descriptor_size = 48;
    } rows[] = {
            {"mapped", false, false, false, 1, {first_runtime_vaddr, 0x20010000, 0x20020000},
             {"map+", "pool", "tree"}},
            {"refused, descriptors of exactly the record", false, true, false, 1, {~0ull, ~0ull, ~0ull},
             {"map+", "pool", "tree"}, sizeof(EFI_MEMORY_DESCRIPTOR)},
            {"novamap", true, false, false, 0, physical, {"map+", "tree"}},
            {"refused", false, true, false, 1, {~0ull, ~0ull, ~0ull}, {"map+", "pool", "tree"}},
            {"map outgrew the buffer", false, false, true, 0, physical, {"map+", "pool", "tree"}},
    };
    for (const auto &row : rows) {
        fresh_boot();
        FakeFirmware fw;
        fw.add_region(EfiRuntimeServicesCode, 0x1000000000ull, 16, EFI_MEMORY_RUNTIME);
        fw.add_region(EfiRuntimeServicesData, 0x1000400000ull, 1, EFI_MEMORY_RUNTIME);
        fw.add_region(EfiRuntimeServicesData, 0x1000800000ull, 2, EFI_MEMORY_RUNTIME);
        fw.set_descriptor_size(row.descriptor_size);
        // Must follow fresh_boot, which resets the stub's globals.
        skip_virtual_map = row.skip;
        if (row.refuse) fw.fail_call("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
        // The snapshot's spare room, past the map: still the pool's fill, whose attribute
        // reads as runtime, so a walk one descriptor too far would mark it.
        std::vector<u8> spare_before;
        fw.before_call = [&](const std::string &name) {
            // By the time of the tree block the runtime-map buffer has its size, so the two added
            // regions make five where three were counted. The plan is then given up as a whole: no
            // call to the firmware, and every region keeps its physical address.
            if (row.grow && name == "AllocatePages") {
                fw.add_region(EfiRuntimeServicesData, 0x1000100000ull, 1, EFI_MEMORY_RUNTIME);
                fw.add_region(EfiRuntimeServicesData, 0x1000200000ull, 1, EFI_MEMORY_RUNTIME);
            }
            // The map is already installed when the exit is asked, so its spare room can be saved
            // here, before any virtual address is written or marked.
            if (name == "ExitBootServices") {
                const memory_map_snapshot *m = installed_map(fw);
                spare_before.assign(m->descriptors + m->map_size, m->descriptors + m->buffer_size);
            }
        };
        const run_result r = hand_off(fw, "a");
        ASSERT_TRUE(r.entered) << row.what;
        EXPECT_EQ(fw.count("SetVirtualAddressMap"), row.virtual_map_calls) << row.what;
        unsigned runtime_descriptors = 0;
        for (const auto &d : descriptors(installed_map(fw))) {
            if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
            // The index stays within the three listed starts, because the one row with five
            // runtime descriptors has an empty list.
            const u64 expected = row.virtual_starts.empty() ? d.PhysicalStart
                                                            : row.virtual_starts[runtime_descriptors];
            EXPECT_EQ(d.VirtualStart, expected) << row.what << " #" << runtime_descriptors;
            ++runtime_descriptors;
        }
        EXPECT_EQ(runtime_descriptors, row.grow ? 5u : 3u) << row.what;
        const memory_map_snapshot *m = installed_map(fw);
        ASSERT_GE(spare_before.size(), sizeof(EFI_MEMORY_DESCRIPTOR)) << row.what;
        EFI_MEMORY_DESCRIPTOR spare;
        memcpy(&spare, spare_before.data(), sizeof spare);
        // Checks the trap itself: if the spare bytes did not read as a runtime descriptor, a walk
        // past the end would skip them and the comparison below would prove nothing.
        ASSERT_TRUE(spare.Attribute & EFI_MEMORY_RUNTIME) << row.what;
        EXPECT_EQ(std::vector<u8>(m->descriptors + m->map_size, m->descriptors + m->buffer_size), spare_before)
                << row.what;
        EXPECT_EQ(live_kinds(fw), row.live) << row.what;
        EXPECT_EQ(fw.violations(), std::vector<std::string>{}) << row.what;
    }
}

TEST_F(HandOff, ReadBe32) {
    // The FDT magic followed by a small number. The first byte has its top bit set, so sign
    // extension would show; the last word, 0x00000102, shows the byte order.
    const u8 bytes[] = {0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x01, 0x02};
    EXPECT_EQ(read_be32(bytes), 0xd00dfeedu);
    EXPECT_EQ(read_be32(bytes + 4), 0x102u);
    // Offset 1 is unaligned and spans both words: 0d fe ed 00.
    EXPECT_EQ(read_be32(bytes + 1), 0x0dfeed00u);
}

}  // namespace

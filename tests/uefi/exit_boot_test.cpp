// Leaving boot services and the runtime virtual map: the plan over the final map, its
// buffer, the one retry of a refused exit, and maps the firmware describes badly.
#include "uefi_stub/exit_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/uefi/boot_flow_support.h"
#include "uefi_stub/log.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/pci.h"

namespace {

// Runs plan_runtime_mapping over hand-laid memory maps, alloc_runtime_map_buffer against a probed
// map, and leave_boot_services against FakeFirmware. The planning tests build their input with
// descriptor_block, which lays the map out as raw bytes and reads it back after the call. The exit
// tests pass a callback to leave_boot_services; recording_callback pushes what it saw into the
// shared vector attempts, which has to be empty before each case that counts entries. The stub
// keeps its options in globals, so the fixture resets them around each test, and a new
// FakeFirmware per case keeps call counts and injected failures apart.
constexpr u64 runtime = EFI_MEMORY_RUNTIME;

// A map entry in short form: start is a byte address and pages counts 4 KiB pages, so 512 pages
// are 2 MiB. The runtime bit in attribute also decides the descriptor's type below.
struct region {
    u64 start, pages, attribute;
};

// Descriptors back to back in steps of `stride` bytes (padding zero), as firmware lays them.
struct descriptor_block {
    u32 stride;
    std::vector<u8> bytes;
    // The default stride of 48 exceeds the 40-byte record, so eight bytes of padding follow each
    // descriptor and code stepping by sizeof would misread the second one. A stride below the
    // record would make the copy of the last descriptor run past the vector.
    descriptor_block(const std::vector<region> &regions, u32 stride_bytes = 48)
        : stride(stride_bytes), bytes(regions.size() * stride_bytes) {
        for (size_t i = 0; i < regions.size(); ++i) {
            EFI_MEMORY_DESCRIPTOR d{};
            d.Type = (regions[i].attribute & runtime) ? EfiRuntimeServicesData : EfiConventionalMemory;
            d.PhysicalStart = regions[i].start;
            // A marker that is no plausible result: a descriptor still holding it afterwards was
            // left alone by the planner.
            d.VirtualStart = 0x1234;
            d.NumberOfPages = regions[i].pages;
            d.Attribute = regions[i].attribute;
            memcpy(&bytes[i * stride], &d, sizeof d);
        }
    }
    EFI_MEMORY_DESCRIPTOR *first() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()); }
    u32 size() const { return static_cast<u32>(bytes.size()); }
    // Copies the record out of the raw bytes at the moment of the call, so it shows what the
    // planner wrote there and not the regions the block was built from.
    EFI_MEMORY_DESCRIPTOR at(size_t i) const {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, &bytes[i * stride], sizeof d);
        return d;
    }
};

class ExitBoot : public ::testing::Test {
protected:
    // Tests here set stub globals such as skip_virtual_map and opt_pci_dma_off. Resetting on both
    // sides keeps a value from leaking in from an earlier test or out to a later one.
    void SetUp() override { reset_stub_globals(); }
    void TearDown() override { reset_stub_globals(); }
};

// Addresses are handed out upwards from 0x20000000 in map order. In the worked example the first
// region fills 2 MiB, up to 0x20200000. The next starts 0x2000 past a 64 KiB boundary, so it lands
// on 0x20202000 and ends at 0x20205000. The one-page region rounds up to 0x20210000, and the 4 MiB
// region, aligned to 2 MiB, rounds up to 0x20400000. The region without the runtime bit takes no
// address space.
TEST_F(ExitBoot, PlanGivesEachRuntimeRegionItsVirtualAddress) {
    constexpr u64 unchanged = 0x1234;
    // The later rows pin both conditions for 2 MiB placement, alignment and size. 511 pages at an
    // aligned start go to 0x20010000, while 512 go to 0x20200000. In the second row 1024 pages at
    // 0xbc023000 are large enough but misaligned, so they go to 0x20010000 plus the offset 0x3000;
    // they end at 0x20413000, which puts the next region at 0x20420000.
    const struct {
        const char *what;
        std::vector<region> map;
        std::vector<u64> virtual_starts;  // per descriptor
    } rows[] = {
            {"worked example",
             {{0xbfe00000, 512, runtime},
              {0xbff12000, 3, runtime},
              {0x80000000, 100, EFI_MEMORY_WB},
              {0x09010000, 1, runtime | EFI_MEMORY_UC},
              {0xbc000000, 1024, runtime}},
             {0x20000000, 0x20202000, unchanged, 0x20210000, 0x20400000}},
            {"2 MiB region off a 2 MiB boundary keeps its 64 KiB offset",
             {{0xbff12000, 3, runtime}, {0xbc023000, 1024, runtime}, {0xbe000000, 1, runtime}},
             {0x20002000, 0x20013000, 0x20420000}},
            {"aligned but smaller than 2 MiB goes to a 64 KiB boundary",
             {{0x1000, 1, runtime}, {0xbfe00000, 511, runtime}},
             {0x20001000, 0x20010000}},
            {"aligned and exactly 2 MiB goes to a 2 MiB boundary",
             {{0x1000, 1, runtime}, {0xc0000000, 512, runtime}},
             {0x20001000, 0x20200000}},
            {"no runtime region", {{0x80000000, 100, EFI_MEMORY_WB}}, {unchanged}},
    };
    for (const auto &r : rows) {
        descriptor_block map(r.map);
        // The 0xcc fill makes bytes that were not written recognisable, and 99 in count shows
        // whether the count was stored.
        std::vector<u8> runtime_map(map.size(), 0xcc);
        u32 count = 99;
        EXPECT_EQ(plan_runtime_mapping(map.first(), map.size(), map.stride,
                                       reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data()),
                                       static_cast<u32>(runtime_map.size()), &count),
                  EFI_SUCCESS)
                << r.what;
        // Counts the runtime regions met so far, which is also the slot expected to hold the next
        // copy: copies are packed together in map order, with no gap for the regions skipped.
        u32 copied = 0;
        for (size_t i = 0; i < r.map.size(); ++i) {
            EXPECT_EQ(map.at(i).VirtualStart, r.virtual_starts[i]) << r.what << " #" << i;
            if (!(r.map[i].attribute & runtime)) continue;
            // The copy is the whole descriptor, padding included, with its new address.
            EXPECT_EQ(0, memcmp(&runtime_map[copied * map.stride], &map.bytes[i * map.stride],
                                map.stride))
                    << r.what << " #" << i;
            ++copied;
        }
        EXPECT_EQ(count, copied) << r.what;
        for (size_t b = copied * map.stride; b < runtime_map.size(); ++b)
            ASSERT_EQ(runtime_map[b], 0xcc) << r.what << ": written past the copies";
    }
}

TEST_F(ExitBoot, SkippedVirtualMapKeepsPhysicalAddressesAndCopiesNothing) {
    // With this set, runtime regions are mapped to their own physical addresses. Nothing is copied
    // and the count is 0, yet the call still succeeds; the region without the runtime bit keeps
    // its marker.
    skip_virtual_map = 1;
    descriptor_block map({{0xbfe00000, 512, runtime}, {0x80000000, 1, 0}, {0x09010000, 1, runtime}});
    std::vector<u8> untouched(map.size(), 0xcc);
    u32 count = 99;
    EXPECT_EQ(plan_runtime_mapping(map.first(), map.size(), map.stride,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(untouched.data()),
                                   map.size(), &count),
              EFI_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(map.at(0).VirtualStart, 0xbfe00000u);
    EXPECT_EQ(map.at(1).VirtualStart, 0x1234u);
    EXPECT_EQ(map.at(2).VirtualStart, 0x09010000u);
    EXPECT_EQ(untouched, std::vector<u8>(map.size(), 0xcc));
}

// The buffer was sized before the tree was built; a final map with more runtime regions
// must not be copied past it: the regions then all keep their physical addresses.
TEST_F(ExitBoot, MoreRuntimeRegionsThanTheBufferTakesStayPhysical) {
    descriptor_block map({{0xbfe00000, 512, runtime}, {0xbff12000, 3, runtime}, {0x09010000, 1, runtime}});
    // Exactly two descriptors of room, on the heap so that the sanitizer sees an overrun.
    std::unique_ptr<u8[]> buffer(new u8[2 * map.stride]);
    // Starts at a nonzero value so that the 0 expected below must have been stored by the call.
    u32 count = 99;
    EXPECT_EQ(plan_runtime_mapping(map.first(), map.size(), map.stride,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.get()),
                                   2 * map.stride, &count),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 0u);
    // The first two regions would have fitted, but they too must end up at their physical
    // addresses: a plan that is partly virtual must not survive the error.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(map.at(i).VirtualStart, map.at(i).PhysicalStart) << i;
}

TEST_F(ExitBoot, DescriptorSizeBelowTheRecordIsRefused) {
    // The block itself is laid out with 48-byte steps; just the stride passed to the planner is
    // short. 39 is one byte under the 40-byte record, and 0 would keep a walk from advancing at
    // all.
    for (u32 stride : {0u, 8u, 39u}) {
        descriptor_block map({{0xbfe00000, 512, runtime}, {0x09010000, 1, runtime}});
        const std::vector<u8> before = map.bytes;
        std::vector<u8> runtime_map(map.size(), 0xcc);
        u32 count = 99;
        EXPECT_EQ(plan_runtime_mapping(map.first(), map.size(), stride,
                                       reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data()),
                                       map.size(), &count),
                  EFI_LOAD_ERROR)
                << stride;
        // The refusal comes before anything is written: the map is byte for byte as before and
        // count keeps 99. That differs from the buffer that is too small, where count becomes 0
        // and the addresses are rewritten.
        EXPECT_EQ(map.bytes, before) << stride;
        EXPECT_EQ(count, 99u) << stride;
    }
}

// Descriptors of exactly the record's size, with no padding, as some firmware lays them.
TEST_F(ExitBoot, DescriptorsOfExactlyTheRecordArePlanned) {
    // The stride is now 40, the smallest one accepted, so this is the other side of the limit that
    // 39 fails.
    descriptor_block map({{0xbfe00000, 512, runtime}, {0x80000000, 1, 0}, {0x09010000, 1, runtime}},
                         sizeof(EFI_MEMORY_DESCRIPTOR));
    std::vector<u8> runtime_map(map.size(), 0xcc);
    u32 count = 99;
    EXPECT_EQ(plan_runtime_mapping(map.first(), map.size(), map.stride,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_map.data()),
                                   map.size(), &count),
              EFI_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(map.at(0).VirtualStart, first_runtime_vaddr);
    // The first region takes exactly 2 MiB, so its end already lies on a 64 KiB boundary and the
    // one-page region follows without a gap.
    EXPECT_EQ(map.at(2).VirtualStart, first_runtime_vaddr + 0x200000);
}

using RuntimeBuffer = ExitBoot;

TEST_F(RuntimeBuffer, HoldsExactlyTheProbedMap) {
    FakeFirmware fw;
    // A size and version other than the fake's defaults of 48 and 1 show that both outputs come
    // from the probe and are not constants.
    fw.set_descriptor_size(56);
    fw.set_descriptor_version(3);
    fw.add_region(EfiRuntimeServicesCode, 0x1000000000ull, 4, runtime);
    // Worked out before the call, so the expected size does not depend on what the call's own
    // allocation does to the map.
    const u32 probed = static_cast<u32>(fw.memory_map().size() * 56);
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    u32 bytes = 0, size = 0, version = 0;
    ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &bytes, &size, &version), EFI_SUCCESS);
    EXPECT_EQ(bytes, probed);
    EXPECT_EQ(size, 56u);
    EXPECT_EQ(version, 3u);
    // One live allocation means that nothing besides the returned buffer was left behind. It must
    // be pool memory of exactly the probed size, with no spare room added.
    const auto live = fw.live_allocations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].pool);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    EXPECT_EQ(live[0].bytes, probed);
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(buffer));
}

// Answers as a size probe does, with a too-small status and the size needed: four descriptors of
// 16 bytes, 64 in all. It ignores the map pointer and writes no descriptors.
EFI_STATUS EFIAPI probe_with_short_descriptors(UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *key,
                                               UINTN *descriptor_size, UINT32 *version) {
    *size = 4 * 16;
    *key = 1;
    *descriptor_size = 16;
    *version = 1;
    return EFI_BUFFER_TOO_SMALL;
}

// The probe's descriptor size is only reported: the copies are made in steps of the final
// map's, whose own walk refuses descriptors shorter than the record.
TEST_F(RuntimeBuffer, ShortProbedDescriptorsAreOnlyReported) {
    FakeFirmware fw;
    fw.boot_services.GetMemoryMap = probe_with_short_descriptors;
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    u32 bytes = 0, size = 0, version = 0;
    ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &bytes, &size, &version), EFI_SUCCESS);
    EXPECT_EQ(bytes, 64u);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(fw.live_pool_count(), 1u);
}

// A probe without a buffer should be told that its buffer is too small. Success leaves no size to
// allocate from, so the caller has to treat it as a failure.
EFI_STATUS EFIAPI probe_that_succeeds(UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *,
                                      UINT32 *) {
    *size = 0;
    return EFI_SUCCESS;
}

TEST_F(RuntimeBuffer, FailuresReturnWithoutAllocating) {
    const struct {
        const char *what;
        EFI_GET_MEMORY_MAP probe;  // null: the fake's own
        const char *failing;
        EFI_STATUS expected;
    } rows[] = {
            {"probe fails", nullptr, "GetMemoryMap", EFI_LOAD_ERROR},
            {"probe answers success", probe_that_succeeds, nullptr, EFI_LOAD_ERROR},
            {"pool", nullptr, "AllocatePool", EFI_OUT_OF_RESOURCES},
    };
    for (const auto &r : rows) {
        FakeFirmware f;
        if (r.probe) f.boot_services.GetMemoryMap = r.probe;
        // The first letter tells AllocatePool from GetMemoryMap. The probe is failed with
        // EFI_DEVICE_ERROR while the row expects EFI_LOAD_ERROR, which shows that the caller
        // translates a probe failure and does not pass it on.
        if (r.failing) f.fail_call(r.failing, 1, r.failing[0] == 'A' ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
        EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
        u32 bytes = 7, size = 7, version = 7;
        EXPECT_EQ(alloc_runtime_map_buffer(&buffer, &bytes, &size, &version), r.expected) << r.what;
        EXPECT_EQ(f.live_allocations().size(), 0u) << r.what;
        EXPECT_EQ(buffer, nullptr) << r.what;
        // The three outputs start at 7 each, so a sum of 21 stands for none of them having been
        // written.
        EXPECT_EQ(bytes + size + version, 21u) << r.what;
    }
}

// The callback's view of each attempt.
struct attempt {
    memory_map_snapshot *snapshot;
    u32 map_size, descriptor_size, descriptor_version, map_key;  // as the callback saw them
    bool installed;
};
// Namespace-level state, because leave_boot_services takes a plain function pointer that cannot
// carry captures. Cases that loop must clear the vector themselves.
std::vector<attempt> attempts;
EFI_STATUS callback_result;

EFI_STATUS EFIAPI recording_callback(memory_map_snapshot *m, exit_context *context) {
    context->snapshot = m;
    FakeFirmware *fw = FakeFirmware::current();
    // Looks the table up during the callback, so installed tells whether the snapshot was already
    // published under its GUID at that point and not merely by the end.
    attempts.push_back({m, m->map_size, m->descriptor_size, m->descriptor_version, m->map_key,
                        fw->find_table(ZALIX_MEMORY_MAP_GUID) == m});
    return callback_result;
}

class Leave : public ExitBoot {
protected:
    void SetUp() override {
        ExitBoot::SetUp();
        attempts.clear();
        callback_result = EFI_SUCCESS;
    }
    // Zeroed, so its runtime map is null with no bytes of room. That is enough for callbacks that
    // merely record or that refuse the map early.
    exit_context context{};
};

TEST_F(Leave, InstallsTheFinalMapAndExits) {
    FakeFirmware fw;
    ASSERT_EQ(leave_boot_services(fw.image_handle(), &context, recording_callback), EFI_SUCCESS);
    EXPECT_TRUE(fw.exited());
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(attempts[0].installed);
    const auto live = fw.live_allocations();
    // After the exit the snapshot is the one block left, so whatever else was allocated on the way
    // has been released. Its type is ACPI reclaim memory, unlike the loader data of the runtime
    // map buffer.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(attempts[0].snapshot));
    EXPECT_EQ(console_closed, 1);
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

TEST_F(Leave, RefusedExitRetriesOnceInTheSameBlock) {
    // One refusal is cured by the retry; two exhaust it. Both cases must show exactly two exit
    // calls, so the loop cannot go on to a third.
    for (unsigned refusals : {1u, 2u}) {
        FakeFirmware f;
        attempts.clear();
        f.refuse_exit_boot_services(refusals);
        const EFI_STATUS status = leave_boot_services(f.image_handle(), &context, recording_callback);
        EXPECT_EQ(f.count("ExitBootServices"), 2u) << refusals;
        // The second attempt refills the first block. A new allocation would change the map again
        // and make the key just read stale.
        EXPECT_EQ(f.count("AllocatePool"), 1u) << refusals;
        ASSERT_EQ(attempts.size(), 2u) << refusals;
        EXPECT_EQ(attempts[1].snapshot, attempts[0].snapshot) << refusals;
        // The fake moves its map key on a refusal, so an equal key would mean that the map was not
        // read again before the retry.
        EXPECT_NE(attempts[1].map_key, attempts[0].map_key) << refusals;
        // The snapshot stays allocated and installed whatever the second answer.
        EXPECT_EQ(f.find_table(ZALIX_MEMORY_MAP_GUID), attempts[0].snapshot) << refusals;
        EXPECT_EQ(f.live_pool_count(), 1u) << refusals;
        if (refusals == 1) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_TRUE(f.exited());
            // The refreshed map is what the firmware holds now.
            const auto now = f.memory_map();
            EXPECT_EQ(attempts[1].snapshot->map_size, now.size() * 48);
        } else {
            // The status of the second refusal reaches the caller unchanged.
            EXPECT_EQ(status, EFI_INVALID_PARAMETER);
            EXPECT_FALSE(f.exited());
        }
    }
}

// The refreshed map is described as the firmware now gives it, descriptor geometry included.
TEST_F(Leave, RefreshTakesTheFirmwaresNewDescriptorGeometry) {
    FakeFirmware fw;
    fw.refuse_exit_boot_services(1);
    // The hook changes the geometry when the exit is asked, after the first map was taken with
    // 48-byte descriptors. The refresh is therefore the first read to see 56, and a size
    // remembered from the first fill would show up as a mismatch.
    fw.before_call = [&fw](const std::string &name) {
        if (name != "ExitBootServices") return;
        fw.set_descriptor_size(56);
        fw.set_descriptor_version(2);
    };
    EXPECT_EQ(leave_boot_services(fw.image_handle(), &context, recording_callback), EFI_SUCCESS);
    fw.before_call = nullptr;
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].descriptor_size, 48u);
    EXPECT_EQ(attempts[0].descriptor_version, 1u);
    EXPECT_EQ(attempts[1].descriptor_size, 56u);
    EXPECT_EQ(attempts[1].descriptor_version, 2u);
    EXPECT_EQ(attempts[1].map_size, fw.memory_map().size() * 56);
}

// A callback that refuses the refreshed map ends the attempt: no second exit is asked.
TEST_F(Leave, CallbackRefusingTheRefreshedMapStopsBeforeTheSecondExit) {
    FakeFirmware fw;
    fw.refuse_exit_boot_services(1);
    const exit_callback second_refuses = [](memory_map_snapshot *m, exit_context *c) -> EFI_STATUS {
        recording_callback(m, c);
        // The recording call has already added this attempt, so a size of 2 means the refreshed
        // map. The first map is accepted, otherwise no exit would be asked at all.
        return attempts.size() == 2 ? EFI_ABORTED : EFI_SUCCESS;
    };
    EXPECT_EQ(leave_boot_services(fw.image_handle(), &context, second_refuses), EFI_ABORTED);
    EXPECT_EQ(attempts.size(), 2u);
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
    EXPECT_FALSE(fw.exited());
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

TEST_F(Leave, FailuresReleaseWhatTheyShould) {
    // Each row fails one step, and nth picks the call: GetMemoryMap is asked first as the probe,
    // second as the fill and third as the refresh after a refused exit. The refresh and
    // second-exit rows need one refusal to be reached.
    const struct {
        const char *what;
        const char *failing;
        unsigned nth;
        EFI_STATUS callback;
        unsigned refusals;
        EFI_STATUS expected;
        // False for failures before the first exit call, where block and table are both taken
        // back; true once an exit has been asked, whatever fails after that.
        bool snapshot_stays;
    } rows[] = {
            {"snapshot probe", "GetMemoryMap", 1, EFI_SUCCESS, 0, EFI_LOAD_ERROR, false},
            {"snapshot pool", "AllocatePool", 1, EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES, false},
            {"snapshot install", "InstallConfigurationTable", 1, EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES, false},
            {"snapshot fill", "GetMemoryMap", 2, EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES, false},
            {"callback", nullptr, 0, EFI_LOAD_ERROR, 0, EFI_LOAD_ERROR, false},
            {"exit", "ExitBootServices", 1, EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES, true},
            {"map refresh", "GetMemoryMap", 3, EFI_SUCCESS, 1, EFI_OUT_OF_RESOURCES, true},
            {"second exit", "ExitBootServices", 2, EFI_SUCCESS, 1, EFI_OUT_OF_RESOURCES, true},
    };
    for (const auto &r : rows) {
        FakeFirmware f;
        attempts.clear();
        callback_result = r.callback;
        f.refuse_exit_boot_services(r.refusals);
        // Every injected failure is EFI_OUT_OF_RESOURCES, and the probe row alone expects another
        // status. In the "exit" row just the first exit call fails, so a retry would succeed; that
        // exited() stays false shows that this status is not retried.
        if (r.failing) f.fail_call(r.failing, r.nth, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(leave_boot_services(f.image_handle(), &context, recording_callback), r.expected)
                << r.what;
        EXPECT_FALSE(f.exited()) << r.what;
        EXPECT_EQ(f.live_pool_count(), r.snapshot_stays ? 1u : 0u) << r.what;
        EXPECT_EQ(f.find_table(ZALIX_MEMORY_MAP_GUID) != nullptr, r.snapshot_stays) << r.what;
        EXPECT_EQ(f.violations(), std::vector<std::string>{}) << r.what;
    }
}

// A refresh that fails leaves the table installed: it must still describe the descriptors of
// the last fill, inside its block, even when the firmware answered with a larger size.
TEST_F(Leave, FailedRefreshLeavesTheTableDescribingTheLastFill) {
    const struct {
        const char *what;
        bool grow;  // the refusal adds more descriptors than the block's spare room
        EFI_STATUS expected;
    } rows[] = {
            {"refresh fails", false, EFI_OUT_OF_RESOURCES},
            {"map grew past the block", true, EFI_BUFFER_TOO_SMALL},
    };
    for (const auto &r : rows) {
        FakeFirmware f;
        attempts.clear();
        f.refuse_exit_boot_services(1);
        if (r.grow)
            f.before_call = [&f](const std::string &name) {
                if (name != "ExitBootServices") return;
                // The bound is inclusive, so one region more than the spare room is added. Each
                // gets a descriptor of its own, and the refresh no longer fits the block sized for
                // the first map.
                for (u64 i = 0; i <= map_spare_descriptors; ++i)
                    f.add_region(EfiReservedMemoryType, 0x2000000000ull + i * EFI_PAGE_SIZE, 1);
            };
        else
            f.fail_call("GetMemoryMap", 3, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(leave_boot_services(f.image_handle(), &context, recording_callback), r.expected)
                << r.what;
        f.before_call = nullptr;
        // The callback is not run again when the refresh fails, so one attempt is recorded in both
        // rows.
        ASSERT_EQ(attempts.size(), 1u) << r.what;
        auto *m = static_cast<memory_map_snapshot *>(f.find_table(ZALIX_MEMORY_MAP_GUID));
        ASSERT_EQ(m, attempts[0].snapshot) << r.what;
        const attempt &first = attempts[0];
        // The live header is compared with the values copied during the first callback. In the
        // growing case the firmware reports the larger size it needs, and that number must not end
        // up in the header, where a reader would walk past the block.
        EXPECT_EQ(m->map_size, first.map_size) << r.what;
        EXPECT_EQ(m->descriptor_size, first.descriptor_size) << r.what;
        EXPECT_EQ(m->descriptor_version, first.descriptor_version) << r.what;
        EXPECT_EQ(m->map_key, first.map_key) << r.what;
        EXPECT_LE(m->map_size, m->buffer_size) << r.what;
    }
}

TEST_F(Leave, ShortDescriptorsInTheFinalMapFailTheCallback) {
    FakeFirmware fw;
    // A firmware whose final map reports descriptors shorter than the record: the callback
    // of the hand-off refuses to walk it, and the snapshot is withdrawn.
    fw.set_descriptor_size(40);
    EFI_GET_MEMORY_MAP real = fw.boot_services.GetMemoryMap;
    // A lambda with captures does not convert to the service's function pointer type, so the
    // fake's own function is kept in a static that the replacement can reach.
    static EFI_GET_MEMORY_MAP forward;
    forward = real;
    fw.boot_services.GetMemoryMap = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                       UINTN *descriptor_size, UINT32 *version) -> EFI_STATUS {
        const EFI_STATUS s = forward(size, map, key, descriptor_size, version);
        // Calls without a buffer are passed through unchanged, so the probe still succeeds and the
        // block is allocated. The fill then reports a descriptor size of 0, which the planner
        // rejects.
        if (map) *descriptor_size = 0;
        return s;
    };
    const exit_callback plan = [](memory_map_snapshot *m, exit_context *c) -> EFI_STATUS {
        return plan_runtime_mapping(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m->descriptors), m->map_size, m->descriptor_size, c->runtime_map,
                                    c->runtime_map_bytes, &c->count);
    };
    // The callback's status is returned as it is, and since no exit was asked yet, the block is
    // freed and the table withdrawn.
    EXPECT_EQ(leave_boot_services(fw.image_handle(), &context, plan), EFI_LOAD_ERROR);
    EXPECT_FALSE(fw.exited());
    EXPECT_EQ(fw.live_pool_count(), 0u);
    EXPECT_EQ(fw.find_table(ZALIX_MEMORY_MAP_GUID), nullptr);
}

// "efi=disable_early_pci_dma": drivers off bus 0 are stopped and bridges stop mastering before
// the final map is taken; without the option the PCI devices are not even looked up.
TEST_F(Leave, PciDmaStopsFirstOnlyWhenAsked) {
    for (u8 asked : {0, 1}) {
        FakeFirmware fw;
        FakeDevices devices(fw);
        // Command 0x0006 has memory decoding (0x0002) and bus mastering (0x0004) enabled. Stopping
        // the bridge clears the second bit alone, which gives the 0x0002 expected below.
        auto &bridge = devices.add_pci(0, 1, 0, pci_class_bridge, 0x0006);
        auto &nic = devices.add_pci(1, 0, 0, 0x0200, 0x0006);
        attempts.clear();
        opt_pci_dma_off = asked;
        EXPECT_EQ(leave_boot_services(fw.image_handle(), &context, recording_callback), EFI_SUCCESS);
        opt_pci_dma_off = 0;
        EXPECT_TRUE(fw.exited());
        const auto &calls = fw.calls();
        if (!asked) {
            EXPECT_EQ(fw.count("LocateHandle"), 0u);
            EXPECT_EQ(bridge.command(), 0x0006u);
            continue;
        }
        // The bridge sits on bus 0, so its driver stays connected; the network device on bus 1
        // accounts for the single disconnect.
        ASSERT_EQ(fw.disconnects().size(), 1u);
        EXPECT_EQ(fw.disconnects()[0].controller, nic.handle);
        EXPECT_EQ(bridge.command(), 0x0002u);
        // Finds the first entry of each name in the call log. If the write were missing, its
        // iterator would be the end of the log and the comparison would fail as well.
        auto write = std::find(calls.begin(), calls.end(), "Pci.Write");
        auto map = std::find(calls.begin(), calls.end(), "GetMemoryMap");
        EXPECT_LT(write, map);
        EXPECT_EQ(fw.live_pool_count(), 1u);  // the snapshot: the handle buffer is gone
    }
}

}  // namespace

// Kernel placement: the search for the claim, the 2 MiB base and its reserve, what is given
// back on every road, and the decompressor's room above the image.
#include "uefi_stub/kernel_placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

namespace {

constexpr u64 MiB = 0x100000;
// At 4 KiB a page, 8704 pages are 34 MiB, the size of one placement claim. A region of this many
// pages holds a claim with nothing to spare, and claim_pages - 1 is the largest region that must
// be passed over.
constexpr u32 claim_pages = 8704;

struct Region {
    u32 type;
    u64 start, pages;
    bool operator==(const Region &o) const {
        return type == o.type && start == o.start && pages == o.pages;
    }
};
// gtest uses this to print regions when a comparison fails. std::hex stays in force on a stream
// until changed, so std::dec has to come back before the page count or the count would print in
// hex.
std::ostream &operator<<(std::ostream &os, const Region &r) {
    return os << "{type " << r.type << ", 0x" << std::hex << r.start << ", " << std::dec << r.pages
              << " pages}";
}

// The fake's map from lo up to hi.
std::vector<Region> regions_between(const FakeFirmware &fw, u64 lo, u64 hi) {
    // A region is chosen by its start address alone: one that begins below lo and reaches into the
    // range is left out, while one that begins inside may run past hi. Expected lists therefore
    // give full page counts, not counts cut off at hi.
    std::vector<Region> out;
    for (const auto &d : fw.memory_map())
        if (d.PhysicalStart >= lo && d.PhysicalStart < hi)
            out.push_back({d.Type, d.PhysicalStart, d.NumberOfPages});
    return out;
}

// GetMemoryMap that lists extra descriptors (anything a test needs: above 4 GiB, huge
// counts) before the fake's own. The records are laid out 48 bytes apart; the probe reports
// that size, the filling call a chosen one (firmware may answer the two calls differently).
struct ScriptedMap {
    // These are static because get_memory_map goes into the boot services table as a plain
    // function pointer and has no object to read from. install() sets front, beyond and
    // reported_size together, so a later test doesn't inherit an earlier script.
    static inline std::vector<EFI_MEMORY_DESCRIPTOR> front;
    // Written into the buffer's spare room after the map, outside the size handed back.
    static inline std::vector<EFI_MEMORY_DESCRIPTOR> beyond;
    static inline UINTN reported_size = 48;
    static constexpr UINTN stride = 48;

    static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                            UINTN *descriptor_size, UINT32 *version) {
        FakeFirmware *fw = FakeFirmware::current();
        EFI_STATUS status;
        // The fake gets the first say, so a failure it has scheduled for GetMemoryMap ends this
        // replacement call too, before any output is written.
        if (fw->intercept("GetMemoryMap", status))
            return status;
        std::vector<EFI_MEMORY_DESCRIPTOR> all = front;
        for (const auto &d : fw->memory_map()) all.push_back(d);
        const UINTN need = all.size() * stride;
        *key = fw->map_key();
        *descriptor_size = stride;
        *version = EFI_MEMORY_DESCRIPTOR_VERSION;
        // A buffer that is too small gets the needed size and the true 48-byte stride, whatever
        // reported_size holds. A test's odd descriptor size is thus seen only by a caller that
        // looks again after the filling call.
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        *descriptor_size = reported_size;
        // Each slot is 48 bytes but the descriptor copied into it is shorter. Clearing the whole
        // map first gives the gaps between records a known content, and code that steps by sizeof
        // instead of the reported size would land in those gaps.
        std::memset(map, 0, need);
        for (size_t i = 0; i < all.size(); ++i)
            std::memcpy(reinterpret_cast<u8 *>(map) + i * stride, &all[i], sizeof all[i]);
        // The bound keeps the spare records inside the caller's buffer, and any that don't fit are
        // dropped without notice. The size handed back below covers only the real map, so a
        // correct walk never reaches them.
        for (size_t i = 0; i < beyond.size() && need + (i + 1) * stride <= *size; ++i)
            std::memcpy(reinterpret_cast<u8 *>(map) + need + i * stride, &beyond[i],
                        sizeof beyond[i]);
        *size = need;
        return EFI_SUCCESS;
    }
    static void install(FakeFirmware &fw, std::vector<EFI_MEMORY_DESCRIPTOR> extra,
                        UINTN size = 48, std::vector<EFI_MEMORY_DESCRIPTOR> spare = {}) {
        front = std::move(extra);
        beyond = std::move(spare);
        reported_size = size;
        fw.boot_services.GetMemoryMap = get_memory_map;
    }
};

EFI_MEMORY_DESCRIPTOR descriptor(u32 type, u64 start, u64 pages, u64 attribute = EFI_MEMORY_WB) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
}

// Base for the placement, claim, copy and room tests. Each test starts from an empty memory map
// and adds just the regions it needs, so the order of the add_region calls and the gaps between
// regions decide what the search meets. Derived fixtures that override SetUp call this one first,
// since boundary and the cleared map come from here.
class PlacementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // log_threshold is a global, so TearDown puts it back to 7. Tests that expect an empty
        // console after a successful placement lower it themselves, because placement writes its
        // DEBUG line at this level.
        log_threshold = 10;  // the DEBUG line too
        boundary = fw.backed_base() + 2 * MiB;
        fw.clear_memory_map();
    }
    void TearDown() override {
        log_threshold = 7;
        EXPECT_TRUE(fw.violations().empty());
    }
    // Pool blocks such as the memory map snapshot are filtered out, so a count here speaks only of
    // pages: the reserve, the room or an image copy.
    std::vector<FakeFirmware::Allocation> page_allocations() const {
        std::vector<FakeFirmware::Allocation> out;
        for (const auto &a : fw.live_allocations())
            if (!a.pool)
                out.push_back(a);
        return out;
    }
    FakeFirmware fw;
    u64 boundary = 0;  // B: a 2 MiB boundary inside the backing
    // Recognisable starting values. A failing call must leave the outputs alone, and a test can
    // tell that only if they held something other than a plausible result.
    u32 image = 0x11111111, image_size = 0x22222222, reserve = 0x33333333,
        reserve_size = 0x44444444;
};

// One position of the free region relative to the 2 MiB boundary B, with the base and the page
// counts expected from it. The counts satisfy pages_below + 8192 + pages_above = 8704, because the
// claim is the reserve plus what is given back.
struct RoundingCase {
    const char *name;
    u32 claim_offset;  // claimed address above B
    u32 base_offset;   // kernel base above B
    u64 pages_below, pages_above;
    bool info_line;
};
void PrintTo(const RoundingCase &c, std::ostream *os) { *os << c.name; }

class RoundingTest : public PlacementTest, public ::testing::WithParamInterface<RoundingCase> {};

// The first region holds exactly the 34 MiB claim, so what is given back below and above the
// reserve shows as the conventional regions left around it.
TEST_P(RoundingTest, DerivesBaseAndGivesBackAroundTheReserve) {
    const RoundingCase &c = GetParam();
    const u64 a = boundary + c.claim_offset;
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, a, claim_pages));
    // A second region that could also serve shows that the first fit is taken. It starts one page
    // past the end of the first claim, so the two don't touch and it stays outside the range
    // compared below.
    ASSERT_TRUE(
        fw.add_region(EfiConventionalMemory, a + placement_alloc_bytes + 0x1000, claim_pages));

    ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);

    const u64 base = boundary + c.base_offset;
    EXPECT_EQ(image, base + 0x8000);
    EXPECT_EQ(image_size, 0u);
    EXPECT_EQ(reserve, base + 0x3000);
    EXPECT_EQ(reserve_size, 0x2000000u);
    // The list is built in address order: the remainder below, the reserve, the remainder above. A
    // remainder of zero pages must not appear as a region at all.
    std::vector<Region> expected;
    if (c.pages_below)
        expected.push_back({EfiConventionalMemory, a, c.pages_below});
    expected.push_back({EfiLoaderData, base + 0x3000, 8192});
    expected.push_back({EfiConventionalMemory, base + 0x3000 + 32 * MiB, c.pages_above});
    EXPECT_EQ(regions_between(fw, a, a + placement_alloc_bytes), expected);
    // With nothing below the reserve there must be no FreePages call for zero pages. That happens
    // when the claim starts exactly at base + 0x3000, so only the upper part is given back.
    EXPECT_EQ(fw.count("FreePages"), c.pages_below ? 2u : 1u);
    ASSERT_EQ(page_allocations().size(), 1u);
    EXPECT_EQ(fw.live_pool_count(), 0u);  // the snapshot is gone

    char debug[128];
    snprintf(debug, sizeof debug,
             "EFI stub: DEBUG: image addr == 0x%llx, reserve_addr == 0x%llx\r\n",
             (unsigned long long)(base + 0x8000), (unsigned long long)(base + 0x3000));
    std::string text;
    // The "Free memory starts at" line belongs only to claims whose base was rounded up. It
    // precedes the DEBUG line, and comparing the whole console text checks that order as well as
    // the absence of other output.
    if (c.info_line) {
        char info[128];
        snprintf(info, sizeof info,
                 "EFI stub: Free memory starts at 0x%llx, setting kernel_base to 0x%llx\r\n",
                 (unsigned long long)a, (unsigned long long)base);
        text = info;
    }
    EXPECT_EQ(fw.console_text(), text + debug);
}

// The turning point is three pages above the boundary, as the reserve starts at base + 0x3000. A
// claim at B + 0x3000 can still use B as base, leaving 0 pages below and 8704 - 8192 = 512 above.
// At B + 0x4000 the reserve would start before the claim, so the base moves to B + 0x200000:
// 0x203000 - 0x4000 is 511 pages below, and 8704 - 511 - 8192 leaves 1 above.
INSTANTIATE_TEST_SUITE_P(
    Claims, RoundingTest,
    ::testing::Values(RoundingCase{"AtBoundary", 0, 0, 3, 509, false},
                      RoundingCase{"OnePageAbove", 0x1000, 0, 2, 510, false},
                      RoundingCase{"ThreePagesAboveRoundsDown", 0x3000, 0, 0, 512, false},
                      RoundingCase{"FourPagesAboveRoundsUp", 0x4000, 0x200000, 511, 1, true},
                      RoundingCase{"LastPageBeforeNextBoundary", 0x1ff000, 0x200000, 4, 508, true}),
    [](const ::testing::TestParamInfo<RoundingCase> &info) { return info.param.name; });

// A first region that must not be used, with the single property that rules it out: its type, its
// length or its attribute.
struct SkipCase {
    const char *name;
    u32 type;
    u64 pages;
    u64 attribute;
};
void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

class PassedOverTest : public PlacementTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(PassedOverTest, FirstRegionThatCannotServeIsSkipped) {
    const SkipCase &c = GetParam();
    ASSERT_TRUE(fw.add_region(c.type, boundary, c.pages, c.attribute));
    // 40 MiB up is clear of the first region, which is at most 9216 pages or 36 MiB long, so the
    // two never overlap in the fake's map.
    const u64 second = boundary + 40 * MiB;
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, second, claim_pages));

    ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(reserve, second + 0x3000);
    // One call in total means the first region was ruled out from its descriptor. Trying it and
    // being refused would also end at the second region, but with two calls.
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
}

// Apart from OnePageShort the regions are 9216 pages, more than a claim needs, so size can't be
// the reason they are skipped.
INSTANTIATE_TEST_SUITE_P(
    Regions, PassedOverTest,
    ::testing::Values(SkipCase{"HotPluggable", EfiConventionalMemory, 9216,
                               EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
                      SkipCase{"OnePageShort", EfiConventionalMemory, claim_pages - 1,
                               EFI_MEMORY_WB},
                      SkipCase{"BootServicesData", EfiBootServicesData, 9216, EFI_MEMORY_WB},
                      SkipCase{"LoaderData", EfiLoaderData, 9216, EFI_MEMORY_WB}),
    [](const ::testing::TestParamInfo<SkipCase> &info) { return info.param.name; });

// A region that looks free in the snapshot can still be refused by the firmware. The search must
// treat that as a reason to go on to the next descriptor, not as the end of the placement.
TEST_F(PlacementTest, RefusedAllocationMovesOnWithoutAMessage) {
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, boundary, claim_pages));
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, boundary + 40 * MiB, claim_pages));
    fw.fail_call("AllocatePages", 1, EFI_NOT_FOUND);
    // Without this the DEBUG line of the successful placement would be on the console and the
    // empty comparison below would fail.
    log_threshold = 7;

    ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(reserve, boundary + 40 * MiB + 0x3000);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(PlacementTest, NoRegionLargeEnoughGivesNotFoundAndWritesNothing) {
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, boundary, claim_pages - 1));
    // This region is large enough at 64 MiB but has the wrong type, and the one before it has the
    // right type but is one page short. Neither condition alone may be enough to qualify.
    ASSERT_TRUE(fw.add_region(EfiBootServicesData, boundary + 40 * MiB, 16384));

    EXPECT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_EQ(image, 0x11111111u);
    EXPECT_EQ(image_size, 0x22222222u);
    EXPECT_EQ(reserve, 0x33333333u);
    EXPECT_EQ(reserve_size, 0x44444444u);
    EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_F(PlacementTest, MapWithoutConventionalMemoryGivesNotFound) {
    ASSERT_TRUE(fw.add_region(EfiBootServicesData, boundary, 16384));
    ASSERT_TRUE(fw.add_region(EfiRuntimeServicesData, 0x100000000ull, 16384));

    EXPECT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_TRUE(fw.live_allocations().empty());
}

TEST_F(PlacementTest, SnapshotFailureIsReturned) {
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, boundary, claim_pages));
    // The failure hits the first GetMemoryMap call, before there is a map to search. The caller
    // sees EFI_LOAD_ERROR rather than the firmware's own EFI_DEVICE_ERROR, and the same console
    // message as when no region fits.
    fw.fail_call("GetMemoryMap", 1, EFI_DEVICE_ERROR);

    EXPECT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_TRUE(fw.live_allocations().empty());
}

// A claimed block that ends at exactly 4 GiB is usable: its upper remainder is given back at
// 64-bit addresses without wrapping to 0.
TEST_F(PlacementTest, ClaimEndingAtFourGibGivesBackItsTopWithoutWrapping) {
    // With a 34 MiB claim this is 0xfde00000. The upper remainder starts at a + 0x3000 + 32 MiB =
    // 0xffe03000, and its 509 pages end at exactly 0x100000000, an address that no longer fits 32
    // bits.
    const u64 a = 0x100000000ull - placement_alloc_bytes;  // 2 MiB aligned
    ScriptedMap::install(fw, {descriptor(EfiConventionalMemory, a, claim_pages)});
    std::vector<std::pair<u64, u64>> frees;
    // The replacement services below are lambdas without captures, as a function pointer requires,
    // so the FreePages one reaches the local vector through this static pointer. It must be set
    // before the call under test.
    static std::vector<std::pair<u64, u64>> *record;
    record = &frees;
    // These addresses have no memory behind them in the fake, so the claim is granted without
    // being recorded there. The address is left as the caller passed it in, which is what an
    // allocation at a fixed address gives.
    fw.boot_services.AllocatePages = [](EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                        EFI_PHYSICAL_ADDRESS *) { return EFI_SUCCESS; };
    fw.boot_services.FreePages = [](EFI_PHYSICAL_ADDRESS address, UINTN pages) {
        record->push_back({address, pages});
        return EFI_SUCCESS;
    };

    ASSERT_EQ(reserve_kernel_region(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(reserve, a + 0x3000);
    EXPECT_EQ(image, a + 0x8000);
    // Both remainders are freed in order, the lower one first. Three pages below and 509 above,
    // with the 8192 of the reserve, add up to the 8704 that were claimed.
    const std::vector<std::pair<u64, u64>> expected = {{a, 3}, {a + 0x3000 + 32 * MiB, 509}};
    EXPECT_EQ(frees, expected);
}

// ---- claim_low_pages on maps the fake cannot back ------------------------------------------

class ClaimTest : public PlacementTest {
  protected:
    static inline std::vector<u64> tried;
    void SetUp() override {
        PlacementTest::SetUp();
        tried.clear();
        // AllocatePages succeeds wherever asked, recording the start, so the test sees which
        // descriptors the search passed over.
        fw.boot_services.AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                            UINTN, EFI_PHYSICAL_ADDRESS *memory) {
            EXPECT_EQ(type, AllocateAddress);
            EXPECT_EQ(memory_type, EfiLoaderData);
            tried.push_back(*memory);
            return EFI_SUCCESS;
        };
    }
    u32 address = 0x55555555;
};

TEST_F(ClaimTest, BlocksAboveFourGibArePassedOver) {
    const u64 low = 0x40000000;
    // The last descriptor would serve but is never reached, since the fourth one fits first. Its
    // page count, 2^52 + 1, is 2^64 + 4096 bytes, which cut to 64 bits leaves 4096: a search that
    // compared sizes in bytes would take it for a single page and move on to 0x40000000.
    ScriptedMap::install(
        fw, {descriptor(EfiConventionalMemory, 0x100000000ull, 0x100000),      // above 4 GiB
             descriptor(EfiConventionalMemory, 0xfff00000, 0x100000),          // crosses 4 GiB
             descriptor(EfiConventionalMemory, 0xfffffffffff00000ull, 0x100),  // end wraps 2^64
             descriptor(EfiConventionalMemory, 0x1000, (1ull << 52) + 1),      // bytes wrap 2^64
             descriptor(EfiConventionalMemory, low, claim_pages)});

    ASSERT_EQ(claim_low_pages(placement_alloc_bytes, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(tried, std::vector<u64>({0x1000}));  // the block lies inside the huge count
    EXPECT_EQ(address, 0x1000u);
}

TEST_F(ClaimTest, HugeRegionBelowFourGibServesFromItsStartOnly) {
    // The region as a whole runs far beyond 4 GiB, but only the block taken from it has to stay
    // below. A search that tested the region's end would wrongly fall through to the second
    // descriptor.
    ScriptedMap::install(fw, {descriptor(EfiConventionalMemory, 0xfe000000, 0xfffffffffffull),
                              descriptor(EfiConventionalMemory, 0x40000000, claim_pages)});

    ASSERT_EQ(claim_low_pages(0x1000000, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0xfe000000u);  // 16 MiB from 0xfe000000 ends at 0xff000000
}

TEST_F(ClaimTest, LargestRequestEndsAtFourGibWithoutWrapping) {
    // The first region has 0xfffff pages, one fewer than needed, though it too ends at 4 GiB.
    // Rounding must not be done in 32 bits: 0xffffffff + 0xfff wraps to 0xffe, which would come
    // out as zero pages and make any region fit.
    ScriptedMap::install(fw, {descriptor(EfiConventionalMemory, 0x1000, 0xfffff),
                              descriptor(EfiConventionalMemory, 0x0, 0x100000)});

    // 0xffffffff bytes round up to 0x100000 pages: only the second descriptor holds them.
    ASSERT_EQ(claim_low_pages(0xffffffff, 4096, &address, 0), EFI_SUCCESS);
    // Address 0 is a valid result, so success has to be read from the status and not from a
    // nonzero address.
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(tried, std::vector<u64>({0}));
}

struct MinimumCase {
    const char *name;
    u32 size, align, minimum;
    // Zero can stand for failure here because both regions in these cases start far above address
    // 0.
    u64 expected;  // 0: EFI_NOT_FOUND
};
void PrintTo(const MinimumCase &c, std::ostream *os) { *os << c.name; }

class MinimumTest : public ClaimTest, public ::testing::WithParamInterface<MinimumCase> {};

TEST_P(MinimumTest, StartMovesUpToMinimumThenAlignment) {
    const MinimumCase &c = GetParam();
    // The regions cover 0x40000000 to 0x44000000 and 0x50000000 to 0x54000000. A start pushed too
    // far up in the first can therefore still be served by the second, which tells "doesn't fit
    // here" from "doesn't fit anywhere".
    ScriptedMap::install(fw, {descriptor(EfiConventionalMemory, 0x40000000, 0x4000),  // 64 MiB
                              descriptor(EfiConventionalMemory, 0x50000000, 0x4000)});

    const EFI_STATUS status = claim_low_pages(c.size, c.align, &address, c.minimum);
    if (c.expected == 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(address, 0x55555555u);
        EXPECT_TRUE(tried.empty());
    } else {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(address, c.expected);
        // Just one address may have been tried, so a start that doesn't fit is rejected by
        // arithmetic before the firmware is asked.
        EXPECT_EQ(tried, std::vector<u64>({c.expected}));
    }
    // The snapshot must be freed on both outcomes, which is why this check sits outside the
    // branches.
    EXPECT_EQ(fw.live_pool_count(), 0u);
}

// In AlignmentPushesPastRegion, 0x40000001 rounds up to 0x40200000, and adding 0x3f00000 gives
// 0x44100000, beyond the first region's end, so the second serves. Page alignment alone would have
// fitted: 0x40001000 + 0x3f00000 is 0x43f01000. EndsExactlyAtRegionEnd and
// RegionEndsBelowMinimumPlusSize differ by one page of minimum, putting the block's end at
// 0x44000000 and 0x44001000.
INSTANTIATE_TEST_SUITE_P(
    Minimum, MinimumTest,
    ::testing::Values(
        MinimumCase{"BelowRegion", 0x100000, 4096, 0x1000, 0x40000000},
        MinimumCase{"InsideToPage", 0x100000, 4096, 0x40001234, 0x40002000},
        MinimumCase{"SmallAlignCountsAsPage", 0x100000, 16, 0x40001010, 0x40002000},
        MinimumCase{"InsideTo2MiB", 0x100000, 0x200000, 0x40001234, 0x40200000},
        MinimumCase{"EndsExactlyAtRegionEnd", 0x1000000, 4096, 0x43000000, 0x43000000},
        MinimumCase{"RegionEndsBelowMinimumPlusSize", 0x1000000, 4096, 0x43001000, 0x50000000},
        MinimumCase{"AlignmentPushesPastRegion", 0x3f00000, 0x200000, 0x40000001, 0x50000000},
        MinimumCase{"NothingAboveMinimum", 0x100000, 4096, 0x54000000, 0},
        MinimumCase{"OneByteIsOnePage", 1, 4096, 0x43fff000, 0x43fff000}),
    [](const ::testing::TestParamInfo<MinimumCase> &info) { return info.param.name; });

// The walk ends with the map the firmware handed back: a record left in the snapshot's spare
// room right after it is not a descriptor.
TEST_F(ClaimTest, RecordsInTheSpareRoomAfterTheMapAreNotSearched) {
    // The real map consists of this one loader region, which can't serve. The record behind it
    // would serve at once if the walk ran past the returned size, so any entry in tried would give
    // the overrun away.
    fw.add_region(EfiLoaderCode, 0x200000, 16);
    ScriptedMap::install(fw, {}, 48, {descriptor(EfiConventionalMemory, 0x40000000, claim_pages)});
    EXPECT_EQ(claim_low_pages(0x1000, 4096, &address, 0), EFI_NOT_FOUND);
    EXPECT_TRUE(tried.empty());
    EXPECT_EQ(address, 0x55555555u);
    EXPECT_EQ(fw.live_pool_count(), 0u);
}

// The size that comes with the descriptors counts: one below the record's refuses the map.
TEST_F(ClaimTest, ABrokenDescriptorSizeIsRefusedAndTheSnapshotFreed) {
    // A size of 0 would keep a walk on the same record for good, and 24 or 39 would make it read
    // records that overlap. The region itself is usable, so only the size can cause the refusal.
    for (UINTN size : {UINTN(0), UINTN(24), UINTN(39)}) {
        SCOPED_TRACE(size);
        ScriptedMap::install(fw, {descriptor(EfiConventionalMemory, 0x40000000, claim_pages)},
                             size);
        EXPECT_EQ(claim_low_pages(0x1000, 4096, &address, 0), EFI_LOAD_ERROR);
        EXPECT_EQ(address, 0x55555555u);
        EXPECT_TRUE(tried.empty());
        EXPECT_EQ(fw.live_pool_count(), 0u);
    }
}

// ---- copy_image_elsewhere ---------------------------------------------------------------------

class CopyTest : public PlacementTest {
  protected:
    void SetUp() override {
        PlacementTest::SetUp();
        log_threshold = 7;
        ASSERT_TRUE(fw.add_region(EfiLoaderCode, boundary, 16));
        ASSERT_TRUE(fw.add_region(EfiConventionalMemory, boundary + MiB, 1024));
        old_image = static_cast<u32>(boundary);
        // Multiplying by 7 gives a pattern that changes from byte to byte and repeats only after
        // 256, so a copy shifted by a few bytes doesn't compare equal.
        for (u32 i = 0; i < 0x2800; ++i) static_cast<u8 *>(fw.host(old_image))[i] = u8(i * 7);
        where = old_image;
    }
    // Compares against the old location, so it also depends on the source staying unchanged after
    // the copy.
    bool same_bytes(u32 at) const {
        return std::memcmp(fw.host(at), fw.host(old_image), 0x2800) == 0;
    }
    u32 old_image = 0, where = 0;
};

TEST_F(CopyTest, InvalidArgumentsAreRefusedWithoutFirmwareCalls) {
    EXPECT_EQ(copy_image_elsewhere(nullptr, 0x2800, 0x3000, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_elsewhere(&where, 0, 0x3000, 0, 4096, 0), EFI_INVALID_PARAMETER);
    // The room asked for, 0x27ff bytes, is one byte less than the 0x2800 to be copied. Equal sizes
    // would be the smallest valid request.
    EXPECT_EQ(copy_image_elsewhere(&where, 0x2800, 0x27ff, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls().empty());
    EXPECT_EQ(where, old_image);
}

TEST_F(CopyTest, PreferredAddressIsUsedWhenFree) {
    // One MiB into the free region, so the address differs from the one a search would return.
    // Landing here proves the preference was used, and the missing GetMemoryMap call confirms that
    // no search took place.
    const u32 preferred = static_cast<u32>(boundary + 2 * MiB);
    ASSERT_EQ(copy_image_elsewhere(&where, 0x2800, 0x4000, preferred, 4096, 0), EFI_SUCCESS);
    EXPECT_EQ(where, preferred);
    EXPECT_TRUE(same_bytes(preferred));
    ASSERT_EQ(page_allocations().size(), 1u);
    EXPECT_EQ(page_allocations()[0].address, preferred);
    EXPECT_EQ(page_allocations()[0].bytes, 0x4000u);
    EXPECT_EQ(fw.count("GetMemoryMap"), 0u);
}

TEST_F(CopyTest, TakenPreferredAddressFallsBackToTheSearch) {
    // The preferred address is the image's own, which is already occupied. The minimum is one byte
    // past the start of the free region, so 64 KiB alignment moves the result to boundary + 1 MiB
    // + 0x10000. The request of 0x2801 bytes rounds up to three pages, 0x3000.
    ASSERT_EQ(
        copy_image_elsewhere(&where, 0x2800, 0x2801, old_image, 0x10000, u32(boundary + MiB + 1)),
        EFI_SUCCESS);
    EXPECT_EQ(where, boundary + MiB + 0x10000);
    EXPECT_TRUE(same_bytes(where));
    EXPECT_EQ(page_allocations()[0].bytes, 0x3000u);
}

// A preferred block ending exactly at 4 GiB is tried (the fake holds nothing there, so the
// search follows); one crossing 4 GiB is not.
TEST_F(CopyTest, PreferredBlockIsTriedOnlyWhenItEndsByFourGib) {
    const struct {
        u32 preferred;
        size_t allocations;
    } cases[] = {{0xffffe000, 1}, {0xffffd000, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preferred);
        where = old_image;
        const size_t before = fw.count("AllocatePages");
        ASSERT_EQ(copy_image_elsewhere(&where, 0x2800, 0x3000, c.preferred, 4096, 0), EFI_SUCCESS);
        EXPECT_EQ(fw.count("AllocatePages") - before, c.allocations);
        EXPECT_EQ(where, boundary + MiB);
        // Gives the three pages of the copy back so that the next case finds the same free memory
        // and ends at the same address.
        fw.boot_services.FreePages(where, 3);
    }
}

TEST_F(CopyTest, NoMemoryAnywhereIsReportedAndKeepsTheImage) {
    // The first refusal meets the preferred address, the second the one region the search can
    // find. Only when both roads are closed is the error reported.
    fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    fw.fail_call("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(copy_image_elsewhere(&where, 0x2800, 0x3000, u32(boundary + 2 * MiB), 4096, 0),
              EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_EQ(where, old_image);
    EXPECT_TRUE(fw.live_allocations().empty());
}

// ---- the decompressor's room above the image ---------------------------------------------------

constexpr u32 fake_image_size = 0x3800;  // SizeOfImage: not a multiple of a page
// Offsets within the fake image. The size word lies apart from the table because the record holds
// the word's offset, not the kernel size itself.
constexpr u32 table_at = 0x1000, size_word_at = 0x2000;
// The boot stack's top 0x1e8 bytes below SizeOfImage, the 64 KiB arena above it.
constexpr u32 room_end_offset = fake_image_size - 0x1e8 + UNPACK_ARENA_SIZE;
constexpr u32 room_pages = 16;  // pages from 0x4000 to 0x14000

void write_word(void *image, u32 offset, u32 value) {
    std::memcpy(static_cast<u8 *>(image) + offset, &value, 4);
}

// The header words, the information table and the size word of an image.
void write_image(void *image, u32 kernel_size, u32 kernel_bss) {
    std::memset(image, 0, fake_image_size);
    write_word(image, 0x24, IMAGE_MAGIC);
    write_word(image, 0x34, IMAGE_TABLE_MAGIC);
    write_word(image, 0x38, table_at);
    // The leading count is in words and includes itself and the tag, so 6 covers everything up to
    // the arena size. The 0 after it stands where the next record's count would be and ends the
    // table.
    const u32 record[] = {
        6, KLSZ_TAG, size_word_at, kernel_bss, KERNEL_LOAD_OFFSET, UNPACK_ARENA_SIZE, 0};
    std::memcpy(static_cast<u8 *>(image) + table_at, record, sizeof record);
    write_word(image, size_word_at, kernel_size);
}

class RoomTest : public PlacementTest {
  protected:
    // The image at `at` (4 pages of loader code), conventional memory below and above.
    void place_image(u64 at, u32 kernel_size = 15304232, u32 kernel_bss = 0x5aea8) {
        ASSERT_TRUE(
            fw.add_region(EfiConventionalMemory, fw.backed_base(), (at - fw.backed_base()) / 4096));
        ASSERT_TRUE(fw.add_region(EfiLoaderCode, at, 4));
        const u64 end = fw.backed_base() + fw.backed_bytes();
        ASSERT_TRUE(fw.add_region(EfiConventionalMemory, at + 0x4000, (end - at - 0x4000) / 4096));
        write_image(fw.host(at), kernel_size, kernel_bss);
        fw.loaded_image.ImageBase = fw.host(at);
        fw.loaded_image.ImageSize = fake_image_size;
        // A global that has to be set before claim() runs, as the room's end is taken from it.
        // RoomEndTest overwrites it after this call.
        host_room_end_offset = room_end_offset;
        image_at = at;
    }
    // Only forwards to claim_decompressor_room. The reserve is passed as plain numbers, so a test
    // that wants it held in the memory map must allocate it itself.
    EFI_STATUS claim(u32 kernel, u32 reserve_at, u32 reserve_bytes_ = reserve_bytes) {
        return claim_decompressor_room(&fw.loaded_image, kernel, reserve_at, reserve_bytes_, &room,
                                       &room_size);
    }
    u64 image_at = 0;
    u32 room = 0x66666666, room_size = 0x77777777;
};

TEST_F(RoomTest, PagesAboveTheImageAreClaimedAsLoaderData) {
    place_image(fw.backed_base() + 64 * MiB);
    const u32 base = u32(fw.backed_base());  // a reserve below the image, as the firmware gave it
    EFI_PHYSICAL_ADDRESS at = base + 0x3000;
    ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 8192, &at),
              EFI_SUCCESS);

    ASSERT_EQ(claim(base + 0x8000, base + 0x3000), EFI_SUCCESS);
    EXPECT_EQ(room, image_at + 0x4000);
    EXPECT_EQ(room_size, room_pages * 4096);
    // The range ends one page past the room, so the free region that follows shows up too. Its
    // page count runs to the end of the backing, which proves that nothing beyond the 16 pages was
    // taken.
    EXPECT_EQ(regions_between(fw, image_at, image_at + 0x15000),
              (std::vector<Region>{
                  {EfiLoaderCode, image_at, 4},
                  {EfiLoaderData, image_at + 0x4000, room_pages},
                  {EfiConventionalMemory, image_at + 0x14000,
                   (fw.backed_base() + fw.backed_bytes() - image_at - 0x14000) / 4096}}));
    EXPECT_EQ(fw.console_text(), "");
}

// Placement first, as the entry does: the first free region starts right above the image, the
// claim is rounded up to the next 2 MiB boundary, and the room lies in the pages the placement
// gave back below the reserve.
TEST_F(RoomTest, RoomInThePagesGivenBackBelowTheReserve) {
    place_image(fw.backed_base() + 0x100000);
    fw.clear_memory_map();
    ASSERT_TRUE(fw.add_region(EfiLoaderCode, image_at, 4));
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, image_at + 0x4000,
                              (fw.backed_base() + fw.backed_bytes() - image_at - 0x4000) / 4096));
    u32 kernel, size, reserve_at, reserve_len;
    ASSERT_EQ(reserve_kernel_region(&kernel, &size, &reserve_at, &reserve_len), EFI_SUCCESS);
    // The claim starts at backed_base + 0x104000, more than three pages above a boundary, so the
    // base becomes backed_base + 0x200000. The pages from 0x104000 to 0x203000 are free again, and
    // the room takes the first 16 of them.
    ASSERT_EQ(reserve_at, fw.backed_base() + 0x203000);

    ASSERT_EQ(claim(kernel, reserve_at, reserve_len), EFI_SUCCESS);
    EXPECT_EQ(room, image_at + 0x4000);
    EXPECT_EQ(room_size, room_pages * 4096);
    // The reserve and the room are separate allocations, each to be released on its own.
    EXPECT_EQ(page_allocations().size(), 2u);
}

struct FitCase {
    const char *name;
    u32 kernel_size, kernel_bss;
    bool fits;
};
void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

class KernelFitTest : public RoomTest, public ::testing::WithParamInterface<FitCase> {};

// The kernel and its bss run from base + 0x8000 to at most the reserve's end, base + 0x2003000.
TEST_P(KernelFitTest, KernelAndBssMustEndInsideTheReserve) {
    const FitCase &c = GetParam();
    place_image(fw.backed_base() + 64 * MiB, c.kernel_size, c.kernel_bss);
    const u32 base = u32(fw.backed_base());

    const EFI_STATUS status = claim(base + 0x8000, base + 0x3000);
    if (c.fits) {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(fw.console_text(), "");
    } else {
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        char line[160];
        snprintf(line, sizeof line,
                 "EFI stub: ERROR: Kernel of 0x%x bytes with 0x%x bytes of bss does not fit the "
                 "kernel reserve\r\n",
                 c.kernel_size, c.kernel_bss);
        EXPECT_EQ(fw.console_text(), line);
        EXPECT_EQ(room, 0x66666666u);
        EXPECT_EQ(room_size, 0x77777777u);
        // The kernel's size is checked before any pages are taken, so a refusal leaves nothing to
        // undo. The reserve isn't in the fake's list because this test never allocates it.
        EXPECT_TRUE(page_allocations().empty());
    }
}

// The space is 0x2003000 - 0x8000 = 0x1ffb000 bytes. ExactlyFills adds up to that figure and
// OneByteOver has one more byte of bss. In SumWouldWrap, 0xfffff000 + 0x2000 is 0x1000 in 32 bits,
// which would pass a check made on the wrapped sum.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelFitTest,
    ::testing::Values(FitCase{"Carried", 15304232, 0x5aea8, true},
                      FitCase{"ExactlyFills", 0x1ffb000 - 0x1000, 0x1000, true},
                      FitCase{"OneByteOver", 0x1ffb000 - 0x1000, 0x1001, false},
                      FitCase{"ImageAloneTooLarge", 0x2000000, 0, false},
                      FitCase{"SumWouldWrap", 0xfffff000, 0x2000, false}),
    [](const ::testing::TestParamInfo<FitCase> &info) { return info.param.name; });

TEST_F(RoomTest, SectionMapOrKernelOverTheRoomIsRefused) {
    // The claim starts one page above a 2 MiB boundary, right above the image: the base rounds
    // down, and the section map at base + 0x4000 would lie on the arena.
    const u64 b = fw.backed_base() + 4 * MiB;
    // Puts the image's end at b + 0x1000, where the free region begins. Its room would reach to b
    // + 0x10618 and so cover b + 0x4000, although the placement itself succeeds.
    place_image(b + 0x1000 - 0x4000);
    fw.clear_memory_map();
    ASSERT_TRUE(fw.add_region(EfiLoaderCode, image_at, 4));
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, image_at + 0x4000, claim_pages));
    u32 kernel, size, reserve_at, reserve_len;
    ASSERT_EQ(reserve_kernel_region(&kernel, &size, &reserve_at, &reserve_len), EFI_SUCCESS);
    ASSERT_EQ(kernel, b + 0x8000);
    // The placement has just written its DEBUG line, and the comparison below is meant for the
    // claim's output alone.
    fw.clear_console();

    EXPECT_EQ(claim(kernel, reserve_at, reserve_len), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: The kernel reserve overlaps the decompressor's memory\r\n");
    EXPECT_EQ(page_allocations().size(), 1u);  // the reserve, for the entry to give back
}

struct RoomEndCase {
    const char *name;
    u32 room_end_offset;  // from the image's base, 0x10000 below the kernel base
    bool fits;
};
void PrintTo(const RoomEndCase &c, std::ostream *os) { *os << c.name; }

class RoomEndTest : public RoomTest, public ::testing::WithParamInterface<RoomEndCase> {};

// The room may reach into the reserve below the section map: those pages are already held.
// A room ending where the section map starts only touches it.
TEST_P(RoomEndTest, RoomPagesInsideTheReserveAreNotClaimedAgain) {
    const RoomEndCase &c = GetParam();
    const u64 base = fw.backed_base() + 4 * MiB;
    place_image(base - 0x10000);  // room pages up to base + 0x4000, the section map's start
    // Replaces the value place_image has set, so this must come after it.
    host_room_end_offset = c.room_end_offset;
    u64 at = base + 0x3000;
    ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAddress, EfiLoaderData, 8192, &at),
              EFI_SUCCESS);

    const EFI_STATUS status = claim(u32(base + 0x8000), u32(base + 0x3000));
    if (c.fits) {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(room, image_at + 0x4000);
        // The room starts at base - 0xc000 and the reserve at base + 0x3000, which leaves 0xf000
        // bytes or 15 pages to claim. Asking for all 16 would fail, because the last one belongs
        // to the reserve.
        EXPECT_EQ(room_size, 0xf000u);  // up to the reserve
        EXPECT_EQ(page_allocations().size(), 2u);
    } else {
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_text(),
                  "EFI stub: ERROR: The kernel reserve overlaps the decompressor's memory\r\n");
        EXPECT_EQ(page_allocations().size(), 1u);
    }
}

// The section map starts 0x14000 above the image. The usual end, 0x13618, falls in the page of the
// reserve just below it; 0x14000 touches it without overlap, and one byte more is refused.
INSTANTIATE_TEST_SUITE_P(
    RoomEnds, RoomEndTest,
    ::testing::Values(RoomEndCase{"BelowTheSectionMap", room_end_offset, true},
                      RoomEndCase{"AtTheSectionMapsStart", 0x14000, true},
                      RoomEndCase{"OneByteIntoTheSectionMap", 0x14001, false}),
    [](const ::testing::TestParamInfo<RoomEndCase> &info) { return info.param.name; });

TEST_F(RoomTest, TakenMemoryAboveTheImageRefusesTheBoot) {
    place_image(fw.backed_base() + 64 * MiB);
    fw.clear_memory_map();
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, fw.backed_base(), 8192));
    ASSERT_TRUE(fw.add_region(EfiLoaderCode, image_at, 4));
    // Only 8 of the 16 pages are free, and boot services data holds the rest. The room must be
    // claimed as a whole, so the free half isn't taken either.
    ASSERT_TRUE(fw.add_region(EfiConventionalMemory, image_at + 0x4000, 8));
    ASSERT_TRUE(fw.add_region(EfiBootServicesData, image_at + 0xc000, 8));
    const u32 base = u32(fw.backed_base());

    EXPECT_EQ(claim(base + 0x8000, base + 0x3000), EFI_NOT_FOUND);
    char line[160];
    snprintf(line, sizeof line,
             "EFI stub: ERROR: Unable to claim 0x10000 bytes at 0x%llx above the image for the "
             "decompressor\r\n",
             (unsigned long long)(image_at + 0x4000));
    EXPECT_EQ(fw.console_text(), line);
    EXPECT_TRUE(page_allocations().empty());
    EXPECT_EQ(room, 0x66666666u);
}

// An image whose declared size covers the arena brings the whole room with it.
TEST_F(RoomTest, LoadedImageCoveringTheArenaNeedsNoClaim) {
    place_image(fw.backed_base() + 64 * MiB);
    // Gives 0x13800, which lies past the room's end at 0x13618. The map still shows four pages of
    // loader code, so the decision has to come from ImageSize and not from the descriptors.
    fw.loaded_image.ImageSize = room_end_offset + 0x1e8;
    const u32 base = u32(fw.backed_base());

    ASSERT_EQ(claim(base + 0x8000, base + 0x3000), EFI_SUCCESS);
    EXPECT_EQ(room_size, 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

// ---- reading the information table ----------------------------------------------------------

struct TableCase {
    const char *name;
    u32 offset, value;  // one word changed in a valid image
    bool valid;
};
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.name; }

class ImageNeedsTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ImageNeedsTest, ReadsTheKlszRecordWithinTheImageOnly) {
    const TableCase &c = GetParam();
    std::vector<u8> image(fake_image_size);
    write_image(image.data(), 15304232, 0x5aea8);
    // A record before KLSZ that the walk must step over.
    const u32 other[] = {
        3, 0x58585858, 0, 6, KLSZ_TAG, size_word_at, 0x5aea8, KERNEL_LOAD_OFFSET, UNPACK_ARENA_SIZE,
        0};
    std::memcpy(image.data() + table_at, other, sizeof other);
    write_word(image.data(), c.offset, c.value);

    // On a refusal needs must keep these values, so the caller never sees a half-filled result.
    image_needs needs{1, 2};
    const EFI_STATUS status = read_image_needs(image.data(), fake_image_size, &needs);
    if (c.valid) {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(needs.kernel_size, 15304232u);
        EXPECT_EQ(needs.kernel_bss_size, 0x5aea8u);
    } else {
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(needs.kernel_size, 1u);
    }
}

// Several values are chosen to wrap in 32 bits. A count of 0x40000000 words is 2^32 bytes, which
// becomes 0, and 0xfffffffe + 4 becomes 2, so a check on the wrapped sum would accept both.
// SizeWordPastImage sits at the edge: a word at size - 3 ends one byte outside. Valid changes a
// word that doesn't affect the result.
INSTANTIATE_TEST_SUITE_P(
    Tables, ImageNeedsTest,
    ::testing::Values(TableCase{"Valid", 0x30, IMAGE_BYTE_ORDER_WORD, true},
                      TableCase{"WrongMagic", 0x24, 0x12345678, false},
                      TableCase{"WrongTableMagic", 0x34, 0, false},
                      TableCase{"TableOffsetPastImage", 0x38, fake_image_size - 2, false},
                      TableCase{"TableOffsetHuge", 0x38, 0xfffffffc, false},
                      TableCase{"NoKlszRecord", table_at + 16, 0x41414141, false},
                      TableCase{"CountOfOneIsMalformed", table_at, 1, false},
                      TableCase{"RecordRunsPastImage", table_at, 0x40000000, false},
                      TableCase{"ShortKlszRecordIsNotIt", table_at + 12, 5, false},
                      TableCase{"SizeWordPastImage", table_at + 20, fake_image_size - 3, false},
                      TableCase{"SizeWordOffsetWraps", table_at + 20, 0xfffffffe, false}),
    [](const ::testing::TestParamInfo<TableCase> &info) { return info.param.name; });

// The walk steps over the smallest record (count and tag only), and a KLSZ record and size
// word that end with the image's last word are inside it.
TEST(ImageNeeds, SmallestRecordAndWordsEndingTheImageAreRead) {
    std::vector<u8> image(fake_image_size);
    write_image(image.data(), 15304232, 0x5aea8);
    // The KLSZ record starts 8 bytes into the table and its sixth word another 20 further on. That
    // word doubles as the size word, so record and size word both end at table_at + 32, the length
    // passed as the image size.
    const u32 size_word_in_record = table_at + 8 + 20;
    const u32 records[] = {2, 0x58585858, 6, KLSZ_TAG, size_word_in_record, 0x5aea8, KERNEL_LOAD_OFFSET,
                           0x123456};
    std::memcpy(image.data() + table_at, records, sizeof records);

    image_needs needs{1, 2};
    ASSERT_EQ(read_image_needs(image.data(), table_at + sizeof records, &needs), EFI_SUCCESS);
    EXPECT_EQ(needs.kernel_size, 0x123456u);
    EXPECT_EQ(needs.kernel_bss_size, 0x5aea8u);
}

// The smallest image that holds the header words: its table overlaps them, and the KLSZ
// record and size word end with the image's last header word.
TEST(ImageNeeds, ImageEndingWithTheTableOffsetWordIsRead) {
    std::vector<u8> image(0x3c);
    // Laid at 0x18, the record ends at 0x30, where the size word begins. Its fourth word, the bss
    // size, falls on 0x24, where the header's magic must be. One value has to serve as both, which
    // is why the bss size reads back as IMAGE_MAGIC.
    const u32 record[] = {6, KLSZ_TAG, 0x30, IMAGE_MAGIC, KERNEL_LOAD_OFFSET, UNPACK_ARENA_SIZE};
    std::memcpy(image.data() + 0x18, record, sizeof record);
    write_word(image.data(), 0x30, 0x123456);
    write_word(image.data(), 0x34, IMAGE_TABLE_MAGIC);
    write_word(image.data(), 0x38, 0x18);

    image_needs needs{1, 2};
    ASSERT_EQ(read_image_needs(image.data(), 0x3c, &needs), EFI_SUCCESS);
    EXPECT_EQ(needs.kernel_size, 0x123456u);
    EXPECT_EQ(needs.kernel_bss_size, IMAGE_MAGIC);
}

TEST_F(RoomTest, ImageWithoutTableIsRefused) {
    place_image(fw.backed_base() + 64 * MiB);
    // Points the table at the image's first word, which write_image left 0, so there is no record
    // to be found there.
    write_word(fw.host(image_at), 0x38, 0);
    const u32 base = u32(fw.backed_base());

    EXPECT_EQ(claim(base + 0x8000, base + 0x3000), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: The image carries no valid KLSZ record\r\n");
}

// ---- every failure on the way from placement to a claimed room ------------------------------

// What stays allocated on each road: a failed placement leaves nothing; a failed room claim
// leaves the reserve (the entry gives it back); success holds the reserve and the room.
TEST(PlacementSweep, EachRoadLeavesWhatItsCallerReleases) {
    // Static because the setup, run and check lambdas capture nothing yet share these. The
    // counters are set to zero explicitly, since statics would keep their values if the test ran
    // again in the same process.
    static u64 image_at;
    static unsigned placement_failures, room_failures;
    placement_failures = room_failures = 0;
    unsigned runs = sweep_failures(
        [](FakeFirmware &fw) {
            log_threshold = 7;
            image_at = fw.backed_base() + 64 * MiB;
            fw.clear_memory_map();
            fw.add_region(EfiConventionalMemory, fw.backed_base(), (64 * MiB) / 4096);
            fw.add_region(EfiLoaderCode, image_at, 4);
            // These 1024 pages are room enough for the decompressor but not for a 34 MiB claim.
            // With only the region below the image to serve, a refused placement allocation can't
            // be made up for elsewhere.
            fw.add_region(EfiConventionalMemory, image_at + 0x4000, 1024);
            write_image(fw.host(image_at), 15304232, 0x5aea8);
            fw.loaded_image.ImageBase = fw.host(image_at);
            fw.loaded_image.ImageSize = fake_image_size;
            host_room_end_offset = room_end_offset;
        },
        [](FakeFirmware &fw) {
            u32 kernel, size, reserve_at, reserve_len, room, room_len;
            EFI_STATUS status = reserve_kernel_region(&kernel, &size, &reserve_at, &reserve_len);
            if (status != EFI_SUCCESS)
                return status;
            return claim_decompressor_room(&fw.loaded_image, kernel, reserve_at, reserve_len, &room,
                                           &room_len);
        },
        [](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
            std::vector<FakeFirmware::Allocation> pages, pools;
            for (const auto &a : run.fw.live_allocations()) (a.pool ? pools : pages).push_back(a);
            EXPECT_TRUE(run.fw.violations().empty());
            // The calls still succeed when giving pages back fails, but more stays allocated than
            // the exact lists below allow, so this case is checked on its result alone.
            if (run.failed_name == "FreePages") {
                EXPECT_EQ(run.result, EFI_SUCCESS);  // a refusal only leaves those pages held
                return;
            }
            // When freeing the snapshot is the failure under test, that pool block rightly stays
            // allocated. After any other failure no pool block may remain.
            if (run.failed_name != "FreePool") {
                EXPECT_TRUE(pools.empty());
            }
            const u64 reserve_at = run.fw.backed_base() + 0x3000;
            if (run.result == EFI_SUCCESS) {
                // The allocations are listed in the order they were made, so the reserve comes
                // first and the room second.
                ASSERT_EQ(pages.size(), 2u);
                EXPECT_EQ(pages[0].address, reserve_at);
                EXPECT_EQ(pages[0].bytes, 32 * MiB);
                EXPECT_EQ(pages[1].address, image_at + 0x4000);
                EXPECT_EQ(pages[1].bytes, room_pages * 4096);
            } else if (pages.empty()) {
                ++placement_failures;
            } else {
                // The room's claim failed: the reserve stays for the entry to give back.
                ++room_failures;
                ASSERT_EQ(pages.size(), 1u);
                EXPECT_EQ(pages[0].address, reserve_at);
                EXPECT_NE(run.fw.console_text().find("above the image for the decompressor"),
                          std::string::npos);
            }
        });
    // Guards against a sweep that passes because it hardly ran. The room's page allocation is the
    // one call whose failure leaves just the reserve, hence the exact 1, while the other two are
    // lower limits.
    EXPECT_GE(placement_failures, 3u);
    EXPECT_EQ(room_failures, 1u);
    EXPECT_GE(runs, 6u);
}

}  // namespace

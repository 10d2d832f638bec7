// Memory helpers against the fake firmware: snapshot sizes and failure roads, page rounding,
// the address limit, configuration-table lookup and withdrawal.
#include "uefi_stub/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/services/graphics.h"

namespace {

constexpr u32 page = EFI_PAGE_SIZE;

// A map of `count` descriptors: conventional memory in the backing, split into runs.
void describe_map(FakeFirmware &fw, unsigned count) {
  fw.clear_memory_map();
  // Runs of 16 pages follow each other without a gap, odd ones conventional memory. Descriptor i
  // therefore starts at i * 16 pages, which lets a test check any entry by its index.
  for (unsigned i = 0; i < count; ++i)
    fw.add_region(i % 2 ? EfiConventionalMemory : EfiRuntimeServicesData, fw.backed_base() + i * 16 * page,
                  16, i % 2 ? EFI_MEMORY_WB : EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
}

TEST(SnapshotMemoryMap, SizesFollowTheProbe) {
  // 2400 bytes of 48-byte descriptors: 3936 bytes of room, a block of 3960.
  FakeFirmware fw;
  // 50 descriptors of 48 bytes make 2400. Spare room for 32 more adds 1536, giving 3936, and the
  // 24-byte header brings the block to 3960.
  describe_map(fw, 50);
  memory_map_snapshot *m = nullptr;
  ASSERT_EQ(snapshot_memory_map(&m, false), EFI_SUCCESS);
  EXPECT_EQ(m->buffer_size, 3936u);
  EXPECT_EQ(m->map_size, 2400u);
  EXPECT_EQ(m->descriptor_size, 48u);
  EXPECT_EQ(m->descriptor_version, 1u);
  EXPECT_EQ(m->map_key, fw.map_key());
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].bytes, 3960u);
  EXPECT_EQ(live[0].type, EfiLoaderData);
  // Index 1 is odd, so it is conventional memory; stepping by any other size than the reported 48
  // bytes would miss it.
  EXPECT_EQ(snapshot_descriptor(m, 1)->Type, EfiConventionalMemory);
  EXPECT_EQ(snapshot_descriptor(m, 49)->PhysicalStart, fw.backed_base() + 49u * 16 * page);
  EXPECT_EQ(fw.find_table(fake_guid::ZALIX_MEMORY_MAP_GUID), nullptr);
  // On success the block belongs to the caller, who returns it to the firmware's pool.
  fw.boot_services.FreePool(m);
  EXPECT_TRUE(fw.violations().empty());
}

TEST(SnapshotMemoryMap, InstalledBeforeTheFill) {
  FakeFirmware fw;
  UINTN key_after_install = 0;
  fw.before_call = [&](const std::string &name) {
    // With one installation already counted, this is the second GetMemoryMap, the fill. The key
    // noted here is the one the finished snapshot has to carry.
    if (name == "GetMemoryMap" && fw.count("InstallConfigurationTable") == 1) key_after_install = fw.map_key();
  };
  memory_map_snapshot *m = nullptr;
  ASSERT_EQ(snapshot_memory_map(&m, true), EFI_SUCCESS);
  EXPECT_EQ(fw.find_table(fake_guid::ZALIX_MEMORY_MAP_GUID), m);
  // An installed snapshot lives in a different memory type from the EfiLoaderData of one that is
  // not installed.
  EXPECT_EQ(fw.live_allocations().at(0).type, EfiACPIReclaimMemory);
  EXPECT_EQ(m->map_key, key_after_install);
  // The fill comes last because the firmware accepts only a current map key when boot services
  // end, and the earlier calls may change the map.
  EXPECT_EQ(fw.calls(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                  "GetMemoryMap"}));
}

// Describes what a scripted first call answers, without any real map behind it.
struct ProbeCase {
  const char *what;
  UINTN probe_size;  // what the probe answers
  EFI_STATUS probe_status;
  UINTN descriptor_size;
};

// The function below has to be a plain function pointer and cannot capture, so it finds its case
// here. Set this before the firmware is called.
const ProbeCase *scripted;

EFI_STATUS EFIAPI scripted_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *descriptor_size,
                                          UINT32 *) {
  *size = scripted->probe_size;
  *descriptor_size = scripted->descriptor_size;
  // The key and the version are left unwritten, as the cases using this function end before a
  // fill.
  return scripted->probe_status;
}

TEST(SnapshotMemoryMap, UnusableProbeIsALoadErrorAndAllocatesNothing) {
  // In 32 bits, 32 * 0x08000000 wraps to 0 and would leave no spare room. 0xfffffff0 + 24 wraps to
  // 8. In the third such case the room still fits, at 0xffffffe8, but the 24-byte header brings
  // the sum to exactly 4 GiB, which is 0.
  const ProbeCase cases[] = {
      {"probe succeeds on size 0", 0, EFI_SUCCESS, 48},
      {"probe fails otherwise", 0, EFI_DEVICE_ERROR, 48},
      {"probe says invalid parameter", 0, EFI_INVALID_PARAMETER, 48},
      // Sizes whose room or block would pass 4 GiB and wrap to a tiny allocation.
      {"descriptor size wraps the spare room", 480, EFI_BUFFER_TOO_SMALL, 0x08000000},
      {"map size wraps the header", 0xfffffff0u, EFI_BUFFER_TOO_SMALL, 48},
      {"room plus header wraps", 0xffffffffu - 32 * 48 - 23, EFI_BUFFER_TOO_SMALL, 48},
      {"descriptor smaller than the record", 480, EFI_BUFFER_TOO_SMALL, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirmware fw;
    scripted = &c;
    fw.boot_services.GetMemoryMap = scripted_get_memory_map;
    // A marker that is never dereferenced: finding it again afterwards proves that a failure
    // leaves the caller's pointer alone.
    memory_map_snapshot *m = reinterpret_cast<memory_map_snapshot *>(0x1234);
    // The probe's own status is not passed on: EFI_DEVICE_ERROR comes back as a load error just as
    // an unexpected success does.
    EXPECT_EQ(snapshot_memory_map(&m, true), EFI_LOAD_ERROR);
    EXPECT_EQ(m, reinterpret_cast<memory_map_snapshot *>(0x1234));
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.table_count(), 0u);
  }
}

TEST(SnapshotMemoryMap, LargestSizesThatFitAreAllocated) {
  // Exactly 4 GiB - 1 bytes of block: no wrap, the firmware gets the true size.
  ProbeCase c{"", 0xffffffffu - 32 * 48 - 24, EFI_BUFFER_TOO_SMALL, 48};
  FakeFirmware fw;
  scripted = &c;
  fw.boot_services.GetMemoryMap = scripted_get_memory_map;
  // Stands in for the pool so that no block of this size is needed. It notes the requested size in
  // the violation list, which serves as a recorder here, and refuses.
  fw.boot_services.AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, VOID **) -> EFI_STATUS {
    FakeFirmware::current()->violation(std::to_string(size));
    return EFI_OUT_OF_RESOURCES;
  };
  memory_map_snapshot *m = nullptr;
  EXPECT_EQ(snapshot_memory_map(&m, false), EFI_OUT_OF_RESOURCES);
  // One byte more than the last wrapping case allows less: (0xffffffff - 1536 - 24) + 1536 + 24 =
  // 4294967295.
  EXPECT_EQ(fw.violations(), std::vector<std::string>{"4294967295"});
}

TEST(SnapshotMemoryMap, EveryFailingCallLeavesNothingBehind) {
  // Each firmware call of an installing snapshot fails once in turn.
  unsigned runs = sweep_failures(
      nullptr,
      [](FakeFirmware &) {
        memory_map_snapshot *m = nullptr;
        return snapshot_memory_map(&m, true);
      },
      [](const SweepRun &run) {
        SCOPED_TRACE(run.failed_name);
        // A failing first call is the probe and becomes a load error; the three later ones hand
        // back the injected status unchanged.
        EXPECT_EQ(run.result, run.failed_call == 1 ? EFI_LOAD_ERROR : EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(run.fw.live_allocations().empty());
        EXPECT_EQ(run.fw.find_table(fake_guid::ZALIX_MEMORY_MAP_GUID), nullptr);
        EXPECT_TRUE(run.fw.violations().empty());
      });
  // The probe, the allocation, the installation and the fill.
  EXPECT_EQ(runs, 4u);
}

TEST(SnapshotMemoryMap, FailedFillWithdrawsTheTableBeforeFreeing) {
  FakeFirmware fw;
  // The second GetMemoryMap is the fill, which comes after the block has been allocated and
  // installed.
  fw.fail_call("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL);
  // Starts as true so that the check below also fails if FreePool is never called.
  bool installed_at_free = true;
  fw.before_call = [&](const std::string &name) {
    // Looks at the table just before the block goes. In the opposite order the firmware would, for
    // a moment, list a table in freed memory.
    if (name == "FreePool") installed_at_free = fw.find_table(fake_guid::ZALIX_MEMORY_MAP_GUID) != nullptr;
  };
  memory_map_snapshot *m = nullptr;
  EXPECT_EQ(snapshot_memory_map(&m, true), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(m, nullptr);
  EXPECT_FALSE(installed_at_free);
  EXPECT_EQ(fw.table_count(), 0u);
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST(SnapshotMemoryMap, SpareRoomAbsorbsGrowthBetweenProbeAndFill) {
  FakeFirmware fw;
  describe_map(fw, 4);
  // The firmware's map grows by 31 descriptors while the snapshot is allocated.
  fw.before_call = [&](const std::string &name) {
    // The allocation lies between the probe and the fill, so the probe sees 4 descriptors and the
    // fill 35. There is room for 4 + 32 = 36.
    if (name == "AllocatePool")
      for (unsigned i = 0; i < 31; ++i) fw.add_region(EfiMemoryMappedIO, 0x100000000ull + i * 0x10000ull, 16);
  };
  memory_map_snapshot *m = nullptr;
  ASSERT_EQ(snapshot_memory_map(&m, false), EFI_SUCCESS);
  EXPECT_EQ(m->map_size, 35u * 48);
  // Entry 34 is the last of the 31 added ones, i = 30, so the tail of the grown map was copied
  // too.
  EXPECT_EQ(snapshot_descriptor(m, 34)->PhysicalStart, 0x100000000ull + 30 * 0x10000ull);
  fw.boot_services.FreePool(m);
}

struct PagesCase {
  u32 size;
  u32 max_address;
  UINTN pages;  // asked of the firmware
  u64 limit;    // the AllocateMaxAddress limit passed
};

TEST(AllocPagesUnder, RoundsSizeAndLimit) {
  // The limit passed is the last byte of the last whole page that fits: 0x60000000 and 0x60000ffe
  // both give 0x5fffffff, while 0x60000fff already ends a page and stays. Sizes round up to pages,
  // 4097 to 2. In 32 bits 0xfffff001 + 0xfff would wrap to 0, where 0x100000 pages are needed.
  const PagesCase cases[] = {
      {1, 0xffffffffu, 1, 0xffffffffu},
      {0x200000, 0xffffffffu, 512, 0xffffffffu},
      {4097, 0x60000000u, 2, 0x5fffffffu},
      {4096, 0x5fffffffu, 1, 0x5fffffffu},
      {4096, 0x60000fffu, 1, 0x60000fffu},
      {4096, 0x60000ffeu, 1, 0x5fffffffu},
      // Near 4 GiB the page count must not wrap to 0.
      {0xffffffffu, 0xffffffffu, 0x100000, 0xffffffffu},
      {0xfffff001u, 0xffffffffu, 0x100000, 0xffffffffu},
      {0xfffff000u, 0xffffffffu, 0xfffff, 0xffffffffu},
  };
  // Static, because a lambda that becomes a function pointer cannot capture locals but may use
  // statics.
  static UINTN asked_pages;
  static u64 asked_limit;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    FakeFirmware fw;
    fw.boot_services.AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) -> EFI_STATUS {
      EXPECT_EQ(type, AllocateMaxAddress);
      EXPECT_EQ(memory_type, EfiLoaderData);
      asked_pages = pages;
      // For AllocateMaxAddress the address argument carries the limit on the way in.
      asked_limit = *memory;
      return EFI_OUT_OF_RESOURCES;
    };
    u32 address = 7;
    EXPECT_EQ(alloc_pages_under(c.size, &address, c.max_address), EFI_OUT_OF_RESOURCES);
    // The marker 7 survives, so the caller's address is not written when the allocation fails.
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(asked_pages, c.pages);
    EXPECT_EQ(asked_limit, c.limit);
  }
}

TEST(AllocPagesUnder, EveryByteAtOrBelowTheLimit) {
  FakeFirmware fw;
  u32 limit = fw.backed_base() + 0x100000 + 0x7ff;  // not page aligned
  u32 address = 0;
  ASSERT_EQ(alloc_pages_under(3 * page, &address, limit), EFI_SUCCESS);
  // The page holding the limit is incomplete and cannot be used, so the block ends at offset
  // 0x100000 and starts three pages below it.
  EXPECT_EQ(address, fw.backed_base() + 0x100000 - 3 * page);
  auto live = fw.live_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].type, EfiLoaderData);
  EXPECT_EQ(live[0].bytes, 3u * page);
  // Writes every byte to show that the whole block is backed memory and not just its first page.
  std::memset(fw.host(address), 0x5a, 3 * page);
  // Takes the size first and then the address. The size is rounded up to pages as in the
  // allocation, so the caller passes the same number to both.
  give_back_pages(3 * page, address);
  EXPECT_TRUE(fw.live_allocations().empty());
  EXPECT_TRUE(fw.violations().empty());
}

TEST(AllocPagesUnder, LimitBelowOnePageFindsNothing) {
  FakeFirmware fw;
  u32 address = 7;
  // No whole page ends at or below 0xffe, so the answer comes without asking the firmware.
  EXPECT_EQ(alloc_pages_under(1, &address, 0xffe), EFI_NOT_FOUND);
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST(GiveBackPages, FreesWholePagesOfTheSize) {
  struct Case {
    u32 size;
    UINTN pages;  // 0: no call
  } const cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {0xfffff001u, 0x100000}, {0xffffffffu, 0x100000}};
  static UINTN freed_pages;
  static u64 freed_at;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    FakeFirmware fw;
    // Cleared for each case, so that 0 afterwards means FreePages was not called.
    freed_pages = 0;
    fw.boot_services.FreePages = [](EFI_PHYSICAL_ADDRESS memory, UINTN pages) -> EFI_STATUS {
      freed_pages = pages;
      freed_at = memory;
      return EFI_SUCCESS;
    };
    give_back_pages(c.size, 0x80000000u);
    EXPECT_EQ(freed_pages, c.pages);
    if (c.pages) {
      // Skipped for size 0, where the static still holds the address from an earlier case or its
      // initial value.
      EXPECT_EQ(freed_at, 0x80000000ull);
    }
  }
}

TEST(LookupConfigTable, FirstMatchOrNone) {
  FakeFirmware fw;
  EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), nullptr);  // no tables at all
  // Never read or set: their addresses serve as three distinct table pointers.
  int a, b, c;
  // Two entries with one GUID: the firmware's array, as some firmware leaves it.
  static EFI_CONFIGURATION_TABLE tables[3];
  tables[0] = {fake_guid::EFI_RT_PROPERTIES_TABLE_GUID, &a};
  tables[1] = {fake_guid::EFI_DTB_TABLE_GUID, &b};
  tables[2] = {fake_guid::EFI_DTB_TABLE_GUID, &c};
  fw.system_table.ConfigurationTable = tables;
  fw.system_table.NumberOfTableEntries = 3;
  // The earlier of the two entries wins, so the address of `c` must not come back.
  EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), &b);
  EXPECT_EQ(lookup_config_table(EFI_RT_PROPERTIES_TABLE_GUID), &a);
  EXPECT_EQ(lookup_config_table(ZALIX_MEMORY_MAP_GUID), nullptr);
  // The array pointer stays in place; the count alone decides how many entries are looked at.
  fw.system_table.NumberOfTableEntries = 0;
  EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), nullptr);
}

// Entries under GUIDs that differ from the one sought in a single byte, one per byte, come
// first: only the entry with all 16 bytes equal is taken.
TEST(LookupConfigTable, EveryByteOfTheGuidIsCompared) {
  FakeFirmware fw;
  int near[16], match;
  for (unsigned byte = 0; byte < 16; ++byte) {
    EFI_GUID guid = fake_guid::EFI_DTB_TABLE_GUID;
    // Flips a single bit in one byte, so each entry misses the sought GUID by exactly that byte. A
    // comparison that skipped the byte would return its marker.
    reinterpret_cast<u8 *>(&guid)[byte] ^= 0x80;
    fw.install_table(guid, &near[byte]);
  }
  EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), nullptr);
  // Installed behind the 16 near misses, so the search has to pass all of them to reach it.
  fw.install_table(fake_guid::EFI_DTB_TABLE_GUID, &match);
  EXPECT_EQ(lookup_config_table(EFI_DTB_TABLE_GUID), &match);
}

// Every road that withdraws a table of its own and frees its block, with the withdrawal (the
// road's second InstallConfigurationTable) accepted or refused by the firmware.
struct WithdrawRoad {
  const char *name;
  EFI_GUID guid;
  std::function<void()> run;
};

void PrintTo(const WithdrawRoad &road, std::ostream *os) { *os << road.name; }

// Refuses at the point where the snapshot is already published, which forces the exit road to back
// out and withdraw it.
EFI_STATUS refusing_callback(memory_map_snapshot *, exit_context *) { return EFI_LOAD_ERROR; }

// The failure each road needs is arranged inside its own `run`, through `current()` because the
// function takes no arguments. Each must install exactly one table and withdraw it, since the test
// counts two InstallConfigurationTable calls.
const WithdrawRoad withdraw_roads[] = {
    {"snapshot_fill", fake_guid::ZALIX_MEMORY_MAP_GUID,
     [] {
       FakeFirmware::current()->fail_call("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL);
       memory_map_snapshot *m = nullptr;
       EXPECT_EQ(snapshot_memory_map(&m, true), EFI_BUFFER_TOO_SMALL);
     }},
    {"exit_callback", fake_guid::ZALIX_MEMORY_MAP_GUID,
     [] {
       exit_context context{};
       EXPECT_EQ(leave_boot_services(FakeFirmware::current()->image_handle(), &context, refusing_callback),
                 EFI_LOAD_ERROR);
     }},
    {"processor_refused", fake_guid::ZALIX_CPU_MODE_GUID,
     [] {
       // Chosen so that the entry state is refused after its table has been installed; the
       // withdrawal is then the second call.
       host_cpu_registers = {0x13, 0, 0, 0};  // SVC, no long-descriptor format
       EXPECT_EQ(record_entry_cpu_mode(), EFI_UNSUPPORTED);
     }},
    {"framebuffer_description", fake_guid::ZALIX_FB_DESCRIPTION_GUID,
     [] { fb_description_free(fb_description_alloc()); }},
};

class Withdraw : public ::testing::TestWithParam<std::tuple<WithdrawRoad, bool>> {};

// Accepted: the table is gone and its block freed. Refused: the table still points at its
// block, which stays allocated (freed, it would be a table in freed pool).
TEST_P(Withdraw, BlockGoesOnlyWithItsTable) {
  const auto &[road, refused] = GetParam();
  FakeFirmware fw;
  // Armed before the road runs. The first call, which installs the table, has to succeed, or there
  // would be nothing to withdraw.
  if (refused) fw.fail_call("InstallConfigurationTable", 2, EFI_DEVICE_ERROR);
  road.run();
  // Two in both variants: a refused withdrawal is not tried again.
  EXPECT_EQ(fw.count("InstallConfigurationTable"), 2u);
  const void *table = fw.find_table(road.guid);
  const auto live = fw.live_allocations();
  if (refused) {
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live[0].pool);
    // The block left over is the very one the table points at, not some other leak.
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(table));
  } else {
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(live.empty());
  }
  EXPECT_TRUE(fw.violations().empty());
}

// Four roads, each with the withdrawal accepted and refused, make 8 tests.
INSTANTIATE_TEST_SUITE_P(Roads, Withdraw,
                         ::testing::Combine(::testing::ValuesIn(withdraw_roads), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_refused" : "_accepted");
                         });

}  // namespace

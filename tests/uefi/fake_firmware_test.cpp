// The fake firmware's own promises, which every stub test relies on: page bookkeeping and the
// map key, the exit rules, failure injection and the sweep, protocol lookup by device path.
#include "tests/fake_firmware/fake_firmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks FakeFirmware through the same service tables that the stub calls, then compares the
// result with what the fake reports about itself: its map, live allocations, call log and
// violations. Each test builds its own instance, since map key, call counts and injected failures
// accumulate over an instance's life. Many cases also tell a plain error status from a recorded
// violation, because a refused request can be normal firmware behaviour while a wrong release is a
// mistake of the caller. The GUID tests further compare the stub's constants with the fake's.
constexpr u64 page = EFI_PAGE_SIZE;

// A new fake starts with a single region. Taking four pages from its middle leaves three
// descriptors: the free part before, the allocation, and the free part after.
TEST(FakeMemory, AllocationsSplitAndFreesMergeTheMap) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES &bs = fw.boot_services;
  const u64 base = fw.backed_base();
  UINTN key = fw.map_key();
  EFI_PHYSICAL_ADDRESS at = base + 16 * page;
  ASSERT_EQ(bs.AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  auto map = fw.memory_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[1].Type, EfiLoaderData);
  EXPECT_EQ(map[1].PhysicalStart, base + 16 * page);
  EXPECT_EQ(map[1].NumberOfPages, 4u);
  // Overlapping or unaligned requests find nothing.
  EFI_PHYSICAL_ADDRESS again = base + 18 * page;
  // Pages 18 to 21 are asked for while 16 to 19 are taken, so the request fails although its last
  // two pages are free.
  EXPECT_EQ(bs.AllocatePages(AllocateAddress, EfiLoaderData, 4, &again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS odd = base + 100;
  EXPECT_EQ(bs.AllocatePages(AllocateAddress, EfiLoaderData, 1, &odd), EFI_NOT_FOUND);
  // Part of an allocation may be freed; the rest stays.
  EXPECT_EQ(bs.FreePages(base + 16 * page, 1), EFI_SUCCESS);
  // Freeing one of the four pages leaves three live. Once those are freed too, the neighbouring
  // free ranges join into one descriptor again.
  EXPECT_EQ(fw.live_page_count(), 3u);
  EXPECT_EQ(bs.FreePages(base + 17 * page, 3), EFI_SUCCESS);
  EXPECT_EQ(fw.memory_map().size(), 1u);
  // Neither the refused allocations nor the partial free count as violations. Freeing a page that
  // was not allocated, just below, does.
  EXPECT_TRUE(fw.violations().empty());
  EXPECT_EQ(bs.FreePages(base, 1), EFI_NOT_FOUND);
  EXPECT_EQ(fw.violations().size(), 1u);
}

TEST(FakeMemory, MaxAddressTakesTheHighestPagesBelowTheLimit) {
  FakeFirmware fw;
  // Drops the region the fake starts with, so the addresses expected below follow from these three
  // regions alone.
  fw.clear_memory_map();
  const u64 base = fw.backed_base();
  fw.add_region(EfiConventionalMemory, base, 256);
  fw.add_region(EfiReservedMemoryType, 0x100000000ull, 16);  // unbacked: never allocated
  fw.add_region(EfiConventionalMemory, base + 512 * page, 256, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
  // The limit is the last address allowed and falls in the hole between page 256, where the first
  // region ends, and page 512, where the next begins. The highest two pages under it are therefore
  // 254 and 255.
  EFI_PHYSICAL_ADDRESS at = base + 300 * page - 1;
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
  EXPECT_EQ(at, base + 254 * page);
  at = 0;
  ASSERT_EQ(fw.boot_services.AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &at), EFI_SUCCESS);
  // Without a limit the fake also allocates from the top: the last region covers pages 512 to 767,
  // so two pages start at 766.
  EXPECT_EQ(at, base + 766 * page);
  // Both free regions have been split in two, which with the reserved one makes five descriptors.
  // The last is the piece just allocated, and it keeps the attributes of the region it came from.
  EXPECT_EQ(fw.memory_map()[4].Attribute, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
  // A page at base would end beyond a limit of base itself, so no page qualifies.
  at = base;
  EXPECT_EQ(fw.boot_services.AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);
}

TEST(FakeMemory, GetMemoryMapAnswersProbesAndPadsDescriptors) {
  FakeFirmware fw;
  fw.set_descriptor_size(56);
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EXPECT_EQ(fw.boot_services.GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  // The map has one region, so the size needed is one descriptor of 56 bytes.
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(descriptor_size, 56u);
  std::vector<u8> buffer(size, 0xcc);
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
  ASSERT_EQ(fw.boot_services.GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
  EXPECT_EQ(key, fw.map_key());
  EXPECT_EQ(map->Type, EfiConventionalMemory);
  // The record takes 40 of the 56 bytes. The buffer was filled with 0xcc, so a zero in its last
  // byte shows that the fake clears the padding.
  EXPECT_EQ(buffer[55], 0);
}

TEST(FakeExit, StaleKeyIsRefusedAndBootServicesEndWithTheExit) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES &bs = fw.boot_services;
  // Read before the pool allocation, which moves the map key; the first exit therefore fails on a
  // stale key with no refusal injected.
  UINTN key = fw.map_key();
  void *block = nullptr;
  ASSERT_EQ(bs.AllocatePool(EfiLoaderData, 16, &block), EFI_SUCCESS);
  EXPECT_EQ(bs.ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  // With a refusal pending even the current key is turned down, and the key changes as well. A
  // caller thus has to read the map again, as the retry in leave_boot_services does.
  fw.refuse_exit_boot_services(1);
  key = fw.map_key();
  EXPECT_EQ(bs.ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_NE(fw.map_key(), key);
  ASSERT_EQ(bs.ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.violations().empty());
  // Boot services are gone after the exit: the call is refused, the block stays live and the
  // attempt is recorded. The runtime service below still works and adds no violation.
  EXPECT_EQ(bs.FreePool(block), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.live_pool_count(), 1u);
  EXPECT_EQ(fw.runtime_services.SetVirtualAddressMap(0, 48, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.virtual_map_calls().size(), 1u);
  EXPECT_EQ(fw.violations(), std::vector<std::string>{"FreePool after ExitBootServices"});
}

TEST(FakeInjection, ByNameAndByIndex) {
  FakeFirmware fw;
  // Two ways to aim a failure: by name it counts the calls of that service, by index it counts all
  // calls. The second AllocatePool is call 2 overall, and call 4 is the first FreePool.
  fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  fw.fail_nth_call(4, EFI_DEVICE_ERROR);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(fw.boot_services.AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
  EXPECT_EQ(fw.boot_services.FreePool(a), EFI_DEVICE_ERROR);
  // The failed free released nothing, so both a and c are still live. The log below also lists the
  // two calls that failed.
  EXPECT_EQ(fw.live_pool_count(), 2u);
  EXPECT_EQ(fw.calls(), (std::vector<std::string>{"AllocatePool", "AllocatePool", "AllocatePool", "FreePool"}));
  // An injected failure hits one call, so the same free now succeeds.
  fw.boot_services.FreePool(a);
  fw.boot_services.FreePool(c);
  EXPECT_TRUE(fw.live_allocations().empty());
}

TEST(FakeInjection, SweepFailsEachCallOnAFreshFirmware) {
  std::vector<std::string> failed;
  // Takes a setup, the code under test and a check. The code is run again with each of its service
  // calls failed in turn, and the number of calls is returned. The setup's install_table is not
  // counted, since the total is 3.
  unsigned calls = sweep_failures(
      [](FakeFirmware &f) { f.install_table(EFI_DTB_TABLE_GUID, &f); },
      [](FakeFirmware &f) {
        void *p = nullptr;
        EFI_STATUS s = f.boot_services.AllocatePool(EfiLoaderData, 8, &p);
        if (s != EFI_SUCCESS) return s;
        s = f.boot_services.InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr);
        // The status of this free is ignored, so failing call 3 still gives success.
        f.boot_services.FreePool(p);
        return s;
      },
      [&](const SweepRun &run) {
        failed.push_back(run.failed_name);
        EXPECT_EQ(run.result, run.failed_call == 3 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
        // The table survives when call 1 fails, because the code returns before withdrawing it,
        // and when call 2 fails, because the withdrawal itself is refused.
        EXPECT_EQ(run.fw.find_table(EFI_DTB_TABLE_GUID) != nullptr, run.failed_call != 3);
      });
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(failed, (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable", "FreePool"}));
}

TEST(FakeProtocols, LocateDevicePathTakesTheLongestPrefix) {
  FakeFirmware fw;
  // Packed, because a device path is walked by the length stored in each node and a gap between
  // members would break the walk. A vendor node is 20 bytes, a 4-byte header and a 16-byte GUID,
  // with its length stored low byte first.
  struct [[gnu::packed]] {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
  } short_path{{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, {1}}, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  struct [[gnu::packed]] {
    VENDOR_DEVICE_PATH vendor, file;
    EFI_DEVICE_PATH_PROTOCOL end;
  } long_path{short_path.vendor, {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, {2}}, short_path.end};
  int lf2;
  // Without a handle argument add_protocol makes a new handle; passing h1 adds a second protocol
  // to the same one.
  EFI_HANDLE h1 = fw.add_protocol(EFI_DEVICE_PATH_PROTOCOL_GUID, &short_path);
  fw.add_protocol(EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, h1);
  EFI_HANDLE h2 = fw.add_protocol(EFI_DEVICE_PATH_PROTOCOL_GUID, &long_path);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&long_path);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(fw.boot_services.LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found), EFI_SUCCESS);
  // The handle h2 matches the whole path but does not carry the protocol asked for, so the shorter
  // match on h1 wins.
  EXPECT_EQ(found, h1);
  // The path pointer is moved past the matched part, here one vendor node of 20 bytes, and then
  // points at the rest.
  EXPECT_EQ(reinterpret_cast<u8 *>(path), reinterpret_cast<u8 *>(&long_path) + 20);
  fw.add_protocol(EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2, h2);
  // The first lookup moved the pointer, so it has to be set back to the start before the second.
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&long_path);
  ASSERT_EQ(fw.boot_services.LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h2);
  // Starts as a non-null pointer, so the null checked below shows that a failed lookup clears it.
  void *iface = &fw;
  EXPECT_EQ(fw.boot_services.LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
}

TEST(FakeConsole, CapturesUnitsPerCallAndKeys) {
  FakeFirmware fw;
  // Text goes in as UTF-16 and is read back as UTF-8. The accented letter is one unit and becomes
  // two bytes; U+1F600 is a surrogate pair and must come out as one four-byte sequence, not as two
  // halves.
  fw.system_table.ConOut->OutputString(fw.system_table.ConOut, u"caf\u00e9 ");
  fw.system_table.ConOut->OutputString(fw.system_table.ConOut, u"\U0001F600\r\n");
  ASSERT_EQ(fw.console_calls().size(), 2u);
  EXPECT_EQ(fw.console_text(), "caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
  fw.set_console_present(false);
  EXPECT_EQ(fw.system_table.ConOut, nullptr);

  EFI_EVENT timer = nullptr;
  ASSERT_EQ(fw.boot_services.CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // The time is in units of 100 ns, so this is one second.
  ASSERT_EQ(fw.boot_services.SetTimer(timer, TimerRelative, 10000000), EFI_SUCCESS);
  EFI_EVENT events[] = {fw.con_in.WaitForKey, timer};
  UINTN index = 9;
  ASSERT_EQ(fw.boot_services.WaitForEvent(2, events, &index), EFI_SUCCESS);
  // No key is queued yet, so the timer at index 1 ends the wait. With a key queued, the first
  // event in the array is reported instead.
  EXPECT_EQ(index, 1u);
  fw.queue_key(0, u'y');
  ASSERT_EQ(fw.boot_services.WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(fw.con_in.ReadKeyStroke(&fw.con_in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  // Reading takes the key out of the queue, so a second read finds nothing.
  EXPECT_EQ(fw.con_in.ReadKeyStroke(&fw.con_in, &key), EFI_NOT_READY);
}

TEST(FakeVariables, SizeProbeAndRead) {
  FakeFirmware fw;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  UINTN size = 0;
  UINT32 attributes = 0;
  u8 value = 0;
  EXPECT_EQ(fw.runtime_services.GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // The probe stores the size needed, and the same variable then serves as the buffer size for the
  // read.
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(fw.runtime_services.GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // The name exists, but under another vendor GUID. A variable is found by both together.
  EXPECT_EQ(fw.runtime_services.GetVariable(u"SecureBoot", &MOK_VENDOR_GUID, nullptr, &size, &value), EFI_NOT_FOUND);
}

// Every GUID of the stub's header against the fake's own value of the same name: the two are
// written apart, so a wrong byte in either shows here.
TEST(FakeGuids, StubHeaderAgreesWithTheFakesOwnValues) {
// Pastes the name three times, as text for messages, as the stub's constant and as the fake's. A
// row can therefore not pair two different names.
#define GUID_ROW(name) {#name, name, fake_guid::name}
  const struct {
    const char *name;
    EFI_GUID stub, fake;
  } rows[] = {
      GUID_ROW(EFI_LOADED_IMAGE_PROTOCOL_GUID),
      GUID_ROW(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
      GUID_ROW(EFI_RT_PROPERTIES_TABLE_GUID),
      GUID_ROW(ZALIX_RESERVED_LIST_GUID),
      GUID_ROW(EFI_DTB_TABLE_GUID),
      GUID_ROW(ZALIX_MEMORY_MAP_GUID),
      GUID_ROW(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID),
      GUID_ROW(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
      GUID_ROW(EFI_FILE_INFO_ID),
      GUID_ROW(EFI_CONSOLE_OUT_DEVICE_GUID),
      GUID_ROW(ZALIX_FB_DESCRIPTION_GUID),
      GUID_ROW(EFI_RNG_PROTOCOL_GUID),
      GUID_ROW(EFI_RNG_ALGORITHM_RAW),
      GUID_ROW(ZALIX_ENTROPY_TABLE_GUID),
      GUID_ROW(EFI_GLOBAL_VARIABLE),
      GUID_ROW(MOK_VENDOR_GUID),
      GUID_ROW(ZALIX_MEASURE_LOG_GUID),
      GUID_ROW(EFI_TCG2_PROTOCOL_GUID),
      GUID_ROW(EFI_TCG2_FINAL_EVENTS_TABLE_GUID),
      GUID_ROW(EFI_CC_MEASUREMENT_PROTOCOL_GUID),
      GUID_ROW(EFI_CC_FINAL_EVENTS_TABLE_GUID),
      GUID_ROW(ZALIX_EFI_INITRD_MEDIA_GUID),
      GUID_ROW(EFI_LOAD_FILE2_PROTOCOL_GUID),
      GUID_ROW(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID),
      GUID_ROW(EFI_PCI_IO_PROTOCOL_GUID),
      GUID_ROW(ZALIX_CPU_MODE_GUID),
  };
#undef GUID_ROW
  for (const auto &row : rows) {
    const u8 *stub = reinterpret_cast<const u8 *>(&row.stub);
    const u8 *fake = reinterpret_cast<const u8 *>(&row.fake);
    // Compared as byte vectors, so a failing row prints the bytes themselves.
    EXPECT_EQ(std::vector<u8>(stub, stub + 16), std::vector<u8>(fake, fake + 16)) << row.name;
  }
  // No two of them alike, so no test can pass by confusing two.
  for (const auto &a : rows)
    for (const auto &b : rows)
      if (&a != &b) {
        // Testing the fake's values is enough, since the loop above has already compared each of
        // them with the stub's.
        EXPECT_FALSE(guid_equal(a.fake, b.fake)) << a.name << " " << b.name;
      }
}

// A GUID differing from the one sought in a single byte, for each of the 16 bytes.
EFI_GUID with_byte_changed(EFI_GUID guid, unsigned byte) {
  // Flipping one bit always gives a different value, whatever the byte held. The GUID is passed by
  // value, so the caller's constant is not touched.
  reinterpret_cast<u8 *>(&guid)[byte] ^= 0x01;
  return guid;
}

// The fake tells apart GUIDs that differ in any one byte, wherever it matches on them.
TEST(FakeGuids, EveryByteTakesPartInEveryMatch) {
  for (unsigned byte = 0; byte < 16; ++byte) {
    const EFI_GUID near = with_byte_changed(fake_guid::EFI_RNG_PROTOCOL_GUID, byte);
    FakeFirmware fw;
    int interface = 0, table = 0;
    EFI_HANDLE handle = fw.add_protocol(near, &interface);
    fw.install_table(near, &table);
    fw.set_variable(u"RandomSeed", near, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    EFI_BOOT_SERVICES &bs = fw.boot_services;
    const EFI_GUID *sought = &fake_guid::EFI_RNG_PROTOCOL_GUID;
    void *found = nullptr;
    EXPECT_EQ(bs.HandleProtocol(handle, sought, &found), EFI_UNSUPPORTED) << byte;
    EXPECT_EQ(bs.LocateProtocol(sought, nullptr, &found), EFI_NOT_FOUND) << byte;
    UINTN size = 0;
    // A size probe without a buffer: a match would ask for room for a handle, so a not-found
    // status means that nothing matched.
    EXPECT_EQ(bs.LocateHandle(ByProtocol, sought, nullptr, &size, nullptr), EFI_NOT_FOUND) << byte;
    EXPECT_EQ(fw.find_table(*sought), nullptr) << byte;
    EXPECT_EQ(bs.InstallConfigurationTable(sought, nullptr), EFI_NOT_FOUND) << byte;
    // The failed withdrawal of the sought GUID must leave its near twin's table in place.
    EXPECT_EQ(fw.find_table(near), &table) << byte;
    // Gives the read enough room, so a wrong match would return success and not stop at a size
    // error.
    size = 1;
    u8 value = 0;
    EXPECT_EQ(fw.runtime_services.GetVariable(u"RandomSeed", sought, nullptr, &size, &value), EFI_NOT_FOUND)
        << byte;
    // The counterpart to the misses above: the same handle does answer to the GUID it was given,
    // so they are not caused by a registration that failed.
    EXPECT_EQ(bs.HandleProtocol(handle, &near, &found), EFI_SUCCESS) << byte;
  }
}

// SetVariable deletes a variable only with its own attributes or none, as firmware does.
TEST(FakeVariables, DeletionTakesTheVariablesOwnAttributesOrNone) {
  constexpr UINT32 own = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const struct {
    UINT32 attributes;
    EFI_STATUS status;
    bool gone;
  } rows[] = {{0, EFI_SUCCESS, true}, {own, EFI_SUCCESS, true}, {EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER, false}};
  for (const auto &row : rows) {
    FakeFirmware fw;
    fw.set_variable(u"RandomSeed", EFI_GLOBAL_VARIABLE, own, {1, 2});
    // A data size of 0 with no data is a deletion. The row with one of the two attributes is
    // refused, and the variable has to survive it.
    EXPECT_EQ(fw.runtime_services.SetVariable(u"RandomSeed", &EFI_GLOBAL_VARIABLE, row.attributes, 0, nullptr),
              row.status)
        << row.attributes;
    EXPECT_EQ(fw.variable(u"RandomSeed", EFI_GLOBAL_VARIABLE) == nullptr, row.gone) << row.attributes;
  }
}

// A second release of one block, or of something never allocated or installed, is a
// violation however the calls are spread over the boot; a refused release is remembered.
TEST(FakeReleases, SecondReleasesAndUnknownBlocksAreViolations) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES &bs = fw.boot_services;
  void *block = nullptr, *other = nullptr;
  ASSERT_EQ(bs.AllocatePool(EfiLoaderData, 16, &block), EFI_SUCCESS);
  ASSERT_EQ(bs.FreePool(block), EFI_SUCCESS);
  // A block allocated after the first release never takes the freed one's address.
  ASSERT_EQ(bs.AllocatePool(EfiLoaderData, 16, &other), EFI_SUCCESS);
  // Were the address reused, the second free of the first block would release this one and go
  // unnoticed.
  EXPECT_NE(other, block);
  EXPECT_EQ(bs.FreePool(block), EFI_INVALID_PARAMETER);
  int stack_block;
  EXPECT_EQ(bs.FreePool(&stack_block), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS pages = 0xffffffff;
  ASSERT_EQ(bs.AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &pages), EFI_SUCCESS);
  ASSERT_EQ(bs.FreePages(pages, 2), EFI_SUCCESS);
  // Frees the second of the two pages just released, so freed pages are remembered one by one and
  // not merely by the start of their block.
  EXPECT_EQ(bs.FreePages(pages + page, 1), EFI_NOT_FOUND);
  int table;
  ASSERT_EQ(bs.InstallConfigurationTable(&fake_guid::ZALIX_FB_DESCRIPTION_GUID, &table), EFI_SUCCESS);
  ASSERT_EQ(bs.InstallConfigurationTable(&fake_guid::ZALIX_FB_DESCRIPTION_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs.InstallConfigurationTable(&fake_guid::ZALIX_FB_DESCRIPTION_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs.InstallConfigurationTable(&fake_guid::ZALIX_CPU_MODE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.violations(), (std::vector<std::string>{
                                 "FreePool of a block already freed",
                                 "FreePool of a block not allocated",
                                 "FreePages of pages already freed",
                                 "InstallConfigurationTable withdrawing a table already withdrawn",
                                 "InstallConfigurationTable withdrawing a table not installed",
                             }));
  // Installed again, it may be withdrawn again.
  ASSERT_EQ(bs.InstallConfigurationTable(&fake_guid::ZALIX_FB_DESCRIPTION_GUID, &table), EFI_SUCCESS);
  EXPECT_EQ(bs.InstallConfigurationTable(&fake_guid::ZALIX_FB_DESCRIPTION_GUID, nullptr), EFI_SUCCESS);
  // Three FreePool calls came before, two for the first block and one for the stack address. The
  // count runs from the firmware's start and includes refused calls, so the next call is the
  // fourth.
  fw.fail_call("FreePool", 4, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs.FreePool(other), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.refused_releases(), std::vector<u64>{u64(uintptr_t(other))});
  // A failure injected by the test is not the caller's mistake, so the five violations stay five.
  // The block is still allocated, and freeing it once more succeeds.
  EXPECT_EQ(fw.violations().size(), 5u);
  EXPECT_EQ(bs.FreePool(other), EFI_SUCCESS);
}

}  // namespace

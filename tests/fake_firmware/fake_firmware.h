// A host model of the UEFI firmware that the stub calls, behind a real EFI_SYSTEM_TABLE: the stub
// code runs unchanged against it (-m32, so every layout is the target's).
//
// One FakeFirmware is current at a time: its constructor makes it current and stores its system
// table in `firmware_system_table`; the destructor undoes both. Typical use:
//
//   FakeFirmware fw;                                   // 96 MiB backed, one conventional region
//   fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
//   EXPECT_EQ(snapshot_memory_map(&m, 1), EFI_OUT_OF_RESOURCES);
//   EXPECT_TRUE(fw.live_allocations().empty());
//   EXPECT_EQ(fw.violations(), std::vector<std::string>{});
//
// Memory. The fake mmaps `backed_bytes` of host memory at `backed_base()` (16 MiB aligned). The
// memory map is a list of descriptors in map order; the constructor describes the whole backed
// region as one EfiConventionalMemory descriptor (attribute WB). `clear_memory_map()` and
// `add_region()` let a test describe its own map: conventional regions must lie inside the backed
// region; regions of any other type may lie anywhere (runtime, MMIO, reserved, above 4 GiB) and
// are never allocated from. Pages are taken only from conventional regions inside the backing
// (AllocateAnyPages and AllocateMaxAddress take the highest pages that fit); an allocation splits
// its region in place, so the map keeps the test's order. FreePages must name allocated pages
// (any part of an allocation); they turn conventional again and merge with equal neighbours.
// Pool blocks are host heap blocks (8-byte aligned, filled with 0xa5), so the sanitizer build
// catches overruns and uses after FreePool; they do not show in the memory map. Every change of
// page allocations, pool blocks or configuration tables changes the map key. In the sanitizer
// build free conventional pages are poisoned: the stub touching pages it does not own is caught.
//
// Calls. Every firmware call (boot and runtime services, console, events, and the protocol fakes
// that go through `intercept`) is logged by its UEFI member name. After a successful
// ExitBootServices any boot-time call is recorded in `violations()` (and does nothing); so are
// misuses the firmware would punish (FreePool of an unknown block or of one freed already,
// FreePages of pages not allocated or freed already, withdrawing a configuration table that is
// not installed or was withdrawn already, SetVirtualAddressMap before the exit, a wait that
// could never end, an unexpected service such as LoadImage). Freed pool blocks keep their
// memory until the fake goes, so no two blocks of one fake share an address.
//
// Failure injection: `fail_call(name, n, status)` makes the n-th call (1-based, counted from the
// construction) of that name return `status` without any effect; `fail_nth_call(n, status)` does
// the same for the n-th firmware call overall. `sweep_failures` runs a scenario once to count its
// calls, then once more per call with exactly that call failing.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/types.h"
#include "uefi_stub/firmware.h"
#include "tests/fake_firmware/fake_guids.h"
#include "uefi_stub/uefi.h"

// Device path protocol, the interface that LocateDevicePath matches (not used by the stub itself).
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

class FakeFirmware {
 public:
  static constexpr size_t default_backed_bytes = 96u << 20;

  explicit FakeFirmware(size_t backed_bytes = default_backed_bytes);
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The current fake (for protocol fakes written as plain functions); null when none.
  static FakeFirmware *current();

  // The tables the stub sees. Tests may replace single members (e.g. a boot service with their
  // own function) or change header fields; `firmware_system_table` points at `system_table`.
  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  // The image's handle, carrying `loaded_image` (SystemTable set; tests set LoadOptions etc.).
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

  // ---- memory map --------------------------------------------------------------------------
  u32 backed_base() const { return backed_base_; }
  size_t backed_bytes() const { return backed_bytes_; }
  void clear_memory_map();
  // Appends a descriptor (map order = order of addition). Returns false (and records a
  // violation) for an overlap, a conventional region outside the backing, or 0 pages.
  bool add_region(u32 type, u64 physical_start, u64 pages, u64 attribute = EFI_MEMORY_WB);
  // The map as GetMemoryMap would give it now.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  UINTN map_key() const { return map_key_; }
  // Size of each descriptor in GetMemoryMap's answer (>= 40; the record is padded with zeros).
  void set_descriptor_size(UINTN size) { descriptor_size_ = size; }
  void set_descriptor_version(UINT32 version) { descriptor_version_ = version; }
  // Host pointer for a physical address inside the backing (-m32: the same number).
  void *host(u64 physical) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(physical)); }

  // ---- allocations (leak checks) -------------------------------------------------------------
  struct Allocation {
    bool pool;  // pool block, else pages
    u32 type;   // EFI_MEMORY_TYPE
    u64 address;
    u64 bytes;  // pool size, or pages x 4096
  };
  // Live pool blocks and page allocations, in order of allocation.
  std::vector<Allocation> live_allocations() const;
  size_t live_pool_count() const;
  size_t live_page_count() const;  // pages allocated through AllocatePages, not yet freed

  // ---- configuration tables -----------------------------------------------------------------
  // Direct access, not logged (the firmware's own tables: a device tree, a seed, ...).
  void install_table(const EFI_GUID &guid, void *table);
  void *find_table(const EFI_GUID &guid) const;  // null when absent
  size_t table_count() const { return tables_.size(); }

  // ---- handles and protocols -----------------------------------------------------------------
  EFI_HANDLE new_handle();
  // Adds a protocol to a handle (a new handle when `handle` is null); returns the handle. With
  // a null `interface` HandleProtocol and LocateProtocol find it and succeed with NULL (a
  // marker GUID, or firmware that put nothing behind the GUID).
  EFI_HANDLE add_protocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  void remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  struct Disconnect {
    EFI_HANDLE controller, driver, child;
  };
  const std::vector<Disconnect> &disconnects() const { return disconnects_; }

  // ---- console -------------------------------------------------------------------------------
  // Removes ConOut (system table ConOut and StdErr become NULL) or puts it back.
  void set_console_present(bool present);
  // Everything written through OutputString: one entry per call (the UTF-16 units up to the
  // NUL), the units of all calls, and the same decoded to UTF-8.
  const std::vector<std::u16string> &console_calls() const { return console_calls_; }
  std::u16string console_units() const;
  std::string console_text() const;
  void clear_console() { console_calls_.clear(); }
  // Keys that ReadKeyStroke hands out in order (EFI_NOT_READY when none is left); a queued key
  // also signals ConIn->WaitForKey.
  void queue_key(UINT16 scan_code, CHAR16 unicode_char);

  // ---- variables -----------------------------------------------------------------------------
  // SetVariable deletes with a size of 0 or attributes of 0; it refuses (EFI_INVALID_PARAMETER)
  // to rewrite or delete a variable with attributes other than its own.
  void set_variable(const std::u16string &name, const EFI_GUID &vendor, UINT32 attributes,
                    const std::vector<u8> &data);
  // Null when absent.
  const std::vector<u8> *variable(const std::u16string &name, const EFI_GUID &vendor) const;

  // ---- leaving boot services -----------------------------------------------------------------
  // The next `times` ExitBootServices calls answer EFI_INVALID_PARAMETER after changing the map
  // (one page of the highest free conventional memory becomes EfiBootServicesData).
  void refuse_exit_boot_services(unsigned times) { exit_refusals_ = times; }
  bool exited() const { return exited_; }
  struct VirtualMapCall {
    UINTN map_size, descriptor_size;
    UINT32 version;
    std::vector<u8> descriptors;  // copy of the map handed in
  };
  const std::vector<VirtualMapCall> &virtual_map_calls() const { return virtual_map_calls_; }
  u64 stalled_microseconds() const { return stalled_us_; }

  // ---- call log, violations and failure injection --------------------------------------------
  const std::vector<std::string> &calls() const { return calls_; }
  size_t count(const std::string &name) const;
  const std::vector<std::string> &violations() const { return violations_; }
  // Addresses handed to FreePool or FreePages that were refused (by injection, or after the
  // exit): those blocks stay allocated through no fault of the caller.
  const std::vector<u64> &refused_releases() const { return refused_releases_; }
  void violation(const std::string &what) { violations_.push_back(what); }
  void fail_call(const std::string &name, unsigned nth, EFI_STATUS status);
  void fail_nth_call(unsigned nth, EFI_STATUS status);
  // Called before `name` runs, by every fake service and by protocol fakes: logs the call,
  // records a call after the exit (when `boot_time`), and returns true (with `status` set) when
  // this call is to fail by injection or because boot services are gone.
  bool intercept(const char *name, EFI_STATUS &status, bool boot_time = true);
  // Runs before each logged call (after logging, before injection): a test's way to change the
  // firmware's state between two calls of the stub (e.g. grow the map).
  std::function<void(const std::string &name)> before_call;

  // ---- internals shared with the service functions -------------------------------------------
  struct Region {
    u32 type;
    u64 start, pages, attribute;
    bool allocated;  // taken by AllocatePages (freeable)
  };
  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> protocols;
  };
  struct Variable {
    UINT32 attributes;
    std::vector<u8> data;
  };
  struct Event {
    UINT32 type;
    bool armed;
  };
  struct Pool {
    u32 type;
    size_t bytes;
    unsigned serial;
  };
  std::vector<Region> regions_;
  std::map<void *, Pool> pools_;
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::map<std::pair<std::u16string, std::string>, Variable> variables_;
  std::vector<std::unique_ptr<Event>> events_;
  std::deque<EFI_INPUT_KEY> keys_;
  std::vector<Disconnect> disconnects_;
  std::vector<VirtualMapCall> virtual_map_calls_;
  std::vector<std::u16string> console_calls_;
  std::vector<std::string> calls_;
  std::vector<std::string> violations_;
  std::map<void *, size_t> released_pools_;         // freed pool blocks (size), kept until destruction
  std::vector<std::pair<u64, u64>> released_pages_;  // freed page ranges [start, end)
  std::set<std::string> withdrawn_tables_;           // GUIDs (as bytes) withdrawn, not since reinstalled
  std::vector<u64> refused_releases_;
  std::map<std::string, unsigned> call_counts_;
  struct Injection {
    std::string name;  // empty: counted over all calls
    unsigned nth;
    EFI_STATUS status;
  };
  std::vector<Injection> injections_;
  unsigned total_calls_ = 0;
  unsigned pool_serial_ = 0;
  UINTN map_key_ = 1;
  UINTN descriptor_size_ = 48;
  UINT32 descriptor_version_ = EFI_MEMORY_DESCRIPTOR_VERSION;
  unsigned exit_refusals_ = 0;
  bool exited_ = false;
  u64 stalled_us_ = 0;
  u32 backed_base_ = 0;
  size_t backed_bytes_ = 0;
  void *mapping_ = nullptr;
  size_t mapping_bytes_ = 0;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_SYSTEM_TABLE *previous_table_ = nullptr;

  void map_changed() { ++map_key_; }
  Handle *find_handle(EFI_HANDLE handle) const;
  bool backed(u64 start, u64 bytes) const;
  void poison(u64 start, u64 bytes, bool poisoned) const;
  void poison_host(void *block, size_t bytes, bool poisoned) const;
  bool take_pages(u32 type, u64 start, u64 pages);
  void sync_tables();
};

// Runs `scenario` once on a fresh fake (prepared by `setup`) to count its firmware calls, then
// once per call i = 1..count on a fresh fake with call i failing with `status`, handing each run
// to `check` (after the scenario returned, with the fake still alive). Returns the count.
struct SweepRun {
  unsigned failed_call;      // 1-based index among all firmware calls
  std::string failed_name;   // its name
  EFI_STATUS result;         // what the scenario returned
  FakeFirmware &fw;
};
unsigned sweep_failures(const std::function<void(FakeFirmware &)> &setup,
                        const std::function<EFI_STATUS(FakeFirmware &)> &scenario,
                        const std::function<void(const SweepRun &)> &check,
                        EFI_STATUS status = EFI_OUT_OF_RESOURCES);

// UTF-16 (unpaired surrogates as U+FFFD) to UTF-8.
std::string utf16_to_utf8(const std::u16string &units);
// The units of a NUL-terminated UCS-2 string (null: empty).
std::u16string units_of(const CHAR16 *text);
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b);

// The fake firmware's services: boot and runtime services, console, events, variables.
#include "tests/fake_firmware/fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Implements UEFI boot, runtime and console services on top of host memory, so a test can run code
// that calls firmware and then inspect what it did. The constructor fills the service tables with
// free functions; these receive no object, so they reach the single live FakeFirmware through
// current_fake, which the constructor sets and the destructor clears. Each service passes through
// intercept(), which counts and logs the call and may answer with an injected status instead. Page
// services edit regions_, pool services edit pools_, and misuse goes to violation().
// sweep_failures() builds on this by rerunning a scenario with one call failing per run.
FakeFirmware *current_fake = nullptr;

constexpr u64 page_bytes = EFI_PAGE_SIZE;
constexpr u64 backing_alignment = 16u << 20;

// Needs a live FakeFirmware, since the pointer is dereferenced unchecked. A service pointer kept
// from a destroyed instance must not be called.
FakeFirmware &fw() { return *current_fake; }

// Uses the raw bytes of the GUID as a map and set key. The length is passed explicitly, so zero
// bytes inside the GUID don't cut the key short.
std::string guid_key(const EFI_GUID &guid) {
  return std::string(reinterpret_cast<const char *>(&guid), sizeof guid);
}

// Returns from the enclosing service when intercept() claims the call, so it has to come before
// any argument check or side effect: a service that fails by injection must leave the state
// untouched. The do/while makes the macro a single statement.
#define ENTER_SERVICE(name, boot_time)              \
  do {                                              \
    EFI_STATUS injected_;                           \
    if (fw().intercept(name, injected_, boot_time)) \
      return injected_;                             \
  } while (0)
#define ENTER(name) ENTER_SERVICE(name, true)
// Runtime services pass false, which exempts them from the check in intercept() that refuses calls
// once ExitBootServices has succeeded.
#define ENTER_RUNTIME(name) ENTER_SERVICE(name, false)

// UEFI leaves the types from 0x70000000 upwards to OEMs and OS loaders, so they are accepted next
// to the standard ones. The values between EfiMaxMemoryType and that limit are rejected.
bool valid_memory_type(u32 type) {
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

// ---- memory services ---------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  ENTER("AllocatePages");
  FakeFirmware &f = fw();
  if (!memory || type >= MaxAllocateType || !valid_memory_type(memory_type) ||
      memory_type == EfiConventionalMemory || memory_type == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  u64 bytes = u64(pages) * page_bytes;
  if (type == AllocateAddress) {
    u64 start = *memory;
    // The second test catches a range that wraps past the top of the 64-bit address space, where
    // the end would compare lower than the start.
    if ((start & (page_bytes - 1)) || start + bytes < start) return EFI_NOT_FOUND;
    return f.take_pages(memory_type, start, pages) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // The limit is the last address the allocation may touch, not one past it. AllocateAnyPages is
  // held below 4 GiB by the default.
  u64 limit = type == AllocateMaxAddress ? *memory : 0xffffffffull;
  // Highest fit first, as firmware commonly allocates top-down.
  u64 best = 0;
  bool found = false;
  for (const auto &r : f.regions_) {
    if (r.type != EfiConventionalMemory || r.allocated) continue;
    u64 end = r.start + r.pages * page_bytes;  // exclusive
    if (!f.backed(r.start, r.pages * page_bytes)) continue;
    if (r.pages < pages) continue;
    // Cuts the candidate's end down to the caller's limit, rounded down to a page. With 4 KiB
    // pages a limit of 0x1fffff gives a top of 0x200000, while 0x1ff800 gives 0x1ff000, because
    // the page holding the limit would reach beyond it. The outer test keeps limit + 1 from
    // wrapping to zero when the limit is the highest 64-bit value.
    u64 top = end;
    if (limit < 0xffffffffffffffffull && top > ((limit + 1) & ~(page_bytes - 1)))
      top = (limit + 1) & ~(page_bytes - 1);
    // After the cut the region may be too small, or lie wholly above the limit, even though its
    // full page count was enough.
    if (top < r.start + bytes) continue;
    u64 start = top - bytes;
    if (!found || start > best) best = start, found = true;
  }
  if (!found) return EFI_NOT_FOUND;
  f.take_pages(memory_type, best, pages);
  *memory = best;
  return EFI_SUCCESS;
}

// Calls intercept() directly rather than through ENTER because a refused release has to be
// remembered in refused_releases_: the caller did try to free the memory, although it stays
// allocated. The range is checked completely before anything changes, so a bad request leaves the
// map as it was.
EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  FakeFirmware &f = fw();
  EFI_STATUS refused;
  if (f.intercept("FreePages", refused)) {
    f.refused_releases_.push_back(memory);
    return refused;
  }
  u64 bytes = u64(pages) * page_bytes;
  if (pages == 0 || (memory & (page_bytes - 1))) {
    f.violation("FreePages of an invalid range");
    return EFI_INVALID_PARAMETER;
  }
  // Every page must belong to an allocation.
  u64 at = memory, end = memory + bytes;
  // Walks from one covering allocation to the next, so a single call may free several adjacent
  // allocations or just a part of one. A gap anywhere in the range fails the whole call.
  while (at < end) {
    auto it = std::find_if(f.regions_.begin(), f.regions_.end(), [&](const FakeFirmware::Region &r) {
      return r.allocated && at >= r.start && at < r.start + r.pages * page_bytes;
    });
    if (it == f.regions_.end()) {
      // released_pages_ is never trimmed when pages are handed out again. That does no harm here,
      // as it is consulted only for an address that no current allocation covers, and it only
      // selects the wording of the violation.
      const bool freed_before = std::any_of(f.released_pages_.begin(), f.released_pages_.end(),
                                            [&](const auto &r) { return at >= r.first && at < r.second; });
      f.violation(freed_before ? "FreePages of pages already freed" : "FreePages of pages not allocated");
      return EFI_NOT_FOUND;
    }
    at = it->start + it->pages * page_bytes;
  }
  // Split the covering allocations at the range's ends, then release the inside.
  for (size_t i = 0; i < f.regions_.size(); ++i) {
    // Taken by value, because the erase and insert below invalidate references into regions_. As
    // an example, freeing 2 pages at 0x101000 from a 4-page allocation at 0x100000 leaves 1
    // allocated page at 0x100000, 2 free pages at 0x101000 and 1 allocated page at 0x103000.
    auto r = f.regions_[i];
    u64 r_end = r.start + r.pages * page_bytes;
    if (!r.allocated || r_end <= memory || r.start >= end) continue;
    std::vector<FakeFirmware::Region> parts;
    if (r.start < memory) parts.push_back({r.type, r.start, (memory - r.start) / page_bytes, r.attribute, true});
    u64 in_start = std::max(r.start, memory), in_end = std::min(r_end, end);
    parts.push_back({EfiConventionalMemory, in_start, (in_end - in_start) / page_bytes, r.attribute, false});
    if (r_end > end) parts.push_back({r.type, end, (r_end - end) / page_bytes, r.attribute, true});
    f.regions_.erase(f.regions_.begin() + i);
    f.regions_.insert(f.regions_.begin() + i, parts.begin(), parts.end());
    // Steps over the pieces just inserted; the loop's own increment then moves on to the next
    // original region.
    i += parts.size() - 1;
  }
  // Merge free neighbours.
  for (size_t i = 0; i + 1 < f.regions_.size();) {
    // Only neighbours in vector order are compared, so free regions that touch in address but are
    // not next to each other in regions_ stay separate. The index stays put after a merge, which
    // lets a run of three or more free regions collapse into one. Without merging, a later request
    // larger than any single fragment would fail, since take_pages() needs one region that holds
    // it all.
    auto &a = f.regions_[i];
    auto &b = f.regions_[i + 1];
    if (!a.allocated && !b.allocated && a.type == EfiConventionalMemory &&
        b.type == EfiConventionalMemory && a.attribute == b.attribute &&
        a.start + a.pages * page_bytes == b.start) {
      a.pages += b.pages;
      f.regions_.erase(f.regions_.begin() + i + 1);
    } else {
      ++i;
    }
  }
  f.released_pages_.push_back({memory, end});
  // Freed pages are poisoned again, so in the address sanitizer build a use after the release is
  // reported at the access itself.
  f.poison(memory, bytes, true);
  f.map_changed();
  return EFI_SUCCESS;
}

// Follows the usual two-step protocol: a call with too small a buffer learns the needed size, and
// the descriptor size and version are filled in even then. The map key is handed out only together
// with a complete map.
EFI_STATUS EFIAPI fake_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                      UINTN *descriptor_size, UINT32 *descriptor_version) {
  ENTER("GetMemoryMap");
  FakeFirmware &f = fw();
  if (!map_size) return EFI_INVALID_PARAMETER;
  UINTN needed = UINTN(f.regions_.size()) * f.descriptor_size_;
  if (descriptor_size) *descriptor_size = f.descriptor_size_;
  if (descriptor_version) *descriptor_version = f.descriptor_version_;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<u8 *>(map);
  for (const auto &d : f.memory_map()) {
    // Entries are spaced by descriptor_size_, which may be larger than the structure but must not
    // be smaller, as the whole structure is copied into each slot. The padding is zeroed. Callers
    // therefore have to step by the reported size and not by sizeof.
    std::memset(out, 0, f.descriptor_size_);
    std::memcpy(out, &d, sizeof d);
    out += f.descriptor_size_;
  }
  *map_size = needed;
  if (map_key) *map_key = f.map_key_;
  return EFI_SUCCESS;
}

// Hands out a host heap block and records it in pools_ with its type, its requested size and a
// rising serial number. The block is filled with 0xa5, so code that wrongly expects zeroed memory
// shows up in tests.
EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  ENTER("AllocatePool");
  FakeFirmware &f = fw();
  if (!buffer || !valid_memory_type(type) || type == EfiConventionalMemory ||
      type == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  if (size > 0x7ff00000u) return EFI_OUT_OF_RESOURCES;
  // aligned_alloc wants a size that is a multiple of the alignment: 13 bytes become 16, and a
  // request for zero bytes still gets a block of 8 with its own address. The size cap above keeps
  // the rounding from overflowing.
  size_t rounded = size ? (size_t(size) + 7) & ~size_t(7) : 8;
  void *p = std::aligned_alloc(8, rounded);
  if (!p) return EFI_OUT_OF_RESOURCES;
  std::memset(p, 0xa5, size);
  f.pools_[p] = {type, size, ++f.pool_serial_};
  f.map_changed();
  *buffer = p;
  return EFI_SUCCESS;
}

// As with FreePages, an injected refusal is noted in refused_releases_ while the block stays in
// pools_. A successful release moves the block to released_pools_, and the host memory is returned
// only by the destructor.
EFI_STATUS EFIAPI fake_free_pool(VOID *buffer) {
  FakeFirmware &f = fw();
  EFI_STATUS refused;
  if (f.intercept("FreePool", refused)) {
    f.refused_releases_.push_back(u64(uintptr_t(buffer)));
    return refused;
  }
  auto it = f.pools_.find(buffer);
  if (it == f.pools_.end()) {
    f.violation(f.released_pools_.count(buffer) ? "FreePool of a block already freed"
                                                : "FreePool of a block not allocated");
    return EFI_INVALID_PARAMETER;
  }
  // Kept until the fake goes (poisoned in the sanitizer build), so no later block gets the
  // same address and a second release of this one is told apart from a release of that one.
  f.poison_host(buffer, it->second.bytes, true);
  f.released_pools_[buffer] = it->second.bytes;
  f.pools_.erase(it);
  f.map_changed();
  return EFI_SUCCESS;
}

// ---- events ------------------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *event) {
  ENTER("CreateEvent");
  if (!event) return EFI_INVALID_PARAMETER;
  // Each event is a separate heap object whose address serves as the EFI_EVENT, so handles stay
  // valid while the vector grows.
  fw().events_.push_back(std::make_unique<FakeFirmware::Event>(FakeFirmware::Event{type, false}));
  *event = fw().events_.back().get();
  return EFI_SUCCESS;
}

// Compares addresses and never dereferences the caller's handle, so a closed or made-up event
// gives null and not a bad access.
FakeFirmware::Event *find_event(EFI_EVENT event) {
  for (auto &e : fw().events_)
    if (e.get() == event) return e.get();
  return nullptr;
}

EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64) {
  ENTER("SetTimer");
  auto *e = find_event(event);
  if (!e || !(e->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  // The delay is ignored: a timer that is set counts as expired at once. It stays armed through
  // waits and checks until it is cancelled or its event is closed, so no test has to wait for real
  // time.
  e->armed = type != TimerCancel;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  ENTER("WaitForEvent");
  FakeFirmware &f = fw();
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  // Keys first, then armed timers: time passes only when nothing else is pending.
  for (UINTN i = 0; i < count; ++i)
    if (events[i] == f.con_in.WaitForKey && !f.keys_.empty()) {
      *index = i;
      return EFI_SUCCESS;
    }
  for (UINTN i = 0; i < count; ++i) {
    auto *e = find_event(events[i]);
    if (e && e != f.con_in.WaitForKey && e->armed) {
      *index = i;
      return EFI_SUCCESS;
    }
  }
  // Nothing could ever end this wait in a single-threaded test, so it is reported and returns an
  // error where real firmware would hang.
  f.violation("WaitForEvent would wait forever");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_signal_event(EFI_EVENT) {
  ENTER("SignalEvent");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_close_event(EFI_EVENT event) {
  ENTER("CloseEvent");
  auto &events = fw().events_;
  auto it = std::find_if(events.begin(), events.end(), [&](auto &e) { return e.get() == event; });
  // The keyboard event lives in events_ like the others, but con_in points to it for the lifetime
  // of the fake, so closing it is refused.
  if (it == events.end() || event == fw().con_in.WaitForKey) return EFI_INVALID_PARAMETER;
  events.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_check_event(EFI_EVENT event) {
  ENTER("CheckEvent");
  if (event == fw().con_in.WaitForKey) return fw().keys_.empty() ? EFI_NOT_READY : EFI_SUCCESS;
  auto *e = find_event(event);
  return e && e->armed ? EFI_SUCCESS : EFI_NOT_READY;
}

// ---- protocols ---------------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                  EFI_INTERFACE_TYPE type, VOID *interface) {
  ENTER("InstallProtocolInterface");
  FakeFirmware &f = fw();
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // An existing handle must be known and must not already carry the protocol. A null handle skips
  // these checks, and add_protocol() creates a new one whose address is passed back to the caller.
  if (*handle) {
    auto *h = f.find_handle(*handle);
    if (!h) return EFI_INVALID_PARAMETER;
    for (auto &p : h->protocols)
      if (guid_equal(p.first, *protocol)) return EFI_INVALID_PARAMETER;
  }
  *handle = f.add_protocol(*protocol, interface, *handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                    VOID *old_interface, VOID *new_interface) {
  ENTER("ReinstallProtocolInterface");
  auto *h = fw().find_handle(handle);
  if (!h || !protocol) return EFI_INVALID_PARAMETER;
  for (auto &p : h->protocols)
    if (guid_equal(p.first, *protocol) && p.second == old_interface) {
      p.second = new_interface;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                    VOID *interface) {
  ENTER("UninstallProtocolInterface");
  auto *h = fw().find_handle(handle);
  if (!h || !protocol) return EFI_INVALID_PARAMETER;
  // Both the GUID and the interface pointer have to match. Removing the last protocol leaves the
  // handle itself in handles_, so it is still found by an AllHandles search.
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
    if (guid_equal(it->first, *protocol) && it->second == interface) {
      h->protocols.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Shared by HandleProtocol, OpenProtocol and CloseProtocol. The output is cleared before any
// check, so a caller that ignores the status finds null and not a stale pointer. A null output
// pointer turns the lookup into a pure presence test.
EFI_STATUS lookup_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  FakeFirmware &f = fw();
  if (interface) *interface = nullptr;
  if (!protocol) return EFI_INVALID_PARAMETER;
  auto *h = f.find_handle(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  for (auto &p : h->protocols)
    if (guid_equal(p.first, *protocol)) {
      if (interface) *interface = p.second;
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  ENTER("HandleProtocol");
  if (!interface) return EFI_INVALID_PARAMETER;
  return lookup_protocol(handle, protocol, interface);
}

EFI_STATUS EFIAPI fake_open_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                                     EFI_HANDLE, EFI_HANDLE, UINT32 attributes) {
  ENTER("OpenProtocol");
  if (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  return lookup_protocol(handle, protocol, interface);
}

// Openers are not tracked, so this only checks that the handle carries the protocol. An unknown
// handle and a missing protocol both come back as EFI_NOT_FOUND.
EFI_STATUS EFIAPI fake_close_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE, EFI_HANDLE) {
  ENTER("CloseProtocol");
  return lookup_protocol(handle, protocol, nullptr) == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Returns handles in the order they were created. The protocol pointer is read only for searches
// other than AllHandles, so callers must rule out a null one in that case. The inner break keeps a
// handle from being listed twice.
std::vector<EFI_HANDLE> matching_handles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol) {
  std::vector<EFI_HANDLE> out;
  for (auto &h : fw().handles_) {
    if (type == AllHandles) {
      out.push_back(h.get());
      continue;
    }
    for (auto &p : h->protocols)
      if (guid_equal(p.first, *protocol)) {
        out.push_back(h.get());
        break;
      }
  }
  return out;
}

EFI_STATUS EFIAPI fake_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                     VOID *, UINTN *size, EFI_HANDLE *buffer) {
  ENTER("LocateHandle");
  if (!size || (type == ByProtocol && !protocol) || type == ByRegisterNotify || type > ByProtocol)
    return EFI_INVALID_PARAMETER;
  auto found = matching_handles(type, protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = UINTN(found.size() * sizeof(EFI_HANDLE));
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                            VOID *, UINTN *count, EFI_HANDLE **buffer) {
  ENTER("LocateHandleBuffer");
  if (!count || !buffer || (type == ByProtocol && !protocol) || type == ByRegisterNotify ||
      type > ByProtocol)
    return EFI_INVALID_PARAMETER;
  auto found = matching_handles(type, protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  FakeFirmware &f = fw();
  size_t bytes = found.size() * sizeof(EFI_HANDLE);
  void *p = std::aligned_alloc(8, (bytes + 7) & ~size_t(7));
  std::memcpy(p, found.data(), bytes);
  // The buffer belongs to the caller, who must release it with FreePool. Entering it in pools_
  // makes that release valid and makes a forgotten one appear among the live allocations.
  f.pools_[p] = {EfiBootServicesData, bytes, ++f.pool_serial_};
  f.map_changed();
  *buffer = static_cast<EFI_HANDLE *>(p);
  *count = UINTN(found.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID *protocol, VOID *, VOID **interface) {
  ENTER("LocateProtocol");
  if (!interface || !protocol) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // When several handles carry the protocol, the one created first wins, so the order of setup in
  // a test decides which interface is found.
  for (auto &h : fw().handles_)
    for (auto &p : h->protocols)
      if (guid_equal(p.first, *protocol)) {
        *interface = p.second;
        return EFI_SUCCESS;
      }
  return EFI_NOT_FOUND;
}

// Bytes of a device path up to (not including) its end node; SIZE_MAX when malformed.
size_t path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t total = 0;
  auto *p = reinterpret_cast<const u8 *>(path);
  for (int nodes = 0; nodes < 4096; ++nodes) {
    // A node starts with type, subtype and a 16-bit little-endian length that includes this 4-byte
    // header. A length below 4 is therefore malformed and could stop the walk from advancing.
    // Nodes of 12 and 8 bytes followed by the end node give 20. The bytes are read singly, so the
    // path needs no alignment.
    size_t len = p[total + 2] | (p[total + 3] << 8);
    if (p[total] == END_DEVICE_PATH_TYPE && p[total + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return total;
    if (len < 4) return SIZE_MAX;
    total += len;
  }
  return SIZE_MAX;
}

// Finds the handle that carries the protocol and whose own device path is the longest prefix of
// the given one. On success the caller's pointer is moved past the matched part. For a path with
// nodes of 12 and 8 bytes, a handle matching only the first node leaves the pointer at the 8-byte
// node, and a full match leaves it at the end node.
EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                          EFI_HANDLE *device) {
  ENTER("LocateDevicePath");
  if (!protocol || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  size_t wanted = path_bytes(*path);
  if (wanted == SIZE_MAX) return EFI_INVALID_PARAMETER;
  EFI_HANDLE best = nullptr;
  size_t best_len = 0;
  for (auto &h : fw().handles_) {
    bool carries = false;
    void *dp = nullptr;
    for (auto &p : h->protocols) {
      if (guid_equal(p.first, *protocol)) carries = true;
      if (guid_equal(p.first, EFI_DEVICE_PATH_PROTOCOL_GUID)) dp = p.second;
    }
    if (!carries || !dp) continue;
    size_t len = path_bytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
    // Skipping longer paths also bounds the memcmp below, which may read only as many bytes as
    // both paths have before their end nodes.
    if (len == SIZE_MAX || len > wanted) continue;
    if (std::memcmp(dp, *path, len) != 0) continue;
    // The match must end on a node boundary of the searched path.
    size_t at = 0;
    auto *q = reinterpret_cast<const u8 *>(*path);
    while (at < len) at += q[at + 2] | (q[at + 3] << 8);
    if (at != len) continue;
    if (!best || len > best_len) best = h.get(), best_len = len;
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<u8 *>(*path) + best_len);
  return EFI_SUCCESS;
}

// A null table withdraws the entry, an existing GUID gets its pointer replaced, and a new GUID is
// appended. withdrawn_tables_ remembers withdrawn GUIDs so that a second withdrawal is reported
// differently from one that never had a table; installing the GUID again clears that memory.
EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID *guid, VOID *table) {
  ENTER("InstallConfigurationTable");
  FakeFirmware &f = fw();
  if (!guid) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(f.tables_.begin(), f.tables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &t) { return guid_equal(t.VendorGuid, *guid); });
  const std::string key = guid_key(*guid);
  if (!table) {
    if (it == f.tables_.end()) {
      f.violation(f.withdrawn_tables_.count(key) ? "InstallConfigurationTable withdrawing a table already withdrawn"
                                                 : "InstallConfigurationTable withdrawing a table not installed");
      return EFI_NOT_FOUND;
    }
    f.tables_.erase(it);
    f.withdrawn_tables_.insert(key);
  } else if (it != f.tables_.end()) {
    it->VendorTable = table;
  } else {
    f.tables_.push_back({*guid, table});
    f.withdrawn_tables_.erase(key);
  }
  // Must follow each change to tables_: the vector may have moved its storage, and the system
  // table holds a raw pointer and a count.
  f.sync_tables();
  f.map_changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE image, UINTN map_key) {
  ENTER("ExitBootServices");
  FakeFirmware &f = fw();
  if (image != f.image_handle()) return EFI_INVALID_PARAMETER;
  // While refusals remain, the call fails even with a current key, after changing the memory map.
  // This drives the caller through its retry path, where it has to fetch the map again.
  if (f.exit_refusals_) {
    --f.exit_refusals_;
    // The firmware's own allocation between the stub's map and its exit.
    for (auto it = f.regions_.rbegin(); it != f.regions_.rend(); ++it)
      if (it->type == EfiConventionalMemory && !it->allocated && f.backed(it->start, it->pages * page_bytes)) {
        // Takes the last page of the last free region in the list. For 16 free pages at 0x1000000
        // that is 0x100f000.
        u64 page = it->start + (it->pages - 1) * page_bytes;
        f.take_pages(EfiBootServicesData, page, 1);
        // take_pages() marks the page as allocated, which would make it count as memory the caller
        // leaked. Clearing the flag keeps it out of the live allocations, while its type still
        // keeps it from being handed out. The loop over regions_ has to end right after this,
        // because take_pages() invalidated its iterator.
        for (auto &r : f.regions_)
          if (r.start == page) r.allocated = false;
        break;
      }
    f.map_changed();
    return EFI_INVALID_PARAMETER;
  }
  if (map_key != f.map_key_) return EFI_INVALID_PARAMETER;
  f.exited_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_stall(UINTN microseconds) {
  ENTER("Stall");
  // Only adds up the requested time and never sleeps, so tests can check delays without taking
  // any.
  fw().stalled_us_ += microseconds;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *) {
  ENTER("SetWatchdogTimer");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  ENTER("DisconnectController");
  if (!fw().find_handle(controller)) return EFI_INVALID_PARAMETER;
  fw().disconnects_.push_back({controller, driver, child});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_calculate_crc32(VOID *data, UINTN size, UINT32 *crc) {
  ENTER("CalculateCrc32");
  if (!data || !crc || !size) return EFI_INVALID_PARAMETER;
  u32 c = 0xffffffffu;
  for (UINTN i = 0; i < size; ++i) {
    c ^= static_cast<u8 *>(data)[i];
    // Bitwise CRC-32 with the reflected polynomial. The negation turns the lowest bit into a mask
    // of all zeros or all ones, so the polynomial is applied only when a one is shifted out. The
    // nine ASCII digits 123456789 give 0xcbf43926. The result is stored after the loop, so it may
    // point into the data being summed.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & -(c & 1));
  }
  *crc = ~c;
  return EFI_SUCCESS;
}

// Services the stub has no business calling: logged and recorded.
#define UNEXPECTED(fn, name, ...)                        \
  EFI_STATUS EFIAPI fn(__VA_ARGS__) {                    \
    ENTER(name);                                         \
    fw().violation(std::string("unexpected ") + name);   \
    return EFI_UNSUPPORTED;                              \
  }
// In each of these functions ENTER runs first, so the call is counted and logged, and an injected
// failure returns before the violation is recorded.
UNEXPECTED(fake_register_protocol_notify, "RegisterProtocolNotify", const EFI_GUID *, EFI_EVENT, VOID **)
UNEXPECTED(fake_load_image, "LoadImage", BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *)
UNEXPECTED(fake_start_image, "StartImage", EFI_HANDLE, UINTN *, CHAR16 **)
UNEXPECTED(fake_exit, "Exit", EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *)
UNEXPECTED(fake_unload_image, "UnloadImage", EFI_HANDLE)
UNEXPECTED(fake_get_next_monotonic_count, "GetNextMonotonicCount", UINT64 *)
UNEXPECTED(fake_connect_controller, "ConnectController", EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN)
UNEXPECTED(fake_open_protocol_information, "OpenProtocolInformation", EFI_HANDLE, const EFI_GUID *,
           EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *)
UNEXPECTED(fake_protocols_per_handle, "ProtocolsPerHandle", EFI_HANDLE, EFI_GUID ***, UINTN *)
UNEXPECTED(fake_create_event_ex, "CreateEventEx", UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *,
           const EFI_GUID *, EFI_EVENT *)
UNEXPECTED(fake_get_time, "GetTime", EFI_TIME *, EFI_TIME_CAPABILITIES *)

EFI_STATUS EFIAPI fake_install_multiple(EFI_HANDLE *, ...) {
  ENTER("InstallMultipleProtocolInterfaces");
  fw().violation("unexpected InstallMultipleProtocolInterfaces");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI fake_uninstall_multiple(EFI_HANDLE, ...) {
  ENTER("UninstallMultipleProtocolInterfaces");
  fw().violation("unexpected UninstallMultipleProtocolInterfaces");
  return EFI_UNSUPPORTED;
}

// The TPL services return no status, so an injected failure has no effect here beyond the call
// being counted and logged. The previous level is reported as TPL_APPLICATION whatever was raised
// before.
EFI_TPL EFIAPI fake_raise_tpl(EFI_TPL) {
  EFI_STATUS ignored;
  fw().intercept("RaiseTPL", ignored);
  return TPL_APPLICATION;
}
VOID EFIAPI fake_restore_tpl(EFI_TPL) {
  EFI_STATUS ignored;
  fw().intercept("RestoreTPL", ignored);
}
VOID EFIAPI fake_copy_mem(VOID *dst, VOID *src, UINTN n) {
  EFI_STATUS ignored;
  // There is no status to return, so an injected failure shows as a copy that does not happen.
  // memmove is used because source and destination may overlap.
  if (!fw().intercept("CopyMem", ignored)) std::memmove(dst, src, n);
}
VOID EFIAPI fake_set_mem(VOID *dst, UINTN n, UINT8 v) {
  EFI_STATUS ignored;
  if (!fw().intercept("SetMem", ignored)) std::memset(dst, v, n);
}

// ---- runtime services --------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                               EFI_MEMORY_DESCRIPTOR *map) {
  ENTER_RUNTIME("SetVirtualAddressMap");
  FakeFirmware &f = fw();
  if (!f.exited_) {
    f.violation("SetVirtualAddressMap before ExitBootServices");
    return EFI_UNSUPPORTED;
  }
  // Keeps a byte copy of the descriptors, so a test can examine them after the caller's buffer has
  // gone or been changed. The bytes are not interpreted; the descriptor size is stored with them
  // for the reader to step by.
  FakeFirmware::VirtualMapCall call{map_size, descriptor_size, version, {}};
  if (map && map_size) {
    auto *b = reinterpret_cast<const u8 *>(map);
    call.descriptors.assign(b, b + map_size);
  }
  f.virtual_map_calls_.push_back(std::move(call));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                    UINTN *size, VOID *data) {
  ENTER_RUNTIME("GetVariable");
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  auto *v = fw().variable(units_of(name), *vendor);
  if (!v) return EFI_NOT_FOUND;
  // Looked up a second time for the attributes, which variable() does not return. The iterator is
  // valid because the same key was found just above.
  auto it = fw().variables_.find({units_of(name), guid_key(*vendor)});
  if (*size < v->size()) {
    *size = UINTN(v->size());
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty variable may be read without a buffer, while a value with content needs one.
  if (!data && !v->empty()) return EFI_INVALID_PARAMETER;
  if (!v->empty()) std::memcpy(data, v->data(), v->size());
  *size = UINTN(v->size());
  if (attributes) *attributes = it->second.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                    UINTN size, VOID *data) {
  ENTER_RUNTIME("SetVariable");
  if (!name || !*name || !vendor || (size && !data)) return EFI_INVALID_PARAMETER;
  auto key = std::make_pair(units_of(name), guid_key(*vendor));
  // A variable is rewritten, or deleted, only with its own attributes or none.
  auto existing = fw().variables_.find(key);
  if (existing != fw().variables_.end() && attributes != 0 && attributes != existing->second.attributes)
    return EFI_INVALID_PARAMETER;
  // Either a zero size or zero attributes deletes. If a variable is stored with attributes 7, a
  // write with 3 is refused above, a write with 7 replaces the data, and a write with 0 removes it
  // whatever data comes along. Deleting a variable that does not exist gives EFI_NOT_FOUND.
  if (size == 0 || attributes == 0) {
    if (!fw().variables_.erase(key)) return EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
  auto *b = static_cast<const u8 *>(data);
  fw().variables_[key] = {attributes, std::vector<u8>(b, b + size)};
  return EFI_SUCCESS;
}

// ---- console -----------------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  ENTER("OutputString");
  if (!text) return EFI_INVALID_PARAMETER;
  // Keeps one entry per call, so tests can see how the output was split; console_units() joins the
  // pieces.
  fw().console_calls_.push_back(units_of(text));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_text_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  ENTER("Reset");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  ENTER("TestString");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  ENTER("QueryMode");
  // Mode 0 is the only one, in line with the mode count of 1 that the constructor puts into
  // con_out_mode.
  if (mode != 0) return EFI_UNSUPPORTED;
  if (columns) *columns = 80;
  if (rows) *rows = 25;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_text_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  ENTER("SetMode");
  return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI fake_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  ENTER("SetAttribute");
  fw().con_out_mode.Attribute = INT32(attribute);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  ENTER("ClearScreen");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) {
  ENTER("SetCursorPosition");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  ENTER("EnableCursor");
  fw().con_out_mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_input_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  ENTER("Reset");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI fake_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  ENTER("ReadKeyStroke");
  if (!key) return EFI_INVALID_PARAMETER;
  if (fw().keys_.empty()) return EFI_NOT_READY;
  *key = fw().keys_.front();
  fw().keys_.pop_front();
  return EFI_SUCCESS;
}

}  // namespace

// ---- FakeFirmware ------------------------------------------------------------------------------

bool guid_equal(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::u16string units_of(const CHAR16 *text) {
  std::u16string s;
  if (text)
    for (; *text; ++text) s.push_back(*text);
  return s;
}

// Converts for readable test output and never fails: a surrogate without its partner becomes
// U+FFFD.
std::string utf16_to_utf8(const std::u16string &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    u32 c = units[i];
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
      // Joins a surrogate pair, and the increment skips its second half. 0xd83d 0xde00 gives
      // 0x10000 + 0xf400 + 0x200 = 0x1f600, which is written below as the bytes f0 9f 98 80.
      c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(char(0xe0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

FakeFirmware *FakeFirmware::current() { return current_fake; }

// Builds a ready machine: one free region over the whole backing memory, filled service tables, a
// console, and an image handle with the loaded image protocol. A second live instance aborts,
// because the services could not tell which object a call is meant for.
FakeFirmware::FakeFirmware(size_t backed_bytes) {
  if (current_fake) {
    std::fputs("FakeFirmware: another fake firmware is still alive (one at a time)\n", stderr);
    std::abort();
  }
  current_fake = this;

  backed_bytes_ = (backed_bytes + page_bytes - 1) & ~size_t(page_bytes - 1);
  // Maps 16 MiB more than needed, so that an aligned start with the full size behind it exists
  // wherever the mapping lands. A mapping at 0x12345000 gives a base of 0x13000000. MAP_NORESERVE
  // avoids reserving swap for pages that are never touched.
  mapping_bytes_ = backed_bytes_ + backing_alignment;
  mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) std::abort();
  uintptr_t base = (reinterpret_cast<uintptr_t>(mapping_) + backing_alignment - 1) & ~uintptr_t(backing_alignment - 1);
  backed_base_ = u32(base);
  regions_.push_back({EfiConventionalMemory, backed_base_, backed_bytes_ / page_bytes, EFI_MEMORY_WB, false});
  // All free memory starts out poisoned, and take_pages() opens only what it hands out, so the
  // address sanitizer reports accesses to pages that were never allocated.
  poison(backed_base_, backed_bytes_, true);

  auto &bs = boot_services;
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 70, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = fake_raise_tpl;
  bs.RestoreTPL = fake_restore_tpl;
  bs.AllocatePages = fake_allocate_pages;
  bs.FreePages = fake_free_pages;
  bs.GetMemoryMap = fake_get_memory_map;
  bs.AllocatePool = fake_allocate_pool;
  bs.FreePool = fake_free_pool;
  bs.CreateEvent = fake_create_event;
  bs.SetTimer = fake_set_timer;
  bs.WaitForEvent = fake_wait_for_event;
  bs.SignalEvent = fake_signal_event;
  bs.CloseEvent = fake_close_event;
  bs.CheckEvent = fake_check_event;
  bs.InstallProtocolInterface = fake_install_protocol_interface;
  bs.ReinstallProtocolInterface = fake_reinstall_protocol_interface;
  bs.UninstallProtocolInterface = fake_uninstall_protocol_interface;
  bs.HandleProtocol = fake_handle_protocol;
  bs.RegisterProtocolNotify = fake_register_protocol_notify;
  bs.LocateHandle = fake_locate_handle;
  bs.LocateDevicePath = fake_locate_device_path;
  bs.InstallConfigurationTable = fake_install_configuration_table;
  bs.LoadImage = fake_load_image;
  bs.StartImage = fake_start_image;
  bs.Exit = fake_exit;
  bs.UnloadImage = fake_unload_image;
  bs.ExitBootServices = fake_exit_boot_services;
  bs.GetNextMonotonicCount = fake_get_next_monotonic_count;
  bs.Stall = fake_stall;
  bs.SetWatchdogTimer = fake_set_watchdog_timer;
  bs.ConnectController = fake_connect_controller;
  bs.DisconnectController = fake_disconnect_controller;
  bs.OpenProtocol = fake_open_protocol;
  bs.CloseProtocol = fake_close_protocol;
  bs.OpenProtocolInformation = fake_open_protocol_information;
  bs.ProtocolsPerHandle = fake_protocols_per_handle;
  bs.LocateHandleBuffer = fake_locate_handle_buffer;
  bs.LocateProtocol = fake_locate_protocol;
  bs.InstallMultipleProtocolInterfaces = fake_install_multiple;
  bs.UninstallMultipleProtocolInterfaces = fake_uninstall_multiple;
  bs.CalculateCrc32 = fake_calculate_crc32;
  bs.CopyMem = fake_copy_mem;
  bs.SetMem = fake_set_mem;
  bs.CreateEventEx = fake_create_event_ex;

  auto &rt = runtime_services;
  rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt.GetTime = fake_get_time;
  rt.SetVirtualAddressMap = fake_set_virtual_address_map;
  rt.GetVariable = fake_get_variable;
  rt.SetVariable = fake_set_variable;

  con_out_mode = {1, 0, 0x07, 0, 0, 1};
  con_out.Reset = fake_text_reset;
  con_out.OutputString = fake_output_string;
  con_out.TestString = fake_test_string;
  con_out.QueryMode = fake_query_mode;
  con_out.SetMode = fake_text_set_mode;
  con_out.SetAttribute = fake_set_attribute;
  con_out.ClearScreen = fake_clear_screen;
  con_out.SetCursorPosition = fake_set_cursor_position;
  con_out.EnableCursor = fake_enable_cursor;
  con_out.Mode = &con_out_mode;

  // The keyboard event is a plain entry in events_ that is never armed; WaitForEvent and
  // CheckEvent recognise it by address and look at keys_ instead.
  events_.push_back(std::make_unique<Event>(Event{EVT_NOTIFY_WAIT, false}));
  con_in.Reset = fake_input_reset;
  con_in.ReadKeyStroke = fake_read_key_stroke;
  con_in.WaitForKey = events_.back().get();

  auto &st = system_table;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  static char16_t vendor[] = u"Zalix fake firmware";
  st.FirmwareVendor = vendor;
  st.FirmwareRevision = 0x10000;
  st.ConsoleInHandle = new_handle();
  st.ConIn = &con_in;
  st.ConsoleOutHandle = new_handle();
  st.ConOut = &con_out;
  st.StandardErrorHandle = st.ConsoleOutHandle;
  st.StdErr = &con_out;
  st.RuntimeServices = &runtime_services;
  st.BootServices = &boot_services;
  sync_tables();

  image_handle_ = new_handle();
  loaded_image.Revision = 0x1000;
  loaded_image.SystemTable = &system_table;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;
  add_protocol(fake_guid::EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image, image_handle_);

  // The global pointer is saved and not just overwritten, so the destructor can put back what was
  // there before.
  previous_table_ = firmware_system_table;
  firmware_system_table = &system_table;
}

// Frees all host memory, including blocks the caller never released, without reporting them; a
// test has to ask for live allocations before this point. Poison is lifted before memory goes
// back, since the host may reuse those addresses and would then hit false sanitizer reports.
FakeFirmware::~FakeFirmware() {
  firmware_system_table = previous_table_;
  for (auto &p : pools_) std::free(p.first);
  for (auto &p : released_pools_) {
    poison_host(p.first, p.second, false);
    std::free(p.first);
  }
  poison(backed_base_, backed_bytes_, false);
  munmap(mapping_, mapping_bytes_);
  current_fake = nullptr;
}

bool FakeFirmware::backed(u64 start, u64 bytes) const {
  // Written with subtractions so that no sum can overflow for large inputs; the middle test must
  // come before the last to keep its difference from wrapping. With 0x4000 backed bytes, a
  // 0x1000-byte range fits at offset 0x3000 but not at 0x3001.
  return start >= backed_base_ && bytes <= backed_bytes_ && start - backed_base_ <= backed_bytes_ - bytes;
}

void FakeFirmware::poison(u64 start, u64 bytes, bool poisoned) const {
#if defined(__SANITIZE_ADDRESS__)
  // Regions outside the backing memory exist only as map entries, with no host memory behind them
  // to mark, so they are skipped.
  if (!backed(start, bytes)) return;
  if (poisoned)
    __asan_poison_memory_region(host(start), size_t(bytes));
  else
    __asan_unpoison_memory_region(host(start), size_t(bytes));
#else
  (void)start, (void)bytes, (void)poisoned;
#endif
}

void FakeFirmware::poison_host(void *block, size_t bytes, bool poisoned) const {
#if defined(__SANITIZE_ADDRESS__)
  if (poisoned)
    __asan_poison_memory_region(block, bytes);
  else
    __asan_unpoison_memory_region(block, bytes);
#else
  (void)block, (void)bytes, (void)poisoned;
#endif
}

// Starts a custom memory map: all regions go, and add_region() then builds the new layout. With no
// free region left, page allocations fail until a conventional one is added.
void FakeFirmware::clear_memory_map() {
  poison(backed_base_, backed_bytes_, false);
  regions_.clear();
  map_changed();
}

// Free memory must lie inside the backing range because it can be handed out and written to. Other
// types may sit at any address, as they are only described. Regions are appended in the order
// given and not sorted, which lets a test present an unordered map.
bool FakeFirmware::add_region(u32 type, u64 start, u64 pages, u64 attribute) {
  u64 bytes = pages * page_bytes;
  if (pages == 0 || (start & (page_bytes - 1)) || start + bytes < start ||
      (type == EfiConventionalMemory && !backed(start, bytes))) {
    violation("add_region: invalid region");
    return false;
  }
  for (const auto &r : regions_)
    if (start < r.start + r.pages * page_bytes && r.start < start + bytes) {
      violation("add_region: overlapping region");
      return false;
    }
  regions_.push_back({type, start, pages, attribute, false});
  poison(start, bytes, type == EfiConventionalMemory);
  map_changed();
  return true;
}

// Carves [start, start + pages) out of free conventional memory as an allocation of `type`.
bool FakeFirmware::take_pages(u32 type, u64 start, u64 pages) {
  u64 bytes = pages * page_bytes;
  for (size_t i = 0; i < regions_.size(); ++i) {
    Region r = regions_[i];
    u64 end = r.start + r.pages * page_bytes;
    // The request must fit into a single free region; two adjacent free regions are not combined.
    // Taking 2 pages at 0x1004000 from 16 free pages at 0x1000000 leaves 4 free pages, the 2 taken
    // ones and 10 free pages, in that order and with the same attributes.
    if (r.type != EfiConventionalMemory || r.allocated || start < r.start || start + bytes > end) continue;
    if (!backed(start, bytes)) return false;
    std::vector<Region> parts;
    if (start > r.start) parts.push_back({r.type, r.start, (start - r.start) / page_bytes, r.attribute, false});
    parts.push_back({type, start, pages, r.attribute, true});
    if (start + bytes < end) parts.push_back({r.type, start + bytes, (end - start - bytes) / page_bytes, r.attribute, false});
    regions_.erase(regions_.begin() + i);
    regions_.insert(regions_.begin() + i, parts.begin(), parts.end());
    poison(start, bytes, false);
    map_changed();
    return true;
  }
  return false;
}

std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::memory_map() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const auto &r : regions_) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = 0;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    out.push_back(d);
  }
  return out;
}

// Lists pool blocks in the order they were allocated, followed by page allocations in map order.
// Sorting by serial number makes the result independent of the addresses the host heap happened to
// return.
std::vector<FakeFirmware::Allocation> FakeFirmware::live_allocations() const {
  std::vector<std::pair<unsigned, Allocation>> pools;
  for (const auto &p : pools_)
    pools.push_back({p.second.serial, {true, p.second.type, u64(uintptr_t(p.first)), p.second.bytes}});
  std::sort(pools.begin(), pools.end(), [](auto &a, auto &b) { return a.first < b.first; });
  std::vector<Allocation> out;
  for (auto &p : pools) out.push_back(p.second);
  for (const auto &r : regions_)
    if (r.allocated) out.push_back({false, r.type, r.start, r.pages * page_bytes});
  return out;
}

size_t FakeFirmware::live_pool_count() const { return pools_.size(); }

size_t FakeFirmware::live_page_count() const {
  size_t n = 0;
  for (const auto &r : regions_)
    if (r.allocated) n += size_t(r.pages);
  return n;
}

void FakeFirmware::sync_tables() {
  system_table.NumberOfTableEntries = UINTN(tables_.size());
  // An empty list is shown as a null pointer, so the table never carries an address without
  // entries behind it.
  system_table.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Test-side counterpart of InstallConfigurationTable: it is not counted as a service call,
// removing an absent table is silently accepted, and withdrawn_tables_ is left alone.
void FakeFirmware::install_table(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &t) { return guid_equal(t.VendorGuid, guid); });
  if (!table) {
    if (it != tables_.end()) tables_.erase(it);
  } else if (it != tables_.end()) {
    it->VendorTable = table;
  } else {
    tables_.push_back({guid, table});
  }
  sync_tables();
}

void *FakeFirmware::find_table(const EFI_GUID &guid) const {
  for (const auto &t : tables_)
    if (guid_equal(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

EFI_HANDLE FakeFirmware::new_handle() {
  // The handle value is the address of a separate heap object, so it stays the same when the
  // vector reallocates.
  handles_.push_back(std::make_unique<Handle>());
  return handles_.back().get();
}

FakeFirmware::Handle *FakeFirmware::find_handle(EFI_HANDLE handle) const {
  for (const auto &h : handles_)
    if (h.get() == handle) return h.get();
  return nullptr;
}

// A null handle asks for a new one. Unlike the InstallProtocolInterface service, this does not
// look for a duplicate; lookups return the first match, so a second entry with the same GUID would
// stay hidden behind it.
EFI_HANDLE FakeFirmware::add_protocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  if (!handle) handle = new_handle();
  auto *h = find_handle(handle);
  if (!h) {
    violation("add_protocol: unknown handle");
    return nullptr;
  }
  h->protocols.push_back({guid, interface});
  return handle;
}

void FakeFirmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  if (auto *h = find_handle(handle))
    h->protocols.erase(std::remove_if(h->protocols.begin(), h->protocols.end(),
                                      [&](auto &p) { return guid_equal(p.first, guid); }),
                       h->protocols.end());
}

void FakeFirmware::set_console_present(bool present) {
  system_table.ConOut = present ? &con_out : nullptr;
  system_table.StdErr = present ? &con_out : nullptr;
}

std::u16string FakeFirmware::console_units() const {
  std::u16string all;
  for (const auto &c : console_calls_) all += c;
  return all;
}

std::string FakeFirmware::console_text() const { return utf16_to_utf8(console_units()); }

void FakeFirmware::queue_key(UINT16 scan_code, CHAR16 unicode_char) {
  keys_.push_back({scan_code, unicode_char});
}

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &vendor, UINT32 attributes,
                                const std::vector<u8> &data) {
  variables_[{name, guid_key(vendor)}] = {attributes, data};
}

// The pointer refers to the stored data and becomes invalid when the variable is deleted, so a
// test must not hold on to it across such a call.
const std::vector<u8> *FakeFirmware::variable(const std::u16string &name, const EFI_GUID &vendor) const {
  auto it = variables_.find({name, guid_key(vendor)});
  return it == variables_.end() ? nullptr : &it->second.data;
}

size_t FakeFirmware::count(const std::string &name) const {
  auto it = call_counts_.find(name);
  return it == call_counts_.end() ? 0 : it->second;
}

// The count starts at 1 and includes calls already made: after two AllocatePool calls, an nth of 3
// hits the next one.
void FakeFirmware::fail_call(const std::string &name, unsigned nth, EFI_STATUS status) {
  injections_.push_back({name, nth, status});
}

// An empty name marks an injection that is matched against the total number of calls, whichever
// service it falls on.
void FakeFirmware::fail_nth_call(unsigned nth, EFI_STATUS status) { injections_.push_back({"", nth, status}); }

// Returns true when the service must not run, with the status it should return. Counting and
// logging come first, so refused calls are recorded too. Boot services after a successful exit are
// refused before the hook and the injections are considered.
bool FakeFirmware::intercept(const char *name, EFI_STATUS &status, bool boot_time) {
  ++total_calls_;
  unsigned nth = ++call_counts_[name];
  calls_.push_back(name);
  if (boot_time && exited_) {
    violation(std::string(name) + " after ExitBootServices");
    status = EFI_UNSUPPORTED;
    return true;
  }
  // Runs before the injections are searched, so a hook can still add one that hits this very call.
  if (before_call) before_call(name);
  for (const auto &i : injections_)
    if ((i.name.empty() && i.nth == total_calls_) || (i.name == name && i.nth == nth)) {
      status = i.status;
      return true;
    }
  return false;
}

// Runs the scenario once undisturbed to learn its calls, then once for each call with just that
// one failing. A scenario of 12 calls runs 13 times and returns 12. The scenario must make the
// same calls in each run up to the failing one, otherwise the name given to check does not fit.
unsigned sweep_failures(const std::function<void(FakeFirmware &)> &setup,
                        const std::function<EFI_STATUS(FakeFirmware &)> &scenario,
                        const std::function<void(const SweepRun &)> &check, EFI_STATUS status) {
  std::vector<std::string> names;
  {
    // Needs its own scope, as the constructor aborts while another instance is alive. For the same
    // reason neither setup nor scenario may create one.
    FakeFirmware fw;
    if (setup) setup(fw);
    scenario(fw);
    names = fw.calls();
  }
  for (unsigned i = 1; i <= names.size(); ++i) {
    FakeFirmware fw;
    if (setup) setup(fw);
    // Set after setup, while the call numbers include services called during it. If setup made 2
    // such calls, runs 1 and 2 would inject nothing, so setup should use the methods of
    // FakeFirmware that bypass intercept().
    fw.fail_nth_call(i, status);
    EFI_STATUS result = scenario(fw);
    // The firmware is destroyed at the end of each round, so check has to draw its conclusions
    // during the call and keep no pointers into it.
    check(SweepRun{i, names[i - 1], result, fw});
  }
  return unsigned(names.size());
}

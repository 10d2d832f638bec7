// Firmware memory helpers. All sizes are 32-bit: every sum or rounding that could pass 4 GiB is
// checked, so a huge size is refused by the firmware instead of becoming a tiny request.
#include "uefi_stub/memory.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"

namespace {

constexpr u32 snapshot_header_bytes = sizeof(memory_map_snapshot);

// Pages holding `size` bytes, rounded up without passing through 2^32.
u32 pages_for(u32 size) { return size / EFI_PAGE_SIZE + ((size % EFI_PAGE_SIZE) != 0); }

}  // namespace

EFI_STATUS snapshot_memory_map(memory_map_snapshot **snapshot, bool install) {
  EFI_BOOT_SERVICES *bs = boot_services();
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  // A descriptor smaller than the record cannot be walked; a size whose spare room or block
  // passes 4 GiB would wrap to a block too small for the map.
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size > 0xffffffffu - snapshot_header_bytes ||
      descriptor_size > (0xffffffffu - snapshot_header_bytes - size) / map_spare_descriptors)
    return EFI_LOAD_ERROR;
  u32 buffer_size = size + map_spare_descriptors * descriptor_size;

  void *block = nullptr;
  EFI_STATUS status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                       buffer_size + snapshot_header_bytes, &block);
  if (status != EFI_SUCCESS) return status;
  auto *m = static_cast<memory_map_snapshot *>(block);
  if (install) {
    // Installed before the fill, so the map taken next already reflects the installation.
    status = bs->InstallConfigurationTable(&ZALIX_MEMORY_MAP_GUID, m);
    if (status != EFI_SUCCESS) {
      bs->FreePool(m);
      return status;
    }
  }
  m->map_size = buffer_size;
  m->buffer_size = buffer_size;
  status = bs->GetMemoryMap(&m->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(m->descriptors),
                            &m->map_key, &m->descriptor_size, &m->descriptor_version);
  if (status != EFI_SUCCESS) {
    if (install)
      withdraw_config_table(ZALIX_MEMORY_MAP_GUID, m);
    else
      bs->FreePool(m);
    return status;
  }
  *snapshot = m;
  return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_under(u32 size, u32 *address, u32 max_address) {
  u32 top = (max_address + 1) & ~(EFI_PAGE_SIZE - 1);
  // Below one page no page fits; 0 - 1 would otherwise turn into "anywhere below 4 GiB".
  if (top == 0 && max_address != 0xffffffffu) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS limit = u32(top - 1);
  EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &limit);
  if (status == EFI_SUCCESS) *address = u32(limit);
  return status;
}

void give_back_pages(u32 size, u32 address) {
  if (size == 0) return;
  boot_services()->FreePages(EFI_PHYSICAL_ADDRESS(address), pages_for(size));
}

void *lookup_config_table(EFI_GUID guid) {
  EFI_SYSTEM_TABLE *st = firmware_system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, sizeof guid) == 0)
      return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

void withdraw_config_table(const EFI_GUID &guid, void *block) {
  boot_services()->InstallConfigurationTable(&guid, nullptr);
  // Freed while still installed, the block would be a table in freed pool for the kernel (or
  // the next boot option) to read.
  if (lookup_config_table(guid) != block) boot_services()->FreePool(block);
}

#include "tests/uefi/boot_flow_support.h"

#include <csetjmp>
#include <cstring>
#include <libfdt.h>
#include <sstream>
#include <vector>

#include "decompressor/image_header.h"
#include "uefi_stub/cpu_state.h"
#include "uefi_stub/fdt_handoff.h"
#include "uefi_stub/kernel_placement.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/options.h"
#include "uefi_stub/services/display_option.h"
#include "uefi_stub/services/option_files.h"

kernel_entry_record last_kernel_entry;

namespace {

jmp_buf kernel_entry_jump;
std::u16string load_options_text;

void put_word(u8 *image, u32 offset, u32 value) { memcpy(image + offset, &value, 4); }

}  // namespace

// Only valid while run_to_kernel_entry is still on the stack, since the jump returns into its
// frame.
extern "C" void uefi_unpack_entry(u32 kernel_address, u32 tree, u32 tree_size) {
    FakeFirmware *fw = FakeFirmware::current();
    last_kernel_entry = {true, kernel_address, tree, tree_size,
                         fw ? fw->console_calls().size() : 0};
    longjmp(kernel_entry_jump, 1);
}

bool run_to_kernel_entry(const std::function<EFI_STATUS()> &boot, EFI_STATUS *status) {
    // Cleared first, so entered stays false when boot returns without reaching the entry.
    last_kernel_entry = {};
    // setjmp gives 0 when arming and 1 after the longjmp; on that second return *status has not
    // been written.
    if (setjmp(kernel_entry_jump) != 0) return true;
    *status = boot();
    return false;
}

void place_fake_image(FakeFirmware &fw, u64 address, u32 kernel_size, u32 kernel_bss) {
    // The map: free memory, the image as loader code, free memory up to the backing's end.
    const u64 base = fw.backed_base();
    const u64 end = base + fw.backed_bytes();
    const u64 image_end = address + fake_image_bytes;
    fw.clear_memory_map();
    // The sizes are divided down to whole pages, so address must be page aligned for the regions
    // to meet. An image at the very base gets no region before it.
    if (address > base) fw.add_region(EfiConventionalMemory, base, (address - base) / EFI_PAGE_SIZE);
    fw.add_region(EfiLoaderCode, address, fake_image_bytes / EFI_PAGE_SIZE);
    if (end > image_end)
        fw.add_region(EfiConventionalMemory, image_end, (end - image_end) / EFI_PAGE_SIZE);
    u8 *image = static_cast<u8 *>(fw.host(address));
    memset(image, 0, fake_image_bytes);
    constexpr u32 table = 0x1000;
    constexpr u32 size_word = 0x2000;
    put_word(image, 0x24, IMAGE_MAGIC);
    put_word(image, 0x28, 0);
    put_word(image, 0x2c, fake_image_bytes);
    put_word(image, 0x30, IMAGE_BYTE_ORDER_WORD);
    put_word(image, 0x34, IMAGE_TABLE_MAGIC);
    put_word(image, 0x38, table);
    put_word(image, 0x3c, IMAGE_PE_HEADER_OFFSET);
    // 0x4200 in all, more than the 0x3000 bytes reported as loaded, so a reader of the header can
    // be told from a reader of ImageSize.
    put_word(image, IMAGE_PE_HEADER_OFFSET + 0x50, fake_image_bytes + 0x1200);  // SizeOfImage
    // The leading 6 counts the record's words with itself included, and the 0 follows as a
    // seventh. size_word is an offset: the kernel size itself is stored at image + 0x2000.
    const u32 record[] = {6, KLSZ_TAG, size_word, kernel_bss, KERNEL_LOAD_OFFSET,
                          UNPACK_ARENA_SIZE, 0};
    memcpy(image + table, record, sizeof record);
    put_word(image, size_word, kernel_size);
    fw.loaded_image.ImageBase = image;
    fw.loaded_image.ImageSize = fake_image_bytes;
    // The decompressor's memory ends two pages above what the firmware reports as loaded:
    // the entry claims them.
    host_room_end_offset = fake_image_bytes + 0x2000;
}

void set_load_options(FakeFirmware &fw, const std::u16string &options) {
    // Copied before its address is taken, because LoadOptions points into this global. The size is
    // in bytes without the terminator: u"quiet" gives 10.
    load_options_text = options;
    fw.loaded_image.LoadOptions = load_options_text.data();
    fw.loaded_image.LoadOptionsSize = static_cast<UINT32>(load_options_text.size() * 2);
}

void reset_stub_globals() {
    log_threshold = 7;
    console_closed = 0;
    opt_noinitrd = 0;
    skip_virtual_map = 0;
    opt_pci_dma_off = 0;
    opt_spare = 0;
    display_request = {};
    cpu_mode_record_ptr = nullptr;
    path_from_text_proto = nullptr;
    // A processor with the long-descriptor format, in SVC mode with the MMU on.
    host_cpu_registers = {0x600001d3, 0x00c5187d, 0, 0x10201105};
}

std::vector<u8> make_firmware_tree(const char *bootargs, int reservations, u32 extra_bytes) {
    // The 0x4000 bytes are working room for libfdt, which edits the tree in place; packing and the
    // final resize cut the vector to the tree's own total size.
    std::vector<u8> tree(0x4000 + extra_bytes);
    fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size()));
    fdt_setprop_string(tree.data(), 0, "compatible", "fake,board");
    const int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
    if (bootargs) fdt_setprop_string(tree.data(), chosen, "bootargs", bootargs);
    // Reservations of 0x1000 bytes each, 16 MiB apart: 0x1000000, 0x2000000 and so on.
    for (int i = 0; i < reservations; ++i)
        fdt_add_mem_rsv(tree.data(), 0x1000000ull * (i + 1), 0x1000);
    if (extra_bytes) {
        std::vector<u8> filler(extra_bytes, 0x5a);
        fdt_setprop(tree.data(), 0, "filler", filler.data(), static_cast<int>(filler.size()));
    }
    fdt_pack(tree.data());
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

std::vector<std::string> console_lines(const FakeFirmware &fw) {
    std::vector<std::string> lines;
    std::istringstream in(fw.console_text());
    for (std::string line; std::getline(in, line);) {
        // getline removes only the line feed of the console's "\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

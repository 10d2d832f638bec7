// What the tests of the boot flow share: a stand-in for the decompressor's UEFI entry that
// records its arguments and jumps back to the test, a minimal image in the fake's memory
// for the placement to read, load options, and the reset of the stub's globals.
#pragma once

#include <functional>
#include <string>

#include "lib/types.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/uefi.h"

// The arguments of the last uefi_unpack_entry call.
struct kernel_entry_record {
    bool entered;
    u32 kernel_address;
    u32 tree;
    u32 tree_size;
    size_t console_calls;  // console writes seen up to the entry
};
extern kernel_entry_record last_kernel_entry;

// Runs `boot` (the stub's flow); true when it reached uefi_unpack_entry, which does not
// return into the stub; else *status holds what `boot` returned.
bool run_to_kernel_entry(const std::function<EFI_STATUS()> &boot, EFI_STATUS *status);

// Puts a minimal image (header words, "KLSZ" record, size word) at `address` in the fake's
// memory, rebuilds the memory map around it (free memory, the image as EfiLoaderCode, free
// memory) and describes it in the fake's loaded image.
inline constexpr u32 fake_image_bytes = 0x3000;
void place_fake_image(FakeFirmware &fw, u64 address, u32 kernel_size = 0x100000,
                      u32 kernel_bss = 0x1000);

// Sets the loaded image's LoadOptions (kept alive until the next call).
void set_load_options(FakeFirmware &fw, const std::u16string &options);

// Puts every global of the stub back to its value at load.
void reset_stub_globals();

// The device tree of the fake firmware (a copy the fake does not own).
std::vector<u8> make_firmware_tree(const char *bootargs = nullptr, int reservations = 0,
                                   u32 extra_bytes = 0);

// Decoded console text, line by line.
std::vector<std::string> console_lines(const FakeFirmware &fw);

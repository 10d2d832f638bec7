// The graphics mode and the framebuffer description: one graphics-output instance is chosen,
// the "video=efifb:" request is carried out on it, and the mode in force is described for
// the kernel in a configuration table. The timed key wait of the mode listing lives here too.
#pragma once

#include "lib/types.h"
#include "uefi_stub/uefi.h"

#pragma GCC visibility push(hidden)

// Installed under ZALIX_FB_DESCRIPTION_GUID (EfiACPIReclaimMemory pool) and read by the
// kernel byte for byte: little-endian, fields at unaligned offsets, every other byte 0.
struct __attribute__((packed)) fb_description {
    u8 zero_0[15];
    u8 fb_kind;           // fb_kind_efi
    u8 zero_10[2];
    u16 fb_width;         // HorizontalResolution, low 16 bits
    u16 fb_height;        // VerticalResolution, low 16 bits
    u16 fb_depth;         // 32, or for PixelBitMask the sum of the four colour sizes
    u32 fb_base_low;      // FrameBufferBase, low 32 bits
    u32 fb_size;          // fb_line_bytes x fb_height
    u8 zero_20[4];
    u16 fb_line_bytes;    // bytes per scan line
    u8 red_size;
    u8 red_shift;
    u8 green_size;
    u8 green_shift;
    u8 blue_size;
    u8 blue_shift;
    u8 reserved_size;
    u8 reserved_shift;
    u8 zero_2e[4];
    u16 fb_constant_one;  // 1
    u8 zero_34[2];
    u32 fb_flags;         // fb_flag_* bits
    u32 fb_base_high;     // FrameBufferBase, high 32 bits
    u8 zero_3e[2];
};
static_assert(sizeof(fb_description) == 64);
static_assert(offsetof(fb_description, fb_kind) == 0x0f);
static_assert(offsetof(fb_description, fb_width) == 0x12);
static_assert(offsetof(fb_description, fb_height) == 0x14);
static_assert(offsetof(fb_description, fb_depth) == 0x16);
static_assert(offsetof(fb_description, fb_base_low) == 0x18);
static_assert(offsetof(fb_description, fb_size) == 0x1c);
static_assert(offsetof(fb_description, fb_line_bytes) == 0x24);
static_assert(offsetof(fb_description, red_size) == 0x26);
static_assert(offsetof(fb_description, red_shift) == 0x27);
static_assert(offsetof(fb_description, green_size) == 0x28);
static_assert(offsetof(fb_description, green_shift) == 0x29);
static_assert(offsetof(fb_description, blue_size) == 0x2a);
static_assert(offsetof(fb_description, blue_shift) == 0x2b);
static_assert(offsetof(fb_description, reserved_size) == 0x2c);
static_assert(offsetof(fb_description, reserved_shift) == 0x2d);
static_assert(offsetof(fb_description, fb_constant_one) == 0x32);
static_assert(offsetof(fb_description, fb_flags) == 0x36);
static_assert(offsetof(fb_description, fb_base_high) == 0x3a);

inline constexpr u8 fb_kind_efi = 0x70;
inline constexpr u32 fb_flag_described = 1u << 0;  // set last, once every field is written
inline constexpr u32 fb_flag_base_high = 1u << 1;  // fb_base_high is not 0

// The key wait after the mode listing, and the stall after a failed key read (10 s).
inline constexpr u32 key_wait_us = 10000000;

// An installed, zeroed description, or null (nothing allocated or installed). No message.
fb_description *fb_description_alloc();

// Withdraws the table and frees the block; null does nothing.
void fb_description_free(fb_description *description);

// Chooses a graphics-output instance among the handles offering `protocol` (a first
// LocateHandle answered EFI_BUFFER_TOO_SMALL with `handles_size` bytes), carries out
// display_request on it and fills `description` from the mode in force. EFI_SUCCESS whenever
// a usable instance was found, whatever became of the request (which reports its own
// failures); EFI_NOT_FOUND without one; the status of a failed AllocatePool or LocateHandle;
// EFI_UNSUPPORTED when the mode left in force after a failed SetMode cannot be described. On
// any failure the caller withdraws the description; no message is written for it.
EFI_STATUS configure_display(fb_description *description, const EFI_GUID *protocol,
                             UINTN handles_size);

// 1 for PixelRedGreenBlueReserved8BitPerColor, PixelBlueGreenRedReserved8BitPerColor and
// PixelBitMask; 0 for PixelBltOnly and every value outside the enumeration.
u32 pixel_format_usable(u32 pixel_format);

// 1 when the mode's format is usable and its width, height and scan-line bytes fit the
// description's 16-bit fields (so the framebuffer size cannot wrap either).
u32 mode_describable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);

// 32 for every format but PixelBitMask; for it the span of the set bits of the four masks
// together (highest set bit + 1 - lowest set bit), 0 when none is set.
u32 bits_per_pixel_of(u32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask,
                      u32 reserved_mask);

// A zero mask gives shift 0 and size 0; otherwise shift is its lowest set bit and size the
// span up to its highest set bit.
void mask_to_field(u32 mask, u8 *shift, u8 *size);

// Waits up to `microseconds` for a key on ConIn and reads it into *key. The status of
// ReadKeyStroke when a key came first, EFI_TIMEOUT when the time ran out, EFI_UNSUPPORTED
// without console input, or the failing status of CreateEvent, SetTimer or WaitForEvent.
EFI_STATUS await_key_press(u32 microseconds, EFI_INPUT_KEY *key);

#pragma GCC visibility pop

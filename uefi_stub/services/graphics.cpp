// Graphics mode selection and the framebuffer description (see graphics.h).
#include "uefi_stub/services/graphics.h"

#include "lib/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"
#include "uefi_stub/services/display_option.h"

namespace {

// The description keeps width, height and bytes per scan line in 16-bit fields, so these limits
// decide which modes it can hold without cutting a value.
constexpr u32 line_bytes_max = 0xffff;
constexpr u32 dimension_max = 0xffff;

// The value must not be zero, since the loop ends only at a set bit; both callers test for an
// empty mask first. 0x00ff0000 gives 16.
u32 lowest_set_bit(u32 value) {
    u32 index = 0;
    while (!(value & 1)) value >>= 1, ++index;
    return index;
}

// Gives 0 for the value 1 and for 0 alike, so callers that need to tell them apart test for zero
// beforehand.
u32 highest_set_bit(u32 value) {
    u32 index = 0;
    while (value >>= 1) ++index;
    return index;
}

// The colour fields and the depth of a mode, as the description holds them.
struct pixel_layout {
    u8 red_size, red_shift, green_size, green_shift;
    u8 blue_size, blue_shift, reserved_size, reserved_shift;
    u16 depth;
};

pixel_layout layout_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
    // Starts as the red-first layout: 8 bits each for red at 0, green at 8, blue at 16 and
    // reserved at 24, 32 bits in all. The branches below change only what differs.
    pixel_layout l = {8, 0, 8, 8, 8, 16, 8, 24, 32};
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        mask_to_field(m.RedMask, &l.red_shift, &l.red_size);
        mask_to_field(m.GreenMask, &l.green_shift, &l.green_size);
        mask_to_field(m.BlueMask, &l.blue_shift, &l.blue_size);
        mask_to_field(m.ReservedMask, &l.reserved_shift, &l.reserved_size);
        // This adds up the field widths, while bits_per_pixel_of measures the span from the lowest
        // to the highest bit. They agree for adjoining masks; with red 0xf000, green 0x0f00, blue
        // 0x000f and nothing reserved, the sum is 12 and the span 16.
        l.depth = static_cast<u16>(l.red_size + l.green_size + l.blue_size + l.reserved_size);
    } else if (info->PixelFormat != PixelRedGreenBlueReserved8BitPerColor) {
        // Blue-first pixels differ from the default only in red and blue changing places. A
        // blt-only mode would also land here, but mode_describable turns it away before it asks
        // for a layout.
        l.red_shift = 16;
        l.blue_shift = 0;
    }
    return l;
}

// Bytes per scan line, computed without wrapping (64 bits) before the description keeps
// its low 16 bits.
u64 exact_line_bytes(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, u16 depth) {
    // The product is in bits, hence the shift by 3: 1366 pixels of 24 bits take 4098 bytes. The
    // other formats have a fixed 4 bytes a pixel.
    if (info->PixelFormat == PixelBitMask) return (u64(info->PixelsPerScanLine) * depth) >> 3;
    return u64(info->PixelsPerScanLine) * 4;
}

u32 depth_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
    const EFI_PIXEL_BITMASK &m = info->PixelInformation;
    return bits_per_pixel_of(info->PixelFormat, m.RedMask, m.GreenMask, m.BlueMask,
                             m.ReservedMask);
}

// What a request needs of one mode, read from a QueryMode record before it is freed.
struct mode_facts {
    u32 width, height, pixel_format, depth;
    // A describable mode is also format_usable; the two are kept apart so that choose_by_number
    // can report a bad format with its own message.
    u32 format_usable, describable;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
    return {info->HorizontalResolution, info->VerticalResolution,
            static_cast<u32>(info->PixelFormat), depth_of(info),
            pixel_format_usable(info->PixelFormat), mode_describable(info)};
}

// QueryMode(m); the record is freed at once, after its fields have been read.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, u32 mode, mode_facts *facts) {
    UINTN info_size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    const EFI_STATUS status = gop->QueryMode(gop, mode, &info_size, &info);
    // On failure the facts are left unset and there is no record to free, so callers must test the
    // status before they read any field.
    if (status != EFI_SUCCESS) return status;
    *facts = facts_of(info);
    boot_services()->FreePool(info);
    return EFI_SUCCESS;
}

bool resolution_matches(const mode_facts &f) {
    const display_request_record &r = display_request;
    // A negative pixel_order and a zero depth match anything. Orders 0 and 1 equal the firmware's
    // values for the red-first and blue-first formats, so they compare directly; "1024x768-32"
    // accepts either of them.
    return f.width == r.mode_or_width && f.height == r.height &&
           (r.pixel_order < 0 || static_cast<u32>(r.pixel_order) == f.pixel_format) &&
           (r.depth == 0 || r.depth == f.depth);
}

// Every refusal logs a message and returns the current mode, so a bad request never stops the
// display from being described.
u32 choose_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    const u32 wanted = display_request.mode_or_width;
    // The current mode needs no query: choose_instance has already found it describable.
    if (wanted == mode->Mode) return mode->Mode;
    if (wanted >= mode->MaxMode) {
        stub_log(LOG_ERROR "Requested mode is invalid\n");
        return mode->Mode;
    }
    mode_facts f;
    if (query_mode(gop, wanted, &f) != EFI_SUCCESS) {
        stub_log(LOG_ERROR "Couldn't get mode information\n");
        return mode->Mode;
    }
    // Tested before describable, which is also 0 for an unusable format and would hide the more
    // exact message.
    if (!f.format_usable) {
        stub_log(LOG_ERROR "Invalid PixelFormat\n");
        return mode->Mode;
    }
    // A mode the description cannot hold without wrapping is no valid choice.
    if (!f.describable) {
        stub_log(LOG_ERROR "Requested mode is invalid\n");
        return mode->Mode;
    }
    return wanted;
}

u32 choose_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    const u32 current = mode->Mode;
    // Testing the current mode first avoids a needless mode switch when several modes match.
    // Otherwise the lowest-numbered match is taken.
    if (resolution_matches(facts_of(mode->Info))) return current;
    for (u32 m = 0; m < mode->MaxMode; ++m) {
        if (m == current) continue;
        mode_facts f;
        if (query_mode(gop, m, &f) == EFI_SUCCESS && f.describable && resolution_matches(f))
            return m;
    }
    stub_log(LOG_ERROR "Couldn't find requested mode\n");
    return current;
}

// The largest mode, then the deepest; the current mode wins every tie.
u32 choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    const u32 current = mode->Mode;
    u32 best = current;
    // The 32-bit product cannot wrap: choose_instance and the describable test below keep both
    // sides at or under 65535, and 65535 * 65535 is 4294836225.
    u32 best_area = mode->Info->HorizontalResolution * mode->Info->VerticalResolution;
    u32 best_depth = depth_of(mode->Info);
    for (u32 m = 0; m < mode->MaxMode; ++m) {
        if (m == current) continue;
        mode_facts f;
        if (query_mode(gop, m, &f) != EFI_SUCCESS || !f.describable) continue;
        const u32 area = f.width * f.height;
        if (area < best_area) continue;
        // The area is at least the best one here, so greater depth decides only between equal
        // areas; a deeper but smaller mode was dropped above. Among equals the one met first
        // stays.
        if (f.depth > best_depth || area > best_area) {
            best = m;
            best_area = area;
            best_depth = f.depth;
        }
    }
    return best;
}

// Prints the modes and waits, but selects nothing: the key only ends the wait, and target_mode
// then keeps the current mode.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    const u32 current = mode->Mode;
    stub_log("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
    out_text("  * = current mode\n  - = unusable mode\n");
    for (u32 m = 0; m < mode->MaxMode; ++m) {
        mode_facts f;
        // A mode that cannot be queried is left out, so the printed numbers may have gaps.
        if (query_mode(gop, m, &f) != EFI_SUCCESS) continue;
        // Built here rather than taken from a table of texts: the image has no relocations.
        const char *word = "xxx";
        // Stays 0 for the named formats, for which the "%.0hhu" below prints no digit in printf
        // notation. A bit-mask mode has an empty word and shows its depth instead, as in
        // "800x600-16".
        u8 depth = 0;
        switch (f.pixel_format) {
        case PixelRedGreenBlueReserved8BitPerColor: word = "rgb"; break;
        case PixelBlueGreenRedReserved8BitPerColor: word = "bgr"; break;
        case PixelBitMask: word = ""; depth = static_cast<u8>(f.depth); break;
        case PixelBltOnly: word = "blt"; break;
        default: break;
        }
        // A mode whose width, height or scan line passes the description's 16-bit fields is
        // refused by every request, so it is marked unusable like a format without a framebuffer.
        stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
                 f.describable ? ' ' : '-', f.width, f.height, word, depth);
    }
    out_text("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = await_key_press(key_wait_us, &key);
    // A timeout is a normal end of the wait. Any other failure may have returned at once, so the
    // stall keeps the list on the screen for the same time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log(LOG_ERROR "Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(key_wait_us);
    }
}

u32 target_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    switch (display_request.request_kind) {
    case request_mode: return choose_by_number(gop);
    case request_resolution: return choose_by_resolution(gop);
    case request_auto: return choose_largest(gop);
    case request_list: list_modes(gop); break;
    default: break;
    }
    // Reached without a request and after a listing; returning the current number makes
    // configure_display skip SetMode.
    return gop->Mode->Mode;
}

// The first usable instance that is also a console-out device, else the first usable one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_instance(const EFI_GUID *protocol, const EFI_HANDLE *handles,
                                              u32 count) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (u32 i = 0; i < count; ++i) {
        void *interface = nullptr;
        if (handle_protocol(handles[i], protocol, &interface) != EFI_SUCCESS) continue;
        auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
        // Judges the mode the instance is in now, not those it could switch to. The mode choosers
        // rely on this when they fall back to the current mode.
        if (!mode_describable(gop->Mode->Info)) continue;
        if (handle_has_marker(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID)) return gop;
        if (!first) first = gop;
    }
    return first;
}

// Needs a mode that passed mode_describable, or the 16-bit casts would lose bits. The flags are
// added to those already present, so the block must start zeroed, as fb_description_alloc leaves
// it.
void describe(fb_description *d, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    const pixel_layout l = layout_of(info);
    const u32 base_high = static_cast<u32>(mode->FrameBufferBase >> 32);
    d->fb_kind = fb_kind_efi;
    d->fb_width = static_cast<u16>(info->HorizontalResolution);
    d->fb_height = static_cast<u16>(info->VerticalResolution);
    d->fb_base_high = base_high;
    d->fb_base_low = static_cast<u32>(mode->FrameBufferBase);
    d->fb_constant_one = 1;
    // The flag tells that the base lies above 4 GiB: a base of 0x4c0000000 is stored as high 4 and
    // low 0xc0000000.
    if (base_high) d->fb_flags = d->fb_flags | fb_flag_base_high;
    d->red_size = l.red_size;
    d->red_shift = l.red_shift;
    d->green_size = l.green_size;
    d->green_shift = l.green_shift;
    d->blue_size = l.blue_size;
    d->blue_shift = l.blue_shift;
    d->reserved_size = l.reserved_size;
    d->reserved_shift = l.reserved_shift;
    d->fb_line_bytes = static_cast<u16>(exact_line_bytes(info, l.depth));
    d->fb_depth = l.depth;
    // Both factors fit 16 bits, so the product fits 32: 7680 bytes a line and 1080 lines give
    // 8294400.
    d->fb_size = u32(d->fb_line_bytes) * u16(info->VerticalResolution);
    d->fb_flags = d->fb_flags | fb_flag_described;
}

}  // namespace

// The formats up to PixelBitMask have a linear framebuffer; PixelBltOnly, the next value, has
// none.
u32 pixel_format_usable(u32 pixel_format) { return pixel_format <= PixelBitMask ? 1 : 0; }

u32 mode_describable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
    if (!pixel_format_usable(info->PixelFormat)) return 0;
    if (info->HorizontalResolution > dimension_max || info->VerticalResolution > dimension_max)
        return 0;
    // At 4 bytes a pixel the longest line that passes is 16383 pixels, 65532 bytes; 16384 pixels
    // would need 65536. The scan line may be longer than the visible width, so the width test
    // alone is not enough.
    return exact_line_bytes(info, layout_of(info).depth) <= line_bytes_max ? 1 : 0;
}

u32 bits_per_pixel_of(u32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask,
                      u32 reserved_mask) {
    if (pixel_format != PixelBitMask) return 32;
    const u32 all = red_mask | green_mask | blue_mask | reserved_mask;
    // Without any mask bit there is no span to measure, and lowest_set_bit would not return.
    if (!all) return 0;
    // Masks 0xf800, 0x07e0 and 0x001f cover bits 0 to 15, which gives 15 + 1 - 0 = 16.
    return highest_set_bit(all) + 1 - lowest_set_bit(all);
}

void mask_to_field(u32 mask, u8 *shift, u8 *size) {
    if (!mask) {
        *shift = 0;
        *size = 0;
        return;
    }
    // The size is a span, so holes in the mask count too. 0x07e0 runs from bit 5 to bit 10: shift
    // 5, size 6.
    const u32 low = lowest_set_bit(mask);
    *shift = static_cast<u8>(low);
    *size = static_cast<u8>(highest_set_bit(mask) + 1 - low);
}

// The key is meaningful only with EFI_SUCCESS; EFI_TIMEOUT means that the timer fired first.
EFI_STATUS await_key_press(u32 microseconds, EFI_INPUT_KEY *key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = firmware_system_table->ConIn;
    if (!con_in) return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES *bs = boot_services();
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) return status;
    // SetTimer counts in units of 100 ns.
    status = bs->SetTimer(timer, TimerRelative, u64(microseconds) * 10);
    if (status == EFI_SUCCESS) {
        // The order matters: index 0 below stands for the key and index 1 for the timer.
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    // Reached on each path once the event exists, including a failed SetTimer or wait, so the
    // timer is not left behind.
    bs->CloseEvent(timer);
    return status;
}

fb_description *fb_description_alloc() {
    EFI_BOOT_SERVICES *bs = boot_services();
    void *block = nullptr;
    if (bs->AllocatePool(EfiACPIReclaimMemory, sizeof(fb_description), &block) != EFI_SUCCESS)
        return nullptr;
    // Cleared before the table is installed, so that whoever finds it sees an undescribed
    // framebuffer, not stale pool bytes.
    memset(block, 0, sizeof(fb_description));
    if (bs->InstallConfigurationTable(&ZALIX_FB_DESCRIPTION_GUID, block) != EFI_SUCCESS) {
        bs->FreePool(block);
        return nullptr;
    }
    return static_cast<fb_description *>(block);
}

void fb_description_free(fb_description *description) {
    if (!description) return;
    // The configuration table still points to this block, so the entry has to be withdrawn along
    // with it; a plain FreePool would leave it dangling.
    withdraw_config_table(ZALIX_FB_DESCRIPTION_GUID, description);
}

// The description is written only on success; each earlier return leaves it as it was.
// handles_size is the size in bytes of the handle list to fetch.
EFI_STATUS configure_display(fb_description *description, const EFI_GUID *protocol,
                             UINTN handles_size) {
    EFI_BOOT_SERVICES *bs = boot_services();
    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handles_size, &buffer);
    if (status != EFI_SUCCESS) return status;
    // LocateHandle rewrites the size, so it gets a copy and handles_size keeps the true capacity
    // for the bound below. Handles are 4 bytes here, so 12 bytes make 3 handles.
    UINTN size = handles_size;
    status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, static_cast<EFI_HANDLE *>(buffer));
    if (status != EFI_SUCCESS) {
        bs->FreePool(buffer);
        return status;
    }
    // Never more handles than the buffer holds, whatever size came back.
    const u32 count = static_cast<u32>((size < handles_size ? size : handles_size) >> 2);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop =
        choose_instance(protocol, static_cast<const EFI_HANDLE *>(buffer), count);
    if (!gop) {
        bs->FreePool(buffer);
        return EFI_NOT_FOUND;
    }

    const u32 target = target_mode(gop);
    // A failed switch is only logged, since the mode then in force may still be usable.
    if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
        stub_log(LOG_ERROR "Failed to set requested mode\n");

    // A failed SetMode may leave the firmware in a mode the description cannot hold.
    if (!mode_describable(gop->Mode->Info)) {
        bs->FreePool(buffer);
        return EFI_UNSUPPORTED;
    }
    // Reads gop->Mode only after the switch, because SetMode updates the mode information and the
    // framebuffer base.
    describe(description, gop->Mode);
    bs->FreePool(buffer);
    return EFI_SUCCESS;
}

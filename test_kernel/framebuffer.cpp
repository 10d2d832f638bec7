// The framebuffer test pattern (see framebuffer.h). Pixels are written one byte at a
// time: the description's depth need not make them word-aligned.
#include "test_kernel/framebuffer.h"

#include "test_kernel/readers.h"

namespace ztk {
namespace {

// The table's fields, read independently of the stub's headers.
constexpr u32 at_kind = 0x0f, at_width = 0x12, at_height = 0x14, at_depth = 0x16;
constexpr u32 at_base_low = 0x18, at_size = 0x1c, at_line = 0x24, at_colours = 0x26;
constexpr u32 at_flags = 0x36, at_base_high = 0x3a;
constexpr u8 kind_efi = 0x70;

// An 8-bit component scaled to a field of `size` bits and put at `shift`.
u32 field(u8 component, u8 size, u8 shift) {
    if (!size || size > 32 || shift > 31) return 0;
    const u32 scaled = size >= 8 ? u32(component) << (size - 8) : u32(component) >> (8 - size);
    return scaled << shift;
}

} // namespace

u32 paint_framebuffer(reporter &out, const u8 *d) {
    const u32 width = load_le16(d + at_width), height = load_le16(d + at_height);
    const u32 depth = load_le16(d + at_depth), line = load_le16(d + at_line);
    const u32 base = load_le32(d + at_base_low), size = load_le32(d + at_size);
    const u32 pixel_bytes = (depth + 7) >> 3;
    const u8 *c = d + at_colours;  // size, shift for red, green, blue, reserved
    if (d[at_kind] != kind_efi || !(load_le32(d + at_flags) & 1) || load_le32(d + at_base_high) ||
        !base || base + size < base || !pixel_bytes || pixel_bytes > 4 ||
        width * pixel_bytes > line || u64(line) * height > size) {
        out.value("fb_painted", 0);
        return problem_fb;
    }
    for (u32 y = 0; y < height; ++y) {
        volatile u8 *row = reinterpret_cast<volatile u8 *>(base + y * line);
        for (u32 x = 0; x < width; ++x) {
            u8 red, green, blue;
            fb_pattern(x, y, red, green, blue);
            const u32 pixel = field(red, c[0], c[1]) | field(green, c[2], c[3]) |
                              field(blue, c[4], c[5]);
            for (u32 i = 0; i < pixel_bytes; ++i) row[x * pixel_bytes + i] = u8(pixel >> (8 * i));
        }
    }
    out.value("fb_painted", 1);
    return 0;
}

} // namespace ztk

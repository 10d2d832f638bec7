// The test pattern that a kernel started through the UEFI stub paints through the
// framebuffer description it was handed: every pixel's colour names its position, so a
// wrong base, stride or colour order shows in a screen dump of the display.
#pragma once

#include "test_kernel/report.h"

namespace ztk {

constexpr u32 fb_description_bytes = 64;
constexpr u32 problem_fb = 256;  // a description the kernel cannot paint through

// The 8-bit red, green and blue of pixel (x, y): the low bits of x and y, and their bits
// 8-11 together in blue (unique for every pixel of a display up to 4096 x 4096).
inline void fb_pattern(u32 x, u32 y, u8 &red, u8 &green, u8 &blue) {
    red = u8(x);
    green = u8(y);
    blue = u8((x >> 8 & 0xf) << 4 | (y >> 8 & 0xf));
}

// Paints every pixel of the described mode; returns problem_fb when the description holds
// no framebuffer the kernel can reach, else 0. Writes the line "fb_painted".
u32 paint_framebuffer(reporter &out, const u8 *description);

} // namespace ztk

// The display items of the command-line option "video=efifb:...": which graphics mode the
// stub is to select before it boots.
#pragma once

#include "lib/types.h"

#pragma GCC visibility push(hidden)

enum : u32 {
    request_none = 0,
    request_mode = 1,        // mode_or_width: the mode number
    request_resolution = 2,  // mode_or_width x height, pixel_order, depth
    request_auto = 3,        // the largest mode
    request_list = 4,        // list the modes and let the user choose
};

struct display_request_record {
    u32 request_kind;
    u32 mode_or_width;
    u32 height;
    s32 pixel_order;  // -1 any; 0 "rgb" (PixelRedGreenBlueReserved8BitPerColor); 1 "bgr"
    u8 depth;         // bits per pixel; 0 any
};

// Zero at start; each accepted item overwrites request_kind and only its own fields, so the
// last accepted item of the whole command line decides.
extern display_request_record display_request;

// Reads the comma-separated items after "efifb:" ("mode=N", "WxH", "WxH-rgb", "WxH-bgr",
// "WxH-D", "auto", "list") into display_request; an item that does not fit is skipped. Keeps
// no pointer into text.
void parse_display_option(const char *text);

// 1 when text starts with all the bytes of prefix, else 0.
s32 begins_with(const char *text, const char *prefix);

#pragma GCC visibility pop

// The display items of "video=efifb:" (see display_option.h).
#include "uefi_stub/services/display_option.h"

#include "lib/char_class.h"
#include "lib/number_reader.h"
#include "lib/string.h"

display_request_record display_request = {};

namespace {

bool is_digit(char c) { return (char_class_table[static_cast<u8>(c)] & cc_digit) != 0; }

bool ends_item(char c) { return c == '\0' || c == ','; }

const char *after_item(const char *end) { return *end == ',' ? end + 1 : end; }

// "mode=N", N in base 0. Returns where the next item starts, or null when it does not fit.
const char *read_mode(const char *p) {
    if (!begins_with(p, "mode=")) return nullptr;
    const char *end;
    const u64 mode = text_to_u64(p + 5, &end, 0);
    if (!ends_item(*end)) return nullptr;
    display_request.request_kind = request_mode;
    display_request.mode_or_width = static_cast<u32>(mode);
    return after_item(end);
}

// "WxH", optionally followed by "-rgb", "-bgr" or "-D", all numbers in base 10.
const char *read_resolution(const char *p) {
    if (!is_digit(*p)) return nullptr;
    const char *end;
    const u64 width = text_to_u64(p, &end, 10);
    if (end[0] != 'x' || !is_digit(end[1])) return nullptr;
    const u64 height = text_to_u64(end + 1, &end, 10);
    s32 order = -1;
    u8 depth = 0;
    if (*end == '-') {
        ++end;
        if (begins_with(end, "rgb")) {
            order = 0;
            end += 3;
        } else if (begins_with(end, "bgr")) {
            order = 1;
            end += 3;
        } else if (is_digit(*end)) {
            depth = static_cast<u8>(text_to_u64(end, &end, 10));
        } else {
            return nullptr;
        }
    }
    if (!ends_item(*end)) return nullptr;
    display_request.request_kind = request_resolution;
    display_request.mode_or_width = static_cast<u32>(width);
    display_request.height = static_cast<u32>(height);
    display_request.pixel_order = order;
    display_request.depth = depth;
    return after_item(end);
}

// A whole item that is exactly word.
const char *read_word(const char *p, const char *word, u32 kind) {
    const size_t length = strlen(word);
    if (!begins_with(p, word) || !ends_item(p[length])) return nullptr;
    display_request.request_kind = kind;
    return after_item(p + length);
}

}  // namespace

void parse_display_option(const char *text) {
    const char *p = text;
    while (*p) {
        const char *next = read_mode(p);
        if (!next) next = read_resolution(p);
        if (!next) next = read_word(p, "auto", request_auto);
        if (!next) next = read_word(p, "list", request_list);
        if (!next) {
            // Not an item of ours: on to the one after the next comma.
            next = p;
            while (*next && *next != ',') ++next;
            next = after_item(next);
        }
        p = next;
    }
}

s32 begins_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

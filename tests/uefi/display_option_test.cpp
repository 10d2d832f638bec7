// The display items of "video=efifb:", on their own and through the option parser.
#include "uefi_stub/services/display_option.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/options.h"

namespace {

// Mirrors the fields of the global display_request so that a test can compare the whole record at
// once through the defaulted operator==. The order is signed because -1 stands for a resolution
// given without a pixel order.
struct request {
    u32 kind, mode_or_width, height;
    s32 order;
    u8 depth;
    bool operator==(const request &) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison. The unary plus promotes the
// 8-bit depth to int; without it the stream would print a character.
std::ostream &operator<<(std::ostream &os, const request &r) {
    return os << "{kind " << r.kind << ", " << r.mode_or_width << ", " << r.height << ", order " << r.order
              << ", depth " << +r.depth << "}";
}

request current() {
    const auto &d = display_request;
    return {d.request_kind, d.mode_or_width, d.height, d.pixel_order, d.depth};
}

class DisplayOption : public ::testing::Test {
protected:
    // The parser writes to a global record, so it is cleared on both sides of a test and nothing
    // leaks into the next one.
    void SetUp() override { display_request = {}; }
    void TearDown() override { display_request = {}; }
};

// Rejected text must leave the zeroed record as it was. Numbers are cut to their field: 4294967297
// is 2^32 + 1 and becomes mode 1, and depth 300 becomes 300 - 256 = 44. A later item replaces only
// what it sets, so "mode=2" after a resolution keeps the height 768.
TEST_F(DisplayOption, ItemsFillTheRequest) {
    const request none{};
    const struct {
        const char *text;
        request want;
    } rows[] = {
        {"", none},
        {"mode=3", {request_mode, 3, 0, 0, 0}},
        {"mode=0x1f", {request_mode, 31, 0, 0, 0}},
        {"mode=017", {request_mode, 15, 0, 0, 0}},
        {"mode=", {request_mode, 0, 0, 0, 0}},
        {"mode=3x", none},
        {"mode=4294967297", {request_mode, 1, 0, 0, 0}},
        {"1024x768", {request_resolution, 1024, 768, -1, 0}},
        {"1024x768-rgb", {request_resolution, 1024, 768, 0, 0}},
        {"1024x768-bgr", {request_resolution, 1024, 768, 1, 0}},
        {"1024x768-32", {request_resolution, 1024, 768, -1, 32}},
        {"1024x768-300", {request_resolution, 1024, 768, -1, 44}},
        // Width, height and depth are decimal: no octal, no hexadecimal.
        {"0800x0600-010", {request_resolution, 800, 600, -1, 10}},
        {"1024x768-0x20", none},
        {"1024x768-", none},
        {"1024x768-rgbx", none},
        {"1024x", none},
        {"x768", none},
        {"1024X768", none},
        {"1024x768x", none},
        {"auto,list", {request_list, 0, 0, 0, 0}},
        {"list,auto", {request_auto, 0, 0, 0, 0}},
        {"autox", none},
        {"foo,auto", {request_auto, 0, 0, 0, 0}},
        {",,auto", {request_auto, 0, 0, 0, 0}},
        {"1024x768-rgb,mode=2", {request_mode, 2, 768, 0, 0}},
        {"800x600-16,list", {request_list, 800, 600, -1, 16}},
        {"Auto", none},
        {"MODE=2", none},
        {"mode=2,", {request_mode, 2, 0, 0, 0}},
    };
    for (const auto &r : rows) {
        display_request = {};
        parse_display_option(r.text);
        EXPECT_EQ(current(), r.want) << r.text;
    }
}

// The result is compared as the exact number 1 or 0. A text shorter than the prefix does not
// match, an empty prefix matches even an empty text, and case counts.
TEST_F(DisplayOption, BeginsWith) {
    const struct {
        const char *text, *prefix;
        s32 result;
    } rows[] = {{"efifb:list", "efifb:", 1}, {"efifb", "efifb:", 0}, {"", "", 1}, {"abc", "", 1}, {"Auto", "auto", 0}};
    for (const auto &r : rows) EXPECT_EQ(begins_with(r.text, r.prefix), r.result) << r.text << " / " << r.prefix;
}

// Only "video" values that begin "efifb:" reach the parser; the record is never reset, so the
// last accepted item of the line wins.
TEST_F(DisplayOption, VideoOptionReachesTheParser) {
    FakeFirmware fw;
    const request list{request_list, 0, 0, 0, 0};
    const struct {
        const char *line;
        request want;
    } rows[] = {
        {"video=efifb:list", list},
        {"video=efifb: video video=efifb video=vga:list video=EFIFB:list", {}},
        {"video=efifb:1024x768 video=efifb:foo", {request_resolution, 1024, 768, -1, 0}},
        {"video=efifb:1024x768 video=efifb:mode=1", {request_mode, 1, 768, -1, 0}},
        {"video=\"efifb:auto\"", {request_auto, 0, 0, 0, 0}},
    };
    for (const auto &r : rows) {
        display_request = {};
        // A rejected or foreign video value is not an error: the command line as a whole still
        // succeeds.
        EXPECT_EQ(apply_command_line_options(r.line), EFI_SUCCESS);
        EXPECT_EQ(current(), r.want) << r.line;
    }
    // Whatever the option code allocated while handling these lines must have been given back.
    EXPECT_TRUE(fw.live_allocations().empty());
}

}  // namespace

// The graphics mode choice and the framebuffer description, on fake graphics-output displays.
#include "uefi_stub/services/graphics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_graphics.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/services/display_option.h"

namespace {

using Mode = FakeGraphics::Mode;
using Bytes = std::vector<u8>;

// Text as the console shows it: a carriage return before each line feed.
std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Builds the full line for an exact comparison: "Invalid PixelFormat" becomes "EFI stub: ERROR:
// Invalid PixelFormat\r\n".
std::string error_line(const char *text) { return crlf(std::string("EFI stub: ERROR: ") + text + "\n"); }

// The meaning of the fields depends on the kind: the second holds a mode number for request_mode
// and a width for request_resolution.
const display_request_record no_request = {request_none, 0, 0, 0, 0};
display_request_record by_number(u32 n) { return {request_mode, n, 0, 0, 0}; }
// The defaults leave the choice open: order -1 accepts any pixel format and depth 0 any depth.
// Order 0 asks for rgb and order 1 for bgr, as the request cases show.
display_request_record by_resolution(u32 w, u32 h, s32 order = -1, u8 depth = 0) {
    return {request_resolution, w, h, order, depth};
}
const display_request_record largest = {request_auto, 0, 0, 0, 0};
const display_request_record listing = {request_list, 0, 0, 0, 0};

// The 64 bytes the kernel must find, written field by field at the table's offsets.
struct Colours {
    u8 sizes[4];   // red, green, blue, reserved
    u8 shifts[4];
};
// The order is red, green, blue, reserved. Here red sits in the lowest byte; in bgrx below blue
// does, so only the red and blue shifts trade places.
constexpr Colours rgbx = {{8, 8, 8, 8}, {0, 8, 16, 24}};
constexpr Colours bgrx = {{8, 8, 8, 8}, {16, 8, 0, 24}};

// Builds the table from raw offsets and not through fb_description, so a field that moves or
// changes its width in the struct shows up as a byte difference.
Bytes expected_table(u32 width, u32 height, u32 depth, u64 base, u32 line_bytes, Colours c) {
    Bytes b(64, 0);
    // Stores little-endian, lowest byte first: a width of 800 (0x320) at 0x12 gives 0x20 at 0x12
    // and 0x03 at 0x13.
    auto put = [&](size_t at, u64 value, int bytes) {
        for (int i = 0; i < bytes; ++i) b[at + i] = u8(value >> (8 * i));
    };
    put(0x0f, 0x70, 1);
    put(0x12, width, 2);
    put(0x14, height, 2);
    put(0x16, depth, 2);
    put(0x18, u32(base), 4);
    put(0x1c, line_bytes * height, 4);
    // Two bytes hold the scan line, which is why a mode with a line of 65536 bytes or more counts
    // as not describable.
    put(0x24, line_bytes, 2);
    // Size and shift alternate, one byte each: red at 0x26 and 0x27, green at 0x28 and 0x29, blue
    // at 0x2a and 0x2b, reserved at 0x2c and 0x2d.
    for (int i = 0; i < 4; ++i) {
        b[0x26 + 2 * i] = c.sizes[i];
        b[0x27 + 2 * i] = c.shifts[i];
    }
    put(0x32, 1, 2);
    // A base beyond 32 bits adds the second flag bit and fills the high word: 0x123456000 gives
    // flags 3, low word 0x23456000 and high word 1.
    put(0x36, (base >> 32) ? 3 : 1, 4);
    put(0x3a, base >> 32, 4);
    return b;
}

// Takes the struct as raw memory, so padding would be compared too; the callers zero the
// description first.
Bytes bytes_of(const fb_description &d) {
    const u8 *p = reinterpret_cast<const u8 *>(&d);
    return Bytes(p, p + sizeof d);
}

class Graphics : public ::testing::Test {
  protected:
    // The threshold and the request are globals of the stub. They are set before and after each
    // test, so a test that stops at a failed ASSERT cannot pass its values on to the next.
    void SetUp() override {
        log_threshold = 7;
        display_request = no_request;
    }
    void TearDown() override {
        log_threshold = 7;
        display_request = no_request;
    }

    // The common flow's road: the probe, then configure_display on a zeroed description.
    EFI_STATUS configure(const display_request_record &request) {
        display_request = request;
        std::memset(&description, 0, sizeof description);
        // The probe also checks the setup: EFI_BUFFER_TOO_SMALL means that at least one handle
        // carries the protocol, and size then holds the bytes for all of them. A test that adds no
        // display fails here.
        UINTN size = 0;
        EFI_STATUS probe = boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                         nullptr, &size, nullptr);
        EXPECT_EQ(probe, EFI_BUFFER_TOO_SMALL);
        // Text from before this point is dropped, so later console checks see only what
        // configure_display prints.
        fw.clear_console();
        return configure_display(&description, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    }

    // Nothing stays allocated, every timer is closed, nothing was misused.
    void expect_clean() {
        EXPECT_TRUE(fw.live_allocations().empty());
        EXPECT_EQ(fw.events_.size(), 1u);  // ConIn's WaitForKey only
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }

    // Must stay in front of gfx, which is built on a reference to it.
    FakeFirmware fw;
    FakeGraphics gfx{fw};
    fb_description description{};
};

// ---- the description table ------------------------------------------------------------------

TEST_F(Graphics, TableIsInstalledZeroedReclaimPoolAndWithdrawnByFree) {
    fb_description *d = fb_description_alloc();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(fw.find_table(ZALIX_FB_DESCRIPTION_GUID), d);
    ASSERT_EQ(fw.live_allocations().size(), 1u);
    // The pool type matters to the kernel: ACPI reclaim memory is kept across the exit from boot
    // services, while boot services data would be free for reuse.
    EXPECT_EQ(fw.live_allocations()[0].type, u32(EfiACPIReclaimMemory));
    EXPECT_EQ(fw.live_allocations()[0].bytes, 64u);
    EXPECT_EQ(bytes_of(*d), Bytes(64, 0));
    fb_description_free(d);
    EXPECT_EQ(fw.find_table(ZALIX_FB_DESCRIPTION_GUID), nullptr);
    // Freeing null must make no firmware call at all, so the length of the call log is compared
    // before and after.
    const size_t calls = fw.calls().size();
    fb_description_free(nullptr);
    EXPECT_EQ(fw.calls().size(), calls);
    EXPECT_EQ(fw.console_text(), "");
    expect_clean();
}

// The sweep repeats the allocation with one firmware call failing each time. The lambda turns the
// returned pointer into a status, as the sweep works on statuses; whichever call fails, the caller
// gets null and neither memory nor table remains.
TEST(GraphicsTable, EveryFailedCallLeavesNothingBehind) {
    sweep_failures(
        nullptr, [](FakeFirmware &) { return fb_description_alloc() ? EFI_SUCCESS : EFI_NOT_FOUND; },
        [](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name);
            EXPECT_EQ(run.result, EFI_NOT_FOUND);
            EXPECT_TRUE(run.fw.live_allocations().empty());
            EXPECT_EQ(run.fw.find_table(ZALIX_FB_DESCRIPTION_GUID), nullptr);
            EXPECT_EQ(run.fw.console_text(), "");
            EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
        });
}

// ---- pixel arithmetic ----------------------------------------------------------------------

TEST(PixelArithmetic, DepthIsTheSpanOfTheMasksAndFieldsTheirShiftAndSize) {
    struct Row {
        u32 format, red, green, blue, reserved, bits;
    };
    // For bit masks the depth runs from the lowest to the highest set bit of all masks together.
    // 5:6:5 covers bits 0 to 15 and gives 16; 0x80000000 alone gives 1; 0x7c00, 0x3e0 and 0x3e0
    // join to 0x7fe0, bits 5 to 14, which gives 10. The other formats ignore the masks and count
    // as 32, and empty masks give 0.
    const Row rows[] = {
        {PixelRedGreenBlueReserved8BitPerColor, 0, 0, 0, 0, 32},
        {PixelBlueGreenRedReserved8BitPerColor, 0xf800, 0x7e0, 0x1f, 0, 32},
        {PixelBltOnly, 0, 0, 0, 0, 32},
        {PixelBitMask, 0, 0, 0, 0, 0},
        {PixelBitMask, 0xf800, 0x7e0, 0x1f, 0, 16},
        {PixelBitMask, 0xff0000, 0, 0xff, 0, 24},  // the span, not the 16 bits set
        {PixelBitMask, 0xff, 0xff00, 0xff0000, 0xff000000, 32},
        {PixelBitMask, 0x3ff00000, 0xffc00, 0x3ff, 0, 30},
        {PixelBitMask, 0, 0x80000000, 0, 0, 1},
        {PixelBitMask, 0x7c00, 0x3e0, 0x1f << 5, 0, 10},  // masks overlap: still the span
    };
    for (const Row &r : rows)
        EXPECT_EQ(bits_per_pixel_of(r.format, r.red, r.green, r.blue, r.reserved), r.bits)
            << r.format << " " << std::hex << r.red << " " << r.green << " " << r.blue;

    struct Field {
        u32 mask;
        u8 shift, size;
    };
    // The size is a span as well: 0x0f0f0 has its lowest bit at 4 and its highest at 15, so it
    // counts 12 with the hole included. A zero mask gives shift 0 and size 0.
    const Field fields[] = {{0, 0, 0},       {0xf800, 11, 5},     {0x7e0, 5, 6},  {0x1f, 0, 5},
                            {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x0f0f0, 4, 12}};
    for (const Field &f : fields) {
        // Started at a value that no row expects, so the rows with zero results also prove that
        // both outputs are written.
        u8 shift = 0xee, size = 0xee;
        mask_to_field(f.mask, &shift, &size);
        EXPECT_EQ(shift, f.shift) << std::hex << f.mask;
        EXPECT_EQ(size, f.size) << std::hex << f.mask;
    }
}

// Only the three linear formats count; a value outside the enumeration is refused whatever
// its sign, and so is a mode whose scan line or size does not fit the table's fields.
TEST(PixelArithmetic, UsableModesAreLinearAndFitTheTable) {
    for (u32 format : {0u, 1u, 2u}) EXPECT_EQ(pixel_format_usable(format), 1u) << format;
    // From 0x80000000 on the values are negative when read as signed; a signed "less than 3" would
    // let them through.
    for (u32 format : {3u, 4u, 0x7fffffffu, 0x80000000u, 0xfffffffdu, 0xffffffffu})
        EXPECT_EQ(pixel_format_usable(format), 0u) << format;

    struct Row {
        const char *name;
        Mode mode;
        u32 describable;
    };
    // Rows come in pairs around a limit. At 4 bytes a pixel, 16383 pixels make 65532 bytes and
    // fit, while 16384 make 65536. The huge strides test the arithmetic: 0x40000001 times 4 is 4
    // in 32 bits and 0x08000001 times 32 bits is 32, so both would look small if the product were
    // not taken wider. The width rows use a short stride so that the width alone decides.
    const Row rows[] = {
        {"bgr 1024x768", FakeGraphics::bgr(1024, 768), 1},
        {"negative format", FakeGraphics::with_format(1024, 768, 0x80000000u), 0},
        {"format -1", FakeGraphics::with_format(1024, 768, 0xffffffffu), 0},
        {"blt only", FakeGraphics::blt_only(1024, 768), 0},
        {"stride of 16383 pixels: 65532 bytes", FakeGraphics::rgb(640, 480, 16383), 1},
        {"stride of 16384 pixels wraps 16 bits", FakeGraphics::rgb(640, 480, 16384), 0},
        {"stride whose 32-bit product would wrap to 4", FakeGraphics::bgr(640, 480, 0x40000001), 0},
        {"16-bit stride of 32767 pixels", FakeGraphics::bitmask(640, 480, 0xf800, 0x7e0, 0x1f, 0, 32767), 1},
        {"16-bit stride of 32768 pixels", FakeGraphics::bitmask(640, 480, 0xf800, 0x7e0, 0x1f, 0, 32768), 0},
        {"bit-mask stride whose 32-bit product wraps", FakeGraphics::bitmask(8, 8, 0xff0000, 0xff00, 0xff, 0xff000000, 0x08000001), 0},
        {"height of 65535", FakeGraphics::rgb(4, 65535), 1},
        {"height of 65536", FakeGraphics::rgb(4, 65536), 0},
        {"width of 65536", FakeGraphics::bitmask(65536, 4, 0xff, 0, 0, 0, 4), 0},
        {"width of 65535", FakeGraphics::bitmask(65535, 4, 0xff, 0, 0, 0, 4), 1},
        {"8-bit stride of 65535 pixels: 65535 bytes", FakeGraphics::bitmask(640, 480, 0xff, 0, 0, 0, 65535), 1},
        {"8-bit stride of 65536 pixels", FakeGraphics::bitmask(640, 480, 0xff, 0, 0, 0, 65536), 0},
    };
    for (const Row &r : rows) EXPECT_EQ(mode_describable(&r.mode.info), r.describable) << r.name;
}

// ---- the description of the mode in force ----------------------------------------------------

// A case's gtest name: its prose name with each run of other characters than letters and
// digits made one '_', the only other character gtest takes.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    // "largest: the deeper of two larger, first" becomes "largest_the_deeper_of_two_larger_first".
    // Names that differ only in punctuation would end up equal, and gtest does not accept
    // duplicate names in a suite.
    std::string out;
    for (const char *p = info.param.name; *p; ++p) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

struct DescribeCase {
    const char *name;
    Mode mode;
    u64 base;
    // A plain function pointer, so the lambdas in the list must not capture; the base is passed in
    // to be written once per case.
    Bytes (*expected)(u64 base);
};
void PrintTo(const DescribeCase &c, std::ostream *os) { *os << c.name; }

// Graphics already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Describe : public Graphics, public ::testing::WithParamInterface<DescribeCase> {};

TEST_P(Describe, TableHoldsTheCurrentModeWithoutAnyCall) {
    const DescribeCase &c = GetParam();
    Mode mode = c.mode;
    mode.base = c.base;
    // The mode under test is number 1 and in force, behind a different mode 0, so describing mode
    // 0 by mistake would fail.
    auto &display = gfx.add_display({FakeGraphics::rgb(320, 200), mode}, 1);
    ASSERT_EQ(configure(no_request), EFI_SUCCESS);
    EXPECT_EQ(bytes_of(description), c.expected(c.base));
    // The current mode's data is already at hand in the protocol, so neither QueryMode nor SetMode
    // may be used without a request.
    EXPECT_TRUE(display.queried.empty());
    EXPECT_TRUE(display.set_to.empty());
    EXPECT_EQ(fw.console_text(), "");
    expect_clean();
}

// The line length is the stride in pixels times the bytes a pixel takes: 1280 x 4 = 5120, 656 x 2
// = 1312, 1920 x 4 = 7680. A stride wider than the visible width must reach the table unchanged.
INSTANTIATE_TEST_SUITE_P(
    Modes, Describe,
    ::testing::Values(
        DescribeCase{"rgb", FakeGraphics::rgb(800, 600), 0x10000000,
                     [](u64 base) { return expected_table(800, 600, 32, base, 3200, rgbx); }},
        DescribeCase{"bgr with a wider scan line above 4 GiB", FakeGraphics::bgr(1024, 768, 1280),
                     0x123456000ull,
                     [](u64 base) { return expected_table(1024, 768, 32, base, 5120, bgrx); }},
        DescribeCase{"bit mask 5:6:5", FakeGraphics::bitmask(640, 480, 0xf800, 0x7e0, 0x1f, 0, 656),
                     0x3f000000,
                     [](u64 base) { return expected_table(640, 480, 16, base, 1312, {{5, 6, 5, 0}, {11, 5, 0, 0}}); }},
        // The table's depth is the sum of the sizes (16), the request's the span (24).
        DescribeCase{"bit mask with a gap", FakeGraphics::bitmask(600, 400, 0xff0000, 0, 0xff, 0, 600),
                     0x3f000000,
                     [](u64 base) { return expected_table(600, 400, 16, base, 1200, {{8, 0, 8, 0}, {16, 0, 0, 0}}); }},
        DescribeCase{"bit mask xrgb 2:10:10:10",
                     FakeGraphics::bitmask(1920, 1080, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000, 1920),
                     0xfe000000,
                     [](u64 base) { return expected_table(1920, 1080, 32, base, 7680, {{10, 10, 10, 2}, {20, 10, 0, 30}}); }}),
    case_name<DescribeCase>);

// ---- which instance --------------------------------------------------------------------------

// The console-out mark is a GUID without an interface, as firmware installs it.
TEST_F(Graphics, ConsoleOutDisplayWinsOverAnEarlierUsableOne) {
    // Usable and first in the list but without the mark, so it must lose. Of the marked displays
    // the blt-only one is skipped and the first usable one, 800x600, wins over the later 1024x768.
    gfx.add_display({FakeGraphics::rgb(640, 480)}, 0);
    gfx.add_display({FakeGraphics::blt_only(1280, 1024)}, 0, true);  // marked but blt only
    gfx.add_display({FakeGraphics::bgr(800, 600)}, 0, true);
    gfx.add_display({FakeGraphics::bgr(1024, 768)}, 0, true);
    ASSERT_EQ(configure(no_request), EFI_SUCCESS);
    EXPECT_EQ(description.fb_width, 800);
}

TEST_F(Graphics, WithoutConsoleOutTheFirstUsableDisplayIsTaken) {
    // Its second mode would be usable, but a display is judged by the mode in force, which here is
    // blt only.
    gfx.add_display({FakeGraphics::blt_only(1280, 1024), FakeGraphics::rgb(1280, 1024)}, 0);
    gfx.add_display({FakeGraphics::with_format(1600, 1200, 0x80000000u)}, 0);  // negative format
    gfx.add_display({FakeGraphics::rgb(1024, 768, 16384)}, 0);                // stride wraps
    gfx.add_display({FakeGraphics::bgr(800, 600)}, 0);
    gfx.add_display({FakeGraphics::rgb(640, 480)}, 0);
    ASSERT_EQ(configure(no_request), EFI_SUCCESS);
    EXPECT_EQ(description.fb_width, 800);
    // Blue in the lowest bits confirms the bgr layout of the 800x600 display.
    EXPECT_EQ(description.blue_shift, 0);
    expect_clean();
}

TEST_F(Graphics, AHandleThatRefusesItsProtocolIsPassedOver) {
    gfx.add_display({FakeGraphics::rgb(640, 480)}, 0, true);
    gfx.add_display({FakeGraphics::bgr(800, 600)}, 0);
    // The first call asks the marked display for its interface. The refusal must not end the
    // search, so the unmarked second display is described.
    fw.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
    ASSERT_EQ(configure(no_request), EFI_SUCCESS);
    EXPECT_EQ(description.fb_width, 800);
}

// A lookup that answers with fewer handles than the buffer holds: the slots behind the size
// it gave are not handles of this answer, whatever they hold (here the second display's).
EFI_LOCATE_HANDLE forward_locate_handle;
// Changes the size only when a buffer was filled. The sizing call has no buffer and still reports
// room for both handles, so the buffer really does hold a second handle behind the size returned
// here.
EFI_STATUS EFIAPI locate_reporting_one(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                       UINTN *size, EFI_HANDLE *buffer) {
    const EFI_STATUS status = forward_locate_handle(type, protocol, key, size, buffer);
    if (status == EFI_SUCCESS && buffer) *size = sizeof(EFI_HANDLE);
    return status;
}

TEST_F(Graphics, HandlesBehindTheReturnedSizeAreNotLookedAt) {
    // The second display carries the console-out mark and would win if it were looked at; a width
    // of 640 therefore proves that the scan stopped at the returned size.
    gfx.add_display({FakeGraphics::rgb(640, 480)}, 0);
    gfx.add_display({FakeGraphics::bgr(800, 600)}, 0, true);
    // Saved before the table entry is replaced, as the replacement forwards to it; the other order
    // would make it call itself.
    forward_locate_handle = fw.boot_services.LocateHandle;
    fw.boot_services.LocateHandle = locate_reporting_one;
    ASSERT_EQ(configure(no_request), EFI_SUCCESS);
    EXPECT_EQ(description.fb_width, 640);
    expect_clean();
}

TEST_F(Graphics, NoUsableDisplayIsNotFound) {
    gfx.add_display({FakeGraphics::blt_only(1280, 1024), FakeGraphics::bgr(800, 600)}, 0, true);
    gfx.add_display({FakeGraphics::with_format(1024, 768, 7)}, 0);
    // Asks for the largest mode although mode 1 of the first display would qualify. A request is
    // weighed only after a usable display is found, hence no QueryMode and no SetMode.
    EXPECT_EQ(configure(largest), EFI_NOT_FOUND);
    EXPECT_EQ(bytes_of(description), Bytes(64, 0));
    EXPECT_EQ(fw.count("QueryMode") + fw.count("SetMode"), 0u);
    EXPECT_EQ(fw.console_text(), "");
    expect_clean();
}

TEST_F(Graphics, FailedBufferOrLookupReturnsItsStatus) {
    gfx.add_display({FakeGraphics::bgr(800, 600)}, 0, true);
    for (const char *call : {"AllocatePool", "LocateHandle"}) {
        // Failures are numbered from the creation of the fake, so the calls made so far are added.
        // For LocateHandle the next call is the probe in configure, and the one inside
        // configure_display comes second.
        fw.fail_call(call, fw.count(call) + (std::string(call) == "LocateHandle" ? 2 : 1),
                     EFI_DEVICE_ERROR);
        EXPECT_EQ(configure(no_request), EFI_DEVICE_ERROR) << call;
        EXPECT_EQ(bytes_of(description), Bytes(64, 0)) << call;
        expect_clean();
    }
}

// ---- the requests ------------------------------------------------------------------------

// One display: mode 0 in force; bit-mask modes before the 8-bit ones of the same size.
const std::vector<Mode> request_modes = {
    FakeGraphics::bgr(800, 600),                                              // 0, current
    FakeGraphics::bitmask(1024, 768, 0xf800, 0x7e0, 0x1f, 0),                 // 1: span 16
    FakeGraphics::bitmask(1024, 768, 0xff0000, 0xff00, 0xff, 0xff000000),     // 2: span 32
    FakeGraphics::bitmask(1024, 768, 0xff0000, 0, 0xff, 0),                   // 3: span 24
    FakeGraphics::rgb(1024, 768),                                             // 4
    FakeGraphics::bgr(1024, 768),                                             // 5
    FakeGraphics::blt_only(1280, 1024),                                       // 6
    FakeGraphics::with_format(1280, 1024, 0x80000000u),                       // 7: negative
    FakeGraphics::with_format(1280, 1024, 4),                                 // 8
    FakeGraphics::rgb(640, 480, 16384),                                       // 9: stride wraps
};

// One request with its outcome. The mode described and the modes asked for with SetMode are
// separate fields because they differ when SetMode fails: mode 4 is requested, mode 0 stays in
// force and is described.
struct RequestCase {
    const char *name;
    display_request_record request;
    u32 described;                 // the mode the table must describe
    std::vector<u32> set_to;       // SetMode calls
    const char *error = nullptr;   // the one ERROR line, if any
    const char *fail = nullptr;    // a call failed once ...
    // The number of the failing call counts from 1, as fail_call takes it.
    unsigned nth = 1;              // ... this time
    std::vector<Mode> modes = request_modes;
    u32 current = 0;
};
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class Request : public Graphics, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Request, ChoosesTheModeAndDescribesTheOneInForce) {
    const RequestCase &c = GetParam();
    auto &display = gfx.add_display(c.modes, c.current, true);
    if (c.fail) fw.fail_call(c.fail, c.nth, EFI_DEVICE_ERROR);
    // Success is expected even for requests that cannot be met: an invalid or failed request costs
    // an error line at most and the mode in force is described.
    ASSERT_EQ(configure(c.request), EFI_SUCCESS);
    EXPECT_EQ(display.set_to, c.set_to);
    // No mode number from MaxMode on is ever asked about.
    for (u32 q : display.queried) EXPECT_LT(q, display.mode.MaxMode);
    EXPECT_EQ(fw.console_text(), c.error ? error_line(c.error) : "");
    EXPECT_EQ(display.mode.Mode, c.described);
    // The expected values come from the mode now in force, not from the requested one, so a table
    // filled from the request before a failed SetMode would be caught.
    const Mode &m = c.modes[c.described];
    EXPECT_EQ(description.fb_width, m.info.HorizontalResolution);
    EXPECT_EQ(description.fb_height, m.info.VerticalResolution);
    EXPECT_EQ(description.fb_base_low, u32(m.base));
    EXPECT_EQ(description.fb_base_high, u32(m.base >> 32));
    EXPECT_EQ(description.fb_flags & 1, 1u);
    expect_clean();
}

// Both larger modes have the same area, so depth decides between 16 and 32 bits; the next list
// swaps them to show that their order does not matter.
const std::vector<Mode> auto_16_then_32 = {FakeGraphics::bgr(1024, 768),
                                           FakeGraphics::bitmask(1280, 1024, 0xf800, 0x7e0, 0x1f, 0),
                                           FakeGraphics::bgr(1280, 1024)};
const std::vector<Mode> auto_32_then_16 = {FakeGraphics::bgr(1024, 768), FakeGraphics::bgr(1280, 1024),
                                           FakeGraphics::bitmask(1280, 1024, 0xf800, 0x7e0, 0x1f, 0)};
// Modes 1 and 2 have equal area and depth and differ only in colour order. With mode 0 in force
// the earlier one wins; with mode 2 in force nothing is switched.
const std::vector<Mode> auto_equal = {FakeGraphics::bgr(800, 600), FakeGraphics::rgb(1024, 768),
                                      FakeGraphics::bgr(1024, 768)};
// The area goes before the depth: 1280 x 1024 = 1310720 pixels at 16 bits beat 1024 x 768 = 786432
// at 32.
const std::vector<Mode> auto_larger = {FakeGraphics::bgr(1024, 768),
                                       FakeGraphics::bitmask(1280, 1024, 0xf800, 0x7e0, 0x1f, 0)};
// All three have the same area. The masks of mode 1 span 15 bits, less than the 16 in force, so it
// is passed over and the 32-bit mode 2 is taken.
const std::vector<Mode> auto_deeper = {FakeGraphics::bitmask(1024, 768, 0xf800, 0x7e0, 0x1f, 0),
                                       FakeGraphics::bitmask(1024, 768, 0x7c00, 0x3e0, 0x1f, 0),
                                       FakeGraphics::bgr(1024, 768)};
// Used with mode 1 in force, so that the right answer is mode 0. A search that used 0 for "nothing
// found" would fail here.
const std::vector<Mode> auto_first_largest = {FakeGraphics::bgr(1280, 1024), FakeGraphics::bgr(800, 600)};
const std::vector<Mode> auto_smaller_deeper = {FakeGraphics::bitmask(1024, 768, 0xf800, 0x7e0, 0x1f, 0),
                                               FakeGraphics::bgr(800, 600)};
// Each larger mode is ruled out for another reason: blt only, a negative format, and a stride of
// 20000 pixels, which makes 80000 bytes and does not fit two bytes.
const std::vector<Mode> auto_unusable = {
    FakeGraphics::bgr(800, 600), FakeGraphics::blt_only(1920, 1080),
    FakeGraphics::with_format(1920, 1080, 0x80000000u), FakeGraphics::rgb(1920, 1080, 20000)};

// The scans do not query the mode in force, so with mode 0 current, QueryMode call 2 asks about
// mode 2. In the case of depth 32 with a failed query that skips the 32-bit bit mask, and the next
// mode of 32 bits is the rgb mode 4. The ten modes are numbered 0 to 9, which makes 10 the first
// invalid number.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Request,
    ::testing::Values(
        RequestCase{"none", no_request, 0, {}},
        RequestCase{"unknown kind", {9, 1, 0, 0, 0}, 0, {}},
        RequestCase{"number of the current mode", by_number(0), 0, {}},
        RequestCase{"number", by_number(5), 5, {5}},
        RequestCase{"number of MaxMode", by_number(10), 0, {}, "Requested mode is invalid"},
        RequestCase{"number 0xffffffff", by_number(0xffffffff), 0, {}, "Requested mode is invalid"},
        RequestCase{"number whose query fails", by_number(4), 0, {}, "Couldn't get mode information", "QueryMode"},
        RequestCase{"number of a blt-only mode", by_number(6), 0, {}, "Invalid PixelFormat"},
        RequestCase{"number of a negative format", by_number(7), 0, {}, "Invalid PixelFormat"},
        RequestCase{"number of format 4", by_number(8), 0, {}, "Invalid PixelFormat"},
        RequestCase{"number of a mode whose stride wraps", by_number(9), 0, {}, "Requested mode is invalid"},
        RequestCase{"number, SetMode fails", by_number(4), 0, {4}, "Failed to set requested mode", "SetMode"},
        RequestCase{"resolution of the current mode", by_resolution(800, 600, 1, 32), 0, {}},
        RequestCase{"resolution, any order", by_resolution(1024, 768), 1, {1}},
        RequestCase{"resolution rgb skips bit masks", by_resolution(1024, 768, 0), 4, {4}},
        RequestCase{"resolution bgr", by_resolution(1024, 768, 1), 5, {5}},
        RequestCase{"resolution depth 16", by_resolution(1024, 768, -1, 16), 1, {1}},
        RequestCase{"resolution depth 24 is the span", by_resolution(1024, 768, -1, 24), 3, {3}},
        RequestCase{"resolution depth 32, bit mask first", by_resolution(1024, 768, -1, 32), 2, {2}},
        RequestCase{"resolution depth 32, failed query skipped", by_resolution(1024, 768, -1, 32), 4, {4},
                    nullptr, "QueryMode", 2},
        RequestCase{"resolution rgb and depth 16 match nothing", by_resolution(1024, 768, 0, 16), 0, {},
                    "Couldn't find requested mode"},
        RequestCase{"resolution of unusable modes only", by_resolution(1280, 1024), 0, {},
                    "Couldn't find requested mode"},
        RequestCase{"resolution of a mode whose stride wraps", by_resolution(640, 480), 0, {},
                    "Couldn't find requested mode"},
        RequestCase{"resolution, SetMode fails", by_resolution(1024, 768, 1), 0, {5},
                    "Failed to set requested mode", "SetMode"},
        RequestCase{"largest: the deeper of two larger", largest, 2, {2}, nullptr, nullptr, 1, auto_16_then_32},
        RequestCase{"largest: the deeper of two larger, first", largest, 1, {1}, nullptr, nullptr, 1, auto_32_then_16},
        RequestCase{"largest: of equal modes the earlier", largest, 1, {1}, nullptr, nullptr, 1, auto_equal},
        RequestCase{"largest: the current mode wins a tie", largest, 2, {}, nullptr, nullptr, 1, auto_equal, 2},
        RequestCase{"largest: a larger area wins over depth", largest, 1, {1}, nullptr, nullptr, 1, auto_larger},
        RequestCase{"largest: equal area, deeper wins", largest, 2, {2}, nullptr, nullptr, 1, auto_deeper},
        RequestCase{"largest: mode 0 while another is in force", largest, 0, {0}, nullptr, nullptr, 1,
                    auto_first_largest, 1},
        RequestCase{"largest: a smaller mode is passed over however deep", largest, 0, {}, nullptr, nullptr, 1,
                    auto_smaller_deeper},
        RequestCase{"resolution of mode 0 while another is in force", by_resolution(1280, 1024), 0, {0},
                    nullptr, nullptr, 1, auto_first_largest, 1},
        RequestCase{"largest: unusable modes are passed over", largest, 0, {}, nullptr, nullptr, 1, auto_unusable},
        RequestCase{"largest: failed queries are passed over", largest, 2, {2}, nullptr, "QueryMode", 1, auto_32_then_16}),
    case_name<RequestCase>);

// Naming the mode in force needs no query, no MaxMode check and no SetMode.
TEST_F(Graphics, RequestOfTheCurrentModeAsksNothing) {
    auto &display = gfx.add_display(request_modes, 0, true);
    for (const display_request_record &r : {by_number(0), by_resolution(800, 600, 1, 32)}) {
        // With MaxMode at 0 even mode 0 would fail a range check, so success shows that the
        // comparison with the mode in force comes first.
        display.mode.MaxMode = 0;
        ASSERT_EQ(configure(r), EFI_SUCCESS);
        EXPECT_TRUE(display.queried.empty());
        EXPECT_TRUE(display.set_to.empty());
        EXPECT_EQ(fw.console_text(), "");
        EXPECT_EQ(description.fb_width, 800);
    }
}

// SetMode failed and the firmware was left in a mode the table cannot hold: no description.
TEST_F(Graphics, FailedSetModeLeavingAnUndescribableModeFails) {
    auto &display = gfx.add_display({FakeGraphics::bgr(800, 600), FakeGraphics::bgr(1024, 768),
                                     FakeGraphics::with_format(1024, 768, 0xfffffffeu)},
                                    0, true);
    // The hook runs before the SetMode call is answered. The display moves to mode 2 although the
    // call then reports a failure, as if the firmware had stopped halfway.
    fw.before_call = [&](const std::string &name) {
        if (name == "SetMode") display.force(2);
    };
    fw.fail_call("SetMode", 1, EFI_DEVICE_ERROR);
    // After the failure the mode in force is looked at again and not assumed to be the old one;
    // its format cannot be described, so the call fails and the description stays zeroed.
    EXPECT_EQ(configure(by_number(1)), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), error_line("Failed to set requested mode"));
    EXPECT_EQ(bytes_of(description), Bytes(64, 0));
    expect_clean();
}

// ---- the listing --------------------------------------------------------------------------

const std::vector<Mode> listed_modes = {
    FakeGraphics::rgb(640, 480),
    FakeGraphics::bgr(800, 600),  // current
    FakeGraphics::bitmask(1024, 768, 0xf800, 0x7e0, 0x1f, 0),
    FakeGraphics::bitmask(1024, 768, 0xff0000, 0, 0xff, 0),
    FakeGraphics::blt_only(1280, 1024),
    FakeGraphics::with_format(1280, 1024, 4),
    FakeGraphics::with_format(1280, 1024, 0x80000000u),
    FakeGraphics::rgb(640, 480, 16384),
    FakeGraphics::rgb(4, 65536),
    FakeGraphics::rgb(1600, 1200),  // its query fails: no line
};

// The header counts all ten modes, but mode 9 has no line because its query fails. Bit-mask modes
// show their span in place of a colour order (16 and 24). Modes 7 and 8 keep "rgb" although they
// are marked unusable: their format is known, only the stride or the height does not fit.
const std::string listed_text = crlf(
    "Available graphics modes are 0-9\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 640x480-rgb\n"
    "Mode   1 * : Resolution 800x600-bgr\n"
    "Mode   2   : Resolution 1024x768-16\n"
    "Mode   3   : Resolution 1024x768-24\n"
    "Mode   4  -: Resolution 1280x1024-blt\n"
    "Mode   5  -: Resolution 1280x1024-xxx\n"
    "Mode   6  -: Resolution 1280x1024-xxx\n"
    "Mode   7  -: Resolution 640x480-rgb\n"
    "Mode   8  -: Resolution 4x65536-rgb\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n");

// Ways for the wait after the listing to end. The printed text and the mode described must be the
// same in each of them; only the stall differs.
struct ListCase {
    const char *name;
    bool key;                      // a key is waiting
    bool con_in = true;            // the system table has console input
    const char *fail = nullptr;    // this call fails once
    bool error = false;            // the key wait failed: ERROR line and the 10 s stall
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class Listing : public Graphics, public ::testing::WithParamInterface<ListCase> {};

TEST_P(Listing, ShowsEveryModeThenWaitsForAKey) {
    const ListCase &c = GetParam();
    auto &display = gfx.add_display(listed_modes, 1, true);
    // The listing queries modes 0 to 9 in turn, so the tenth call is the one for mode 9.
    fw.fail_call("QueryMode", 10, EFI_DEVICE_ERROR);
    if (c.key) fw.queue_key(0, u'x');
    if (!c.con_in) fw.system_table.ConIn = nullptr;
    if (c.fail) fw.fail_call(c.fail, 1, EFI_DEVICE_ERROR);
    // Shown whatever the threshold: the lines carry no level.
    log_threshold = 0;
    // With the threshold at 0 the error line of a failed key wait is suppressed, so one expected
    // text serves the cases with and without an error.
    ASSERT_EQ(configure(listing), EFI_SUCCESS);
    log_threshold = 7;
    // The key wait's ERROR line has a level: hidden at threshold 0.
    EXPECT_EQ(fw.console_text(), listed_text);
    // A failed wait is replaced by a stall of 10000000 microseconds, the 10 seconds the prompt
    // promises. A key or an expired timer needs no stall.
    EXPECT_EQ(fw.stalled_microseconds(), c.error ? 10000000u : 0u);
    // Unlike the scans for a request, the listing also queries the mode in force, and a failed
    // query does not end it.
    EXPECT_EQ(display.queried, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(display.set_to.empty());
    EXPECT_EQ(description.fb_width, 800);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Listing,
    ::testing::Values(ListCase{"a key", true}, ListCase{"timeout", false},
                      ListCase{"no console input", false, false, nullptr, true},
                      ListCase{"CreateEvent fails", true, true, "CreateEvent", true},
                      ListCase{"WaitForEvent fails", true, true, "WaitForEvent", true},
                      ListCase{"ReadKeyStroke fails", true, true, "ReadKeyStroke", true}),
    case_name<ListCase>);

// Complements the Listing cases: SetUp leaves the threshold at 7, so the error line that they hide
// has to appear here, as the last line of the text.
TEST_F(Graphics, FailedKeyWaitIsReportedAtErrorLevel) {
    gfx.add_display(listed_modes, 1, true);
    fw.system_table.ConIn = nullptr;
    ASSERT_EQ(configure(listing), EFI_SUCCESS);
    const std::string text = fw.console_text();
    const std::string line = error_line("Unable to read key, continuing in 10 seconds");
    // Stops the test when the text is shorter than the line; the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    EXPECT_EQ(fw.stalled_microseconds(), 10000000u);
}

// ---- the key wait -------------------------------------------------------------------------

struct TimerCall {
    EFI_TIMER_DELAY type;
    UINT64 trigger;
};
// Kept in globals because a boot service is a plain function pointer and cannot carry state of its
// own.
std::vector<TimerCall> timer_calls;
EFI_SET_TIMER fake_set_timer = nullptr;
// Notes the arguments and then passes the call on, so the fake still logs it, arms the timer and
// applies any failure that was scheduled.
EFI_STATUS EFIAPI recording_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
    timer_calls.push_back({type, trigger});
    return fake_set_timer(event, type, trigger);
}

// One way through the key wait, with the exact sequence of firmware calls it must make.
struct KeyCase {
    const char *name;
    bool key;
    const char *fail;   // this call fails once with EFI_DEVICE_ERROR
    EFI_STATUS expected;
    std::vector<std::string> calls;
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class KeyWait : public Graphics, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyWait, WaitsForTheKeyOrTheTimerAndClosesTheTimer) {
    const KeyCase &c = GetParam();
    if (c.key) fw.queue_key(0x17, u'q');
    if (c.fail) fw.fail_call(c.fail, 1, EFI_DEVICE_ERROR);
    // The record is global and may still hold calls of an earlier case.
    timer_calls.clear();
    fake_set_timer = fw.boot_services.SetTimer;
    fw.boot_services.SetTimer = recording_set_timer;
    // Filled with a pattern so that the key fields can match only if await_key_press really stored
    // the key.
    EFI_INPUT_KEY key{0xaaaa, 0xaaaa};
    EXPECT_EQ(await_key_press(1234567, &key), c.expected);
    EXPECT_EQ(fw.calls(), c.calls);
    if (c.expected == EFI_SUCCESS) {
        EXPECT_EQ(key.ScanCode, 0x17);
        EXPECT_EQ(key.UnicodeChar, u'q');
    }
    // The list is empty when CreateEvent fails, as there is then no timer to set. Otherwise the
    // first call must be relative and in units of 100 ns: 1234567 microseconds become 12345670.
    if (!timer_calls.empty()) {
        EXPECT_EQ(timer_calls[0].type, TimerRelative);
        EXPECT_EQ(timer_calls[0].trigger, 12345670u);
    }
    expect_clean();
}

// The sequence of a successful wait, and of one where reading the key fails: the timer event is
// closed on both roads.
const std::vector<std::string> full_wait = {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke",
                                            "CloseEvent"};
// Serves the timeout and a failed WaitForEvent alike, since no key is read in either case.
const std::vector<std::string> timed_out = {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"};

// Once CreateEvent has succeeded, every row ends with CloseEvent, also when SetTimer fails. Only a
// failed CreateEvent leaves nothing to close.
INSTANTIATE_TEST_SUITE_P(
    Roads, KeyWait,
    ::testing::Values(KeyCase{"key", true, nullptr, EFI_SUCCESS, full_wait},
                      KeyCase{"timeout", false, nullptr, EFI_TIMEOUT, timed_out},
                      KeyCase{"CreateEvent fails", true, "CreateEvent", EFI_DEVICE_ERROR, {"CreateEvent"}},
                      KeyCase{"SetTimer fails", true, "SetTimer", EFI_DEVICE_ERROR,
                              {"CreateEvent", "SetTimer", "CloseEvent"}},
                      KeyCase{"WaitForEvent fails", true, "WaitForEvent", EFI_DEVICE_ERROR, timed_out},
                      KeyCase{"ReadKeyStroke fails", true, "ReadKeyStroke", EFI_DEVICE_ERROR, full_wait}),
    case_name<KeyCase>);

// The missing console input must be noticed before anything is created, hence the empty call log.
TEST_F(Graphics, KeyWaitWithoutConsoleInputIsUnsupported) {
    fw.system_table.ConIn = nullptr;
    EFI_INPUT_KEY key{};
    EXPECT_EQ(await_key_press(key_wait_us, &key), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.calls().empty());
}

// ---- every failing call ---------------------------------------------------------------------

// The listing and a mode change over two displays, each firmware call failing in turn: a
// failed buffer or lookup returns its status, anything else still describes a mode; nothing
// leaks, every timer is closed.
TEST(GraphicsSweep, EveryFailedCallEndsCleanly) {
    for (const display_request_record &request : {listing, by_number(1), largest, by_resolution(1024, 768)}) {
        // Built anew for each swept run, because it refers to the fake firmware of that run and
        // must be released before that firmware is.
        std::unique_ptr<FakeGraphics> gfx;
        fb_description d{};
        sweep_failures(
            [&](FakeFirmware &fw) {
                gfx = std::make_unique<FakeGraphics>(fw);
                gfx->add_display({FakeGraphics::rgb(640, 480)}, 0);
                gfx->add_display({FakeGraphics::bgr(800, 600), FakeGraphics::bgr(1024, 768)}, 0, true);
                // With a key waiting the listing goes through ReadKeyStroke as well, so that call
                // is among those that fail in turn.
                fw.queue_key(0, u' ');
            },
            [&](FakeFirmware &) {
                // Request and description are set inside the swept operation, so each run starts
                // from the same state whatever the run before left.
                display_request = request;
                std::memset(&d, 0, sizeof d);
                // The size is given directly and not found by a probe, so the sweep fails only
                // calls that configure_display makes itself.
                return configure_display(&d, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8);
            },
            [&](const SweepRun &run) {
                SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
                // These two calls come before a display is chosen, so there is no mode to describe
                // and the status is handed back. A later failure costs at most the request, and
                // the table still gets the mode in force.
                if (run.failed_name == "AllocatePool" || run.failed_name == "LocateHandle") {
                    EXPECT_EQ(run.result, EFI_OUT_OF_RESOURCES);
                    EXPECT_EQ(bytes_of(d), Bytes(64, 0));
                } else {
                    EXPECT_EQ(run.result, EFI_SUCCESS);
                    EXPECT_EQ(d.fb_flags & 1, 1u);
                }
                // A FreePool or CloseEvent that fails keeps its block or timer: the
                // firmware's loss, not a leak.
                EXPECT_EQ(run.fw.live_allocations().size(), run.failed_name == "FreePool" ? 1u : 0u);
                // One event belongs to the console input. A second remains only when closing the
                // timer was the call that failed.
                EXPECT_EQ(run.fw.events_.size(), run.failed_name == "CloseEvent" ? 2u : 1u);
                EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
                // Released here, while the firmware of this run still exists.
                gfx.reset();
            });
        gfx.reset();
    }
    // This test has no fixture to restore the global, so it clears the request itself for the
    // tests that follow.
    display_request = no_request;
}

}  // namespace

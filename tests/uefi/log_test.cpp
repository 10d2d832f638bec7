// Console output and the leveled log: chunks, UTF-8 decoding, levels, truncation, and a
// console that is missing or already gone.
#include "uefi_stub/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace {

// The threshold as the image starts, taken before any test sets it.
const s32 threshold_at_load = log_threshold;

// At load, debug lines are held back and information lines are written.
TEST(LogAtLoad, DebugLinesAreHeldBack) {
    FakeFirmware fw;
    // The threshold is a global shared with the other tests, so it is set aside here and put back
    // once both lines have gone through.
    const s32 saved = log_threshold;
    log_threshold = threshold_at_load;
    console_closed = 0;
    stub_log(LOG_DEBUG "hidden\n");
    stub_log(LOG_INFO "shown\n");
    log_threshold = saved;
    EXPECT_EQ(fw.console_text(), "EFI stub: shown\r\n");
}

// Gives each test its own fake firmware and known values for the two globals the log reads.
// GoogleTest builds a new fixture object per test, so console calls and forced failures do not
// carry over.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        log_threshold = 7;
        console_closed = 0;
    }
    // The globals outlive the fixture, so they are reset here too; a test that closes the console
    // or lowers the threshold would otherwise affect tests outside this class.
    void TearDown() override {
        log_threshold = 7;
        console_closed = 0;
    }
    FakeFirmware fw;
};

TEST_F(Log, TextGoesOutInChunks) {
    const std::string ascii300(300, 'x');
    const std::string line125 = std::string(125, 'y') + "\nzz";
    // Sizes count UTF-16 units per console call. A chunk goes out once it holds at least 126
    // units, so 300 letters give 126, 126 and 48. A newline becomes two units and is never split:
    // after 125 letters it brings the chunk to 127. It gains a carriage return even when the text
    // already has one before it.
    const struct {
        std::string text;
        std::vector<size_t> chunk_sizes;
        std::u16string units;  // all chunks together (empty: not checked)
    } rows[] = {
        {"abc", {3}, u"abc"},
        {"a\nb", {4}, u"a\r\nb"},
        {"\r\n", {3}, u"\r\r\n"},
        {"", {}, u""},
        {ascii300, {126, 126, 48}, u""},
        {line125, {127, 2}, u""},
    };
    for (const auto &r : rows) {
        fw.clear_console();
        out_text(r.text.c_str());
        std::vector<size_t> sizes;
        for (const auto &call : fw.console_calls()) sizes.push_back(call.size());
        EXPECT_EQ(sizes, r.chunk_sizes) << r.text.size() << " bytes";
        if (!r.units.empty()) {
            EXPECT_EQ(fw.console_units(), r.units);
        }
    }
    // Relies on the 125-letter row being last in the table: units 0 to 124 are letters, so the
    // tail from 124 is the last letter and the whole line ending.
    EXPECT_EQ(fw.console_calls().front().substr(124), u"y\r\n");
}

TEST_F(Log, Utf8DecodingShowsBadBytesAsLatin1) {
    // A sequence that is cut short, overlong, a surrogate or above U+10FFFF is not dropped: its
    // lead byte becomes one unit of the same value and decoding resumes at the very next byte. So
    // e2 82 before a newline gives two units, and the newline still becomes CR LF. Valid values
    // above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xf600, giving d83d and de00.
    const struct {
        const char *bytes;
        std::u16string units;
    } rows[] = {
        {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
        {"\xf0\x9d\xa0\x80", {0xd836, 0xdc00}},
        {"\xc3\xa9\xe2\x82\xac", {0x00e9, 0x20ac}},
        {"\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
        {"\xc3\x28", {0x00c3, 0x0028}},
        {"\xe0\x80\x80", {0x00e0, 0x0080, 0x0080}},
        {"\xc1\xbf", {0x00c1, 0x00bf}},
        {"\xed\xa0\x80", {0x00ed, 0x00a0, 0x0080}},
        {"\xf4\x90\x80\x80", {0x00f4, 0x0090, 0x0080, 0x0080}},
        {"a\xc3", {0x0061, 0x00c3}},
        {"\xe2\x82", {0x00e2, 0x0082}},
        {"\x80z", {0x0080, 0x007a}},
        {"\xf8\x88\x80\x80\x80", {0x00f8, 0x0088, 0x0080, 0x0080, 0x0080}},
        {"\xff\xfe", {0x00ff, 0x00fe}},
        {"\xe2\x82\n", {0x00e2, 0x0082, 0x000d, 0x000a}},
        // The bounds of each length: the smallest and largest value it may carry, and the
        // next one up written one byte too long.
        {"\xc2\x80", {0x0080}},
        {"\xdf\xbf", {0x07ff}},
        {"\xe0\xa0\x80", {0x0800}},
        {"\xef\xbf\xbf", {0xffff}},
        {"\xf0\x90\x80\x80", {0xd800, 0xdc00}},
        {"\xf0\x8f\xbf\xbf", {0x00f0, 0x008f, 0x00bf, 0x00bf}},
        // An ASCII byte is never a lead byte, whatever its low bits.
        {"a\x80\x80", {0x0061, 0x0080, 0x0080}},
    };
    for (const auto &r : rows) {
        fw.clear_console();
        out_text(r.bytes);
        EXPECT_EQ(fw.console_units(), r.units) << r.bytes;
    }
}

TEST_F(Log, LevelsAgainstTheThreshold) {
    // A level is written only when it is below the threshold, so 7 at 7 is held back and returns
    // 0. Text with no level, or with "c", ignores the threshold and gets no prefix; "8" is no
    // level, so its marker bytes are printed. The result counts formatted bytes without prefix or
    // added carriage return: "info\n" gives 5. The literals are split because a hex escape would
    // otherwise swallow the digit or "c" after it.
    const struct {
        s32 threshold;
        const char *format;
        std::string written;
        s32 result;
    } rows[] = {
        {7, "\x01" "7" "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", "", 0},
        {10, "\x01" "7" "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
            "EFI stub: DEBUG: image addr == 0x8000, reserve_addr == 0x10000\r\n", 53},
        {4, "\x01" "3" "ERROR: x %lx\n", "EFI stub: ERROR: x 8000\r\n", 14},
        {4, "\x01" "4" "WARNING: x\n", "", 0},
        {4, "\x01" "6" "info\n", "", 0},
        {7, "\x01" "6" "info\n", "EFI stub: info\r\n", 5},
        {1, "\x01" "0" "zero\n", "EFI stub: zero\r\n", 5},
        {0, "\x01" "0" "zero\n", "", 0},
        {4, "Available graphics modes are 0-%u\n", "Available graphics modes are 0-32768\r\n", 37},
        {10, "Available graphics modes are 0-%u\n", "Available graphics modes are 0-32768\r\n", 37},
        {0, "plain", "plain", 5},
        {4, "\x01" "c" "continued %u", "continued 32768", 15},
        {10, "\x01" "c" "continued %u", "continued 32768", 15},
        {4, "\x01" "c" "more", "more", 4},
        {7, "\x01" "8" "x", "\x01" "8x", 3},
        {7, "\x01", "\x01", 1},
    };
    for (const auto &r : rows) {
        fw.clear_console();
        log_threshold = r.threshold;
        EXPECT_EQ(stub_log(r.format, 0x8000u, 0x10000u), r.result) << r.format;
        EXPECT_EQ(fw.console_text(), r.written) << r.format;
    }
    // Nothing but the console: the log can report a failed allocation.
    for (const auto &call : fw.calls()) EXPECT_EQ(call, "OutputString");
}

TEST_F(Log, LongTextIsCutAt255Bytes) {
    // The limit applies to the formatted message alone; the prefix comes on top, so 255 bytes
    // still pass whole.
    const std::string fits(255, 'f');
    EXPECT_EQ(stub_log("\x01" "3" "%s", fits.c_str()), 255);
    EXPECT_EQ(fw.console_text(), "EFI stub: " + fits);

    fw.clear_console();
    // At 256 bytes the final newline is what gets cut. The truncation marker supplies its own line
    // ending, and the result turns to -1 instead of a length.
    const std::string too_long = std::string(255, 'g') + "\n";
    EXPECT_EQ(stub_log("\x01" "3" "%s", too_long.c_str()), -1);
    EXPECT_EQ(fw.console_text(), "EFI stub: " + std::string(255, 'g') + "[Message truncated]\r\n");
}

TEST_F(Log, MissingConsoleDropsTheText) {
    fw.set_console_present(false);
    // The result is still the formatted length, 12 here, so callers cannot tell from it that the
    // text was lost; only out_utf16 reports the missing console.
    EXPECT_EQ(stub_log("\x01" "3" "ERROR: lost\n"), 12);
    EXPECT_EQ(out_utf16(u"x"), EFI_UNSUPPORTED);
    fw.set_console_present(true);
    // Second form of a missing console: the protocol is there but its function pointer is null,
    // which must be checked before the call.
    fw.con_out.OutputString = nullptr;
    EXPECT_EQ(stub_log("plain\n"), 6);
    EXPECT_EQ(out_utf16(u"x"), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.console_calls().empty());
    EXPECT_EQ(fw.count("OutputString"), 0u);
}

TEST_F(Log, NothingIsWrittenOnceTheConsoleIsClosed) {
    // The fake console is still present and working here, so the flag alone has to stop every
    // path: leveled, unleveled, direct text and raw UTF-16.
    console_closed = 1;
    EXPECT_EQ(stub_log("\x01" "3" "ERROR: after exit\n"), 18);
    EXPECT_EQ(stub_log("no level\n"), 9);
    out_text("direct\n");
    EXPECT_EQ(out_utf16(u"x"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.count("OutputString"), 0u);
    EXPECT_TRUE(fw.console_calls().empty());
}

// A refused chunk is lost; the next one is still written.
TEST_F(Log, RefusedChunkDoesNotStopTheRest) {
    // The 200 letters split into 126 and 74. The first call fails, so only the 74 of the second
    // reach the console, and the count of two shows the first was not retried.
    fw.fail_call("OutputString", 1, EFI_DEVICE_ERROR);
    out_text(std::string(200, 'r').c_str());
    ASSERT_EQ(fw.count("OutputString"), 2u);
    EXPECT_EQ(fw.console_text(), std::string(74, 'r'));
}

}  // namespace

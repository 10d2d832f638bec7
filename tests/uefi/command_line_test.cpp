// The command line from the load options: UTF-16 to UTF-8, where the line ends, the cut of a
// long line, and the pool block it lives in.
#include "uefi_stub/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tpm.h"
#include "tests/uefi/utf16_boundaries.h"
#include "uefi_stub/log.h"

namespace {

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { log_threshold = 7; }

    // The options in a heap block of exactly `bytes` bytes (the sanitizer build catches any
    // read past LoadOptionsSize).
    void set_options(const std::u16string &units, size_t bytes) {
        options_.assign(bytes, 0);
        if (bytes) memcpy(options_.data(), units.data(), std::min(bytes, units.size() * 2));
        fw.loaded_image.LoadOptions = bytes ? options_.data() : nullptr;
        fw.loaded_image.LoadOptionsSize = static_cast<UINT32>(bytes);
    }
    void set_options(const std::u16string &units) { set_options(units, units.size() * 2); }

    // Converts, checks the block, frees it; returns the line (up to its NUL).
    std::string convert(s32 *size) {
        char *line = command_line_to_utf8(&fw.loaded_image, size);
        EXPECT_NE(line, nullptr);
        if (!line) return {};
        const auto live = fw.live_allocations();
        EXPECT_EQ(live.size(), 1u);
        if (live.size() == 1) {
            EXPECT_TRUE(live[0].pool);
            EXPECT_EQ(live[0].type, static_cast<u32>(EfiLoaderData));
            EXPECT_EQ(live[0].bytes, static_cast<u64>(*size));
            EXPECT_LT(strnlen(line, *size), static_cast<size_t>(*size));
        }
        std::string text(line);
        fw.boot_services.FreePool(line);
        return text;
    }

    FakeFirmware fw;
    std::vector<u8> options_;
};

std::u16string ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

TEST_F(CommandLine, ConvertsUpToTheFirstNulOrLineFeed) {
    const struct {
        std::u16string units;
        s32 bytes;  // LoadOptionsSize; -1: all units
        std::string line;
        s32 size;
    } rows[] = {
        {u"", 0, "", 1},
        {u"quiet efi=debug", -1, "quiet efi=debug", 16},
        {std::u16string(u"quiet efi=debug\0more text", 25), -1, "quiet efi=debug", 16},
        {u"a\nb", -1, "a", 2},
        {u"\nab", -1, "", 1},
        {u"abc", 5, "ab", 3},
        {u"a", 1, "", 1},
        {u"\u00e9", -1, "\xc3\xa9", 3},
        {u"\u20ac", -1, "\xe2\x82\xac", 4},
        {u"\xd83d\xde00", -1, "\xf0\x9f\x98\x80", 5},
        {u"\xd800x", -1, "\xef\xbf\xbdx", 5},
        {u"\xdc00", -1, "\xef\xbf\xbd", 4},
        {u"a\xd800", -1, "a", 2},
        // The 3 bytes counted for the unpaired surrogate are not filled: the line ends early.
        {u"a\xd800\n", -1, "a", 5},
        {u"\"a b\"\tc\xa0", -1, "\"a b\"\tc\xc2\xa0", 10},
    };
    for (const auto &r : rows) {
        set_options(r.units, r.bytes < 0 ? r.units.size() * 2 : r.bytes);
        s32 size = -7;
        EXPECT_EQ(convert(&size), r.line) << r.line;
        EXPECT_EQ(size, r.size) << r.line;
    }
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(CommandLine, NullOptionsGiveAnEmptyLine) {
    fw.loaded_image.LoadOptions = nullptr;
    fw.loaded_image.LoadOptionsSize = 64;
    s32 size = 0;
    EXPECT_EQ(convert(&size), "");
    EXPECT_EQ(size, 1);
}

TEST_F(CommandLine, LoadOptionsWithoutATextHaveNoBytes) {
    set_options(u"ab");
    EXPECT_EQ(load_options_of(&fw.loaded_image).bytes, 4u);
    EXPECT_EQ(static_cast<const void *>(load_options_of(&fw.loaded_image).text), fw.loaded_image.LoadOptions);
    fw.loaded_image.LoadOptions = nullptr;
    EXPECT_EQ(load_options_of(&fw.loaded_image).bytes, 0u);
}

TEST_F(CommandLine, LongLinesAreCutAtTheLastBlankOutsideQuotes) {
    std::string blank_at_1000(1030, 'x');
    blank_at_1000[1000] = ' ';
    blank_at_1000[1025] = ' ';  // behind the cut point: not looked at
    std::string quoted(1100, 'q');
    quoted[10] = '"';
    quoted[500] = ' ';
    std::string euro_last = std::string(1022, 'e');
    euro_last[700] = ' ';
    const std::u16string euro_units = ascii(euro_last) + u"\u20ac";
    std::string exactly_1024(1024, 'z');
    exactly_1024[500] = ' ';
    std::string cut_blank(1030, 'c');
    cut_blank[1023] = ' ';  // the 1024th byte itself is still a cut point
    const struct {
        std::u16string units;
        std::string line;
        s32 cut;  // -1: no message
    } rows[] = {
        {ascii(std::string(1023, 'k')), std::string(1023, 'k'), -1},
        {ascii(exactly_1024), std::string(500, 'z'), 500},
        {ascii(blank_at_1000), std::string(1000, 'x'), 1000},
        {ascii(std::string(1100, 'n')), "", 0},
        {ascii(quoted), "", 0},
        {euro_units, std::string(700, 'e'), 700},
        {ascii(cut_blank), std::string(1023, 'c'), 1023},
        {ascii(std::string(1023, 't')) + u"\n" + ascii(std::string(100, 'u')), std::string(1023, 't'), -1},
    };
    for (const auto &r : rows) {
        fw.clear_console();
        set_options(r.units);
        s32 size = 0;
        EXPECT_EQ(convert(&size), r.line);
        EXPECT_EQ(size, static_cast<s32>(r.line.size() + 1));
        const std::string message = r.cut < 0 ? ""
                                              : "EFI stub: ERROR: Command line is too long: truncated to " +
                                                    std::to_string(r.cut) + " bytes\r\n";
        EXPECT_EQ(fw.console_text(), message);
    }
}

// Each text at an encoding boundary: its bytes and the length counted for the block, also at
// the limit, where one byte more than fits cuts the line at its blank.
TEST_F(CommandLine, Utf16EncodingBoundaries) {
    for (const auto &c : utf16_boundaries::cases) {
        SCOPED_TRACE(c.name);
        set_options(c.units);
        s32 size = 0;
        EXPECT_EQ(convert(&size), c.utf8);
        EXPECT_EQ(size, static_cast<s32>(c.utf8.size() + 1));

        std::string filler(command_line_max - 1 - c.utf8.size(), 'f');
        filler[10] = ' ';
        fw.clear_console();
        set_options(ascii(filler) + c.units);
        EXPECT_EQ(convert(&size), filler + c.utf8);
        EXPECT_EQ(fw.console_text(), "");
        set_options(ascii(filler + "f") + c.units);
        EXPECT_EQ(convert(&size), filler.substr(0, 10));
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 10 bytes\r\n");
    }
}

// Only ASCII blanks are cut points: not the no-break space (a blank of the 8-bit character
// classes), nor a unit whose low byte is a blank, nor the other blanks of Unicode.
TEST_F(CommandLine, NonAsciiBlanksAreNoCutPoints) {
    for (char16_t blank : {u'\u00a0', u'\u0120', u'\u0109', u'\u2009', u'\u3000', u'\u1680'}) {
        SCOPED_TRACE(static_cast<int>(blank));
        fw.clear_console();
        set_options(ascii(std::string(500, 'a') + " " + std::string(400, 'b')) + blank +
                    ascii(std::string(200, 'c')));
        s32 size = 0;
        EXPECT_EQ(convert(&size), std::string(500, 'a'));
        EXPECT_EQ(size, 501);
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 500 bytes\r\n");
    }
}

// Huge sizes are read only as far as the count needs: a block shorter than LoadOptionsSize
// is never read beyond the cut.
TEST_F(CommandLine, HugeOptionsSizeReadsOnlyUpToTheCut) {
    set_options(ascii(std::string(2000, 'h')));
    fw.loaded_image.LoadOptionsSize = 0xffffffff;
    s32 size = 0;
    EXPECT_EQ(convert(&size), "");
    EXPECT_EQ(size, 1);
}

TEST_F(CommandLine, FailedAllocationReturnsNullAndKeepsTheSize) {
    set_options(u"quiet");
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    s32 size = 42;
    EXPECT_EQ(command_line_to_utf8(&fw.loaded_image, &size), nullptr);
    EXPECT_EQ(size, 42);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.live_allocations().empty());
}

// The raw options are measured as they stand: every byte of LoadOptionsSize (behind a NUL,
// a line feed, an odd last byte), as the load-options event, whatever the line becomes.
TEST_F(CommandLine, RawOptionsAreMeasuredWholeAsTheLoadOptionsEvent) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    const std::u16string units(u"quiet\0hidden\nmore", 18);
    for (size_t bytes : {units.size() * 2, units.size() * 2 - 1}) {
        SCOPED_TRACE(bytes);
        set_options(units, bytes);
        s32 size = 0;
        EXPECT_EQ(convert(&size), "quiet");
        ASSERT_FALSE(tpm.extends().empty());
        const FakeTpm::Extend &e = tpm.extends().back();
        EXPECT_EQ(e.address, reinterpret_cast<uintptr_t>(options_.data()));
        EXPECT_EQ(e.data, options_);
        u32 tag = 0;
        std::memcpy(&tag, e.record.data() + 18, 4);
        EXPECT_EQ(tag, 0x8f3b22edu);
    }
    EXPECT_EQ(tpm.extends().size(), 2u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(CommandLine, NoOptionsMeasureNothing) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    set_options(u"", 0);
    fw.loaded_image.LoadOptions = options_.data();  // a pointer, but no bytes
    s32 size = 0;
    EXPECT_EQ(convert(&size), "");
    fw.loaded_image.LoadOptions = nullptr;
    fw.loaded_image.LoadOptionsSize = 8;
    EXPECT_EQ(convert(&size), "");
    EXPECT_TRUE(tpm.extends().empty());
    EXPECT_EQ(fw.count("LocateProtocol"), 0u);
}

TEST_F(CommandLine, FailedMeasurementOnlyWarns) {
    FakeTpm tpm(fw);
    tpm.install_tcg2();
    tpm.extend_status = EFI_DEVICE_ERROR;
    set_options(u"root=/dev/x");
    s32 size = 0;
    EXPECT_EQ(convert(&size), "root=/dev/x");
    EXPECT_EQ(size, 12);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
}

TEST_F(CommandLine, HookLeavesTheOptionsAlone) {
    set_options(u"dtb=a.dtb");
    VOID *options = fw.loaded_image.LoadOptions;
    UINT32 size = fw.loaded_image.LoadOptionsSize;
    load_options_hook(&options, &size);
    EXPECT_EQ(options, fw.loaded_image.LoadOptions);
    EXPECT_EQ(size, 18u);
}

}  // namespace

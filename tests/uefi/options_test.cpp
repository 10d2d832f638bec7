// The stub's options on the command line and the tokenizer that cuts the line up.
#include "uefi_stub/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"

namespace {

// Feeds command lines to the parser on a fake firmware and checks the global option variables it
// leaves behind. A flags value is a snapshot of those globals: set_flags writes one in,
// current_flags reads one back, and the tests compare the result with the expected snapshot.
// Because the globals outlive a test, the fixture puts them back to the defaults before and after
// it. Further tests call the tokenizer, the blank skipper and the list matcher directly, with
// tables of inputs and results.
struct flags {
    s32 threshold = 7;
    u8 noinitrd = 0, novamap = 0, pci_dma_off = 0, spare = 0;
    // Compares all five members, so an option missing from this struct, set_flags or current_flags
    // would go unchecked.
    bool operator==(const flags &) const = default;
};

// The unary plus promotes a u8 to int; without it the stream would print the flag as a character.
std::ostream &operator<<(std::ostream &os, const flags &f) {
    return os << "{threshold " << f.threshold << ", noinitrd " << +f.noinitrd << ", novamap " << +f.novamap
              << ", pci_dma_off " << +f.pci_dma_off << ", spare " << +f.spare << "}";
}

void set_flags(const flags &f) {
    log_threshold = f.threshold;
    opt_noinitrd = f.noinitrd;
    skip_virtual_map = f.novamap;
    opt_pci_dma_off = f.pci_dma_off;
    opt_spare = f.spare;
}

// Aggregate initialisation goes by position, so this list must keep the order in which flags
// declares its members.
flags current_flags() { return {log_threshold, opt_noinitrd, skip_virtual_map, opt_pci_dma_off, opt_spare}; }

// The flags as the program starts, before any fixture sets them.
const flags flags_at_load = current_flags();

class Options : public ::testing::Test {
protected:
    void SetUp() override { set_flags({}); }
    void TearDown() override { set_flags({}); }
    FakeFirmware fw;
};

flags with_threshold(s32 t) {
    flags f;
    f.threshold = t;
    return f;
}

TEST_F(Options, ArgumentsSetTheirFlags) {
    flags noinitrd;
    noinitrd.noinitrd = 1;
    flags pci;
    pci.pci_dma_off = 1;
    flags pci_debug = pci;
    pci_debug.threshold = 10;
    flags novamap;
    novamap.novamap = 1;
    flags spare_set;
    spare_set.spare = 1;
    // Later arguments win: "efi=debug quiet" ends at threshold 4, "quiet efi=debug" at 10. Inside
    // one efi list, no_disable_early_pci_dma wins although disable_early_pci_dma follows it. A
    // bare "--" ends parsing, while "--=1" does not. "efi=x" clears a spare flag that was set;
    // "efi" without a value leaves it.
    const struct {
        const char *line;
        flags before, after;
    } rows[] = {
        {"", {}, {}},
        {" \t\n ", {}, {}},
        {"root=/dev/sda nokaslr nokaslr=1 console=ttyS0", {}, {}},
        {"noinitrd -- quiet", {}, noinitrd},
        {"--=1 quiet", {}, with_threshold(4)},
        {"Quiet QUIET", {}, {}},
        {"quiet=0", {}, with_threshold(4)},
        {"quiet efi=debug", {}, with_threshold(10)},
        {"efi=debug quiet", {}, with_threshold(4)},
        {"noinitrd=no", {}, noinitrd},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}, {}},
        {"efi=disable_early_pci_dma efi=debug", {}, pci_debug},
        {"efi=no_disable_early_pci_dma", pci, {}},
        {"efi=debug", pci, pci_debug},
        {"efi=novamap efi=", {}, novamap},
        {"efi=nochunk", novamap, novamap},
        {"efi=debugger efi=xdebug efi=DEBUG", {}, {}},
        {"efi=,debug,", {}, with_threshold(10)},
        {"efi video video=efifb video=vga:list video=efifb:list", {}, {}},
        {"efi", spare_set, spare_set},
        {"efi=x", spare_set, {}},
        {"quiet\tnoinitrd", {}, {4, 1, 0, 0, 0}},
        {"quiet\nnoinitrd", {}, {4, 1, 0, 0, 0}},
        {"quiet\rnoinitrd", {}, {4, 1, 0, 0, 0}},
        {"quiet\xa0noinitrd", {}, {4, 1, 0, 0, 0}},
        {"\"efi=debug quiet\"", {}, {}},
        {"efi=\"novamap,debug\"", {}, {10, 0, 1, 0, 0}},
        {"\"noinitrd\"", {}, noinitrd},
        {"x=\"a quiet\" noinitrd", {}, noinitrd},
    };
    for (const auto &r : rows) {
        set_flags(r.before);
        const std::string copy = r.line;
        EXPECT_EQ(apply_command_line_options(copy.c_str()), EFI_SUCCESS) << r.line;
        EXPECT_EQ(current_flags(), r.after) << r.line;
        // The caller's line must come back unchanged, although split_argument works on a writable
        // buffer.
        EXPECT_EQ(copy, r.line);
    }
    EXPECT_TRUE(fw.live_allocations().empty());
    EXPECT_EQ(fw.console_text(), "");
    // fw lives across the whole table, so the counts show one allocation and one release per row,
    // the empty line included.
    EXPECT_EQ(fw.count("AllocatePool"), std::size(rows));
    EXPECT_EQ(fw.count("FreePool"), std::size(rows));
}

// No option given: initrd loading on, the virtual map set, early PCI DMA left alone.
TEST(OptionsAtLoad, EveryFlagStartsClear) { EXPECT_EQ(flags_at_load, flags{}); }

// Unlike an empty line, which still takes a buffer, a null line succeeds without any firmware
// call.
TEST_F(Options, NullLineNeedsNoPool) {
    EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current_flags(), flags{});
    EXPECT_TRUE(fw.calls().empty());
}

TEST_F(Options, OnlyTheFirst1023BytesAreParsed) {
    // After 1017 bytes of padding and one space, "quiet" fills bytes 1019 to 1023 and is just
    // kept. The extra x in the second row shifts it by one, leaving "quie", which sets nothing.
    const std::string pad(1017, 'p');
    const struct {
        std::string line;
        s32 threshold;
    } rows[] = {
        // "quiet" ends at byte 1023: the rest of "quietness" is cut off.
        {pad + " quietness", 4},
        {pad + "x quiet", 7},
        {pad + " quie", 7},
    };
    for (const auto &r : rows) {
        log_threshold = 7;
        EXPECT_EQ(apply_command_line_options(r.line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(log_threshold, r.threshold) << r.line.substr(1017);
        EXPECT_EQ(fw.live_allocations().size(), 0u);
    }
    EXPECT_EQ(fw.calls().front(), "AllocatePool");
}

// Even "quiet", the first argument, must have no effect when the buffer cannot be had. Nothing was
// allocated, so FreePool must not be called either.
TEST_F(Options, FailedAllocationChangesNoFlag) {
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(apply_command_line_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_flags(), flags{});
    EXPECT_EQ(fw.count("FreePool"), 0u);
}

// A quote that opens an argument or its value is dropped together with its closing partner, and
// blanks inside quotes do not split. Quotes further in stay in the text but still protect blanks,
// as in x=a"b c". An "=" in first place belongs to the name, so "=a=b" gives "=a" and "b".
TEST_F(Options, SplitArgument) {
    const struct {
        const char *text;
        const char *name;
        const char *value;  // null: no "="
        const char *rest;   // where the next argument starts
    } rows[] = {
        {"quiet", "quiet", nullptr, ""},
        {"a b", "a", nullptr, "b"},
        {"a \t\xa0 b", "a", nullptr, "b"},
        {"a=1 b", "a", "1", "b"},
        {"a=", "a", "", ""},
        {"=a=b", "=a", "b", ""},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"efi=\"debug,novamap\" x", "efi", "debug,novamap", "x"},
        {"x=a\"b c\" y", "x", "a\"b c\"", "y"},
        {"\"efi=debug quiet\"", "efi", "debug quiet", ""},
        {"\"a=\"b\"\"", "a", "b\"", ""},
        {"\"unclosed and long", "unclosed and long", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"x=\" y", "x", " y", ""},
        {"a\"b\"c d", "a\"b\"c", nullptr, "d"},
        {"x=\"", "x", "", ""},
    };
    for (const auto &r : rows) {
        std::vector<char> buffer(r.text, r.text + strlen(r.text) + 1);
        char *name = nullptr;
        // Starting from a non-null pointer shows that split_argument itself stores null when the
        // argument has no "=".
        char *value = reinterpret_cast<char *>(1);
        const char *rest = split_argument(buffer.data(), &name, &value);
        EXPECT_STREQ(name, r.name) << r.text;
        if (r.value)
            EXPECT_STREQ(value, r.value) << r.text;
        else
            EXPECT_EQ(value, nullptr) << r.text;
        EXPECT_STREQ(rest, r.rest) << r.text;
        // The scan stops at the text's NUL, a lone quote included.
        EXPECT_LE(rest, &buffer.back()) << r.text;
    }
}

// Byte 0xa0 counts as a blank but 0x85 does not, and a text of blanks alone ends at its NUL.
TEST_F(Options, SkipBlanks) {
    const struct {
        const char *text;
        size_t skipped;
    } rows[] = {{"", 0}, {"x", 0}, {" \t\n\v\f\rx", 6}, {"\xa0\xa0", 2}, {"\x85x", 0}, {"  ", 2}};
    for (const auto &r : rows) EXPECT_EQ(static_cast<size_t>(skip_blanks(r.text) - r.text), r.skipped) << r.text;
}

// An item matches only as a whole, case-sensitive piece between commas; empty pieces are harmless.
// The result is compared with exactly 1 or 0.
TEST_F(Options, ListHasItem) {
    const struct {
        const char *list;
        const char *item;
        s32 found;
    } rows[] = {
        {"debug", "debug", 1},         {"novamap,debug", "debug", 1}, {"debug,novamap", "debug", 1},
        {"debugx", "debug", 0},        {"xdebug", "debug", 0},        {"deb", "debug", 0},
        {",debug,", "debug", 1},       {",,", "debug", 0},            {"", "debug", 0},
        {"DEBUG", "debug", 0},         {"a,b,debug", "debug", 1},     {"debu,g", "debug", 0},
    };
    for (const auto &r : rows) EXPECT_EQ(list_has_item(r.list, r.item), r.found) << r.list << " / " << r.item;
}

// An efi list of known items leaves the spare flag clear, and the helper's answer is the inverse
// of opt_spare.
TEST_F(Options, SpareFlagStaysUnset) {
    EXPECT_EQ(spare_efi_flag_unset(), 1);
    EXPECT_EQ(apply_command_line_options("efi=debug,novamap"), EFI_SUCCESS);
    EXPECT_EQ(spare_efi_flag_unset(), 1);
    opt_spare = 1;
    EXPECT_EQ(spare_efi_flag_unset(), 0);
}

}  // namespace

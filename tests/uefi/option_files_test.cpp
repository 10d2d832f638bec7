// Loading the files named by one load option into one block of pages: the search, the names,
// the volumes, the growth of the block and every failure road with what it releases.
#include "uefi_stub/services/option_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_files.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"
#include "uefi_stub/memory.h"

namespace {

// A marker for outputs the load must leave alone. It differs from 0, which the load writes when
// nothing is named, so the tests can tell "not written" from "written as zero".
constexpr u32 untouched = 0xdeadbeef;
// As both soft and hard limit this gives one AllocatePages try per block, because a retry needs a
// soft limit below the hard one. Tests that count or number AllocatePages calls rely on that.
constexpr u32 no_limit = 0xffffffff;

// The i * 7 part alone repeats every 256 bytes. Adding i >> 8 shifts each such stretch, so data
// copied to a wrong offset shows up. With seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1, which
// is 2 in eight bits.
std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed + i * 7 + (i >> 8));
    return v;
}

// Takes pointers because the elements of an initializer_list would otherwise be copies of whole
// vectors. The result is the expected block: file contents back to back, with no padding between
// them.
std::vector<u8> concat(std::initializer_list<const std::vector<u8> *> parts) {
    std::vector<u8> all;
    for (auto *p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
}

// Builds the whole console line, prefix and CR LF included. Tests compare the complete console
// text, so an extra message fails them as surely as a missing one.
std::string error(const std::string &text) { return "EFI stub: ERROR: " + text + "\r\n"; }

class OptionFiles : public ::testing::Test {
  protected:
    // path_from_text_proto is a global that the loader keeps between calls. Without the reset a
    // test would start with a pointer found in the previous test's firmware, and the
    // LocateProtocol counts would be off.
    void SetUp() override {
        path_from_text_proto = nullptr;
        log_threshold = 7;
    }
    // The fakes are destroyed after this, so the global must not keep pointing into them.
    void TearDown() override { path_from_text_proto = nullptr; }

    // bytes is the option's length in bytes without its NUL: "initrd=" has 7 units, so 14, and
    // "dtb=" has 4, so 8. Option and length must be changed together.
    EFI_STATUS load(const char16_t *option = u"initrd=", s32 bytes = 14, u32 soft = no_limit,
                    u32 hard = no_limit) {
        // Set again before each call, so a test that loads several times cannot mistake the
        // outputs of an earlier load for those of the current one.
        address = untouched;
        size = untouched;
        return load_option_files(&fw.loaded_image, option, bytes, soft, hard, &address, &size);
    }
    // Translates the firmware address into one the test can read. Call it only after a successful
    // load and before the pages are given back; after a failure address still holds the marker.
    std::vector<u8> block() const {
        auto *p = static_cast<const u8 *>(fw.host(address));
        return std::vector<u8>(p, p + size);
    }
    // Nothing of the call is left behind: no pages, no open file, no misuse.
    void expect_clean() const {
        EXPECT_EQ(fw.live_page_count(), 0u);
        EXPECT_EQ(files.open_handles(), 0u);
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }

    // The order of these members matters: files is built on fw and boot is a reference into files.
    // Destruction runs the other way round, so fw outlives both.
    FakeFirmware fw;
    FakeFiles files{fw};
    // The volume of the loaded image, where names without a device path are opened.
    FakeFiles::Volume &boot = files.add_volume(u"HD(1)", true);
    u32 address = untouched;
    u32 size = untouched;
};

// ---- search and names --------------------------------------------------------------------------

struct SearchCase {
    const char *name;
    std::u16string options;
    std::vector<std::u16string> opened;  // names handed to Open, in order
};
// GoogleTest finds this by the parameter's type and prints the case name in failure messages
// instead of the raw bytes of the struct. The other case types have one for the same reason.
void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class OptionFileSearch : public OptionFiles, public ::testing::WithParamInterface<SearchCase> {};

// 255 units is the longest name that is kept; the name field has 256 units and the last one is for
// the NUL.
const std::u16string long_name(255, u'x');

// One set of files serves all cases. Where a case opens two files, their contents differ in seed
// and length, so a swapped order changes the block as well as the list of names.
TEST_P(OptionFileSearch, OpensEveryNamedFileInOrder) {
    const SearchCase &c = GetParam();
    const std::vector<u8> a = pattern(100, 1), b = pattern(200, 2);
    boot.put(u"a", a);
    boot.put(u"b", b);
    boot.put(u"boot\\x.img", a);
    boot.put(u"a\tb", b);
    boot.put(long_name, a);
    files.set_load_options(c.options);

    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(files.opened_names(), c.opened);
    std::vector<u8> expected;
    for (auto &n : c.opened) {
        // Mirrors the put calls above: "b" and "a<tab>b" hold the 200-byte pattern, the other
        // names the 100-byte one.
        const std::vector<u8> &d = (n == u"b" || n == u"a\tb") ? b : a;
        expected.insert(expected.end(), d.begin(), d.end());
    }
    // Checked apart from the contents because block() cuts its copy by this same size.
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(block(), expected);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(files.open_handles(), 0u);
}

// The match needs no word start, so "xinitrd=a" names "a". In "/\/boot/x.img" the three leading
// separators are dropped and the inner slash becomes a backslash. The NUL case passes its length,
// 8 + 1 + 8 = 17 units, because a string built from the pointer alone would end at the NUL. A tab
// does not end a name, but a space, a line feed and a NUL do.
INSTANTIATE_TEST_SUITE_P(
    Names, OptionFileSearch,
    ::testing::Values(
        SearchCase{"TwoOccurrences", u"initrd=a initrd=b", {u"a", u"b"}},
        SearchCase{"InsideALongerWord", u"xinitrd=a", {u"a"}},
        SearchCase{"LeadingSlashesOfEitherKindInnerOnesTurned", u"initrd=/\\/boot/x.img", {u"boot\\x.img"}},
        SearchCase{"NulEndsTheName", std::u16string(u"initrd=a\0initrd=b", 17), {u"a", u"b"}},
        SearchCase{"LineFeedEndsTheName", u"initrd=a\ninitrd=b", {u"a", u"b"}},
        SearchCase{"TabIsPartOfTheName", u"initrd=a\tb", {u"a\tb"}},
        SearchCase{"OtherWordsAround", u"quiet initrd=b root=/dev/x", {u"b"}},
        // The 256th unit is not consumed: the search finds the next option right there.
        SearchCase{"NameCutAt255Units", u"initrd=" + long_name + u"initrd=b", {long_name, u"b"}}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return info.param.name; });

// The last two texts end right behind "dtb=": an option with no text after it names nothing. This
// differs from "dtb= x", where a separator follows and the empty name is refused with
// EFI_NOT_FOUND. Here both outputs are written as 0, so the caller gets an empty result and no
// error message.
TEST_F(OptionFiles, NothingNamedIsNotReadyWithZeroOutputs) {
    boot.put(u"a", pattern(10, 1));
    for (const std::u16string options : {u"", u"root=/dev/x", u"dtb=", u"quiet dtb="}) {
        files.set_load_options(options);
        EXPECT_EQ(load(u"dtb=", 8), EFI_NOT_READY);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_EQ(fw.console_text(), "");
}

// The size of 64 claims 32 units of text, but the null pointer must win. The empty call list shows
// that the load returns before it asks the firmware for anything.
TEST_F(OptionFiles, NullOptionsWithASizeNameNothing) {
    boot.put(u"a", pattern(10, 1));
    fw.loaded_image.LoadOptions = nullptr;
    fw.loaded_image.LoadOptionsSize = 64;
    for (const auto &[option, bytes] : {std::pair{u"dtb=", 8}, std::pair{u"initrd=", 14}}) {
        EXPECT_EQ(load(option, bytes), EFI_NOT_READY);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(fw.calls().empty());
}

TEST_F(OptionFiles, ALongNameIsCutAndTheRestSearched) {
    // 300 units: 255 form the name; the 45 after it name nothing.
    boot.put(long_name, pattern(10, 1));
    files.set_load_options(u"initrd=" + std::u16string(300, u'x'));
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(files.opened_names(), std::vector<std::u16string>{long_name});
}

// Only the whole units within LoadOptionsSize are searched, also after the working copy has
// advanced past a name: the text behind the size names nothing.
struct OptionsSizeCase {
    // The text is longer than bytes admits, and the files that the excess would name do exist, so
    // reading too far opens a wrong file instead of going unnoticed.
    const char *name;
    std::u16string options;
    UINT32 bytes;  // LoadOptionsSize
};
void PrintTo(const OptionsSizeCase &c, std::ostream *os) { *os << c.name; }

class OptionFileOptionsSize : public OptionFiles, public ::testing::WithParamInterface<OptionsSizeCase> {};

TEST_P(OptionFileOptionsSize, TextBehindTheSizeIsNotSearched) {
    const OptionsSizeCase &c = GetParam();
    boot.put(u"a", pattern(10, 1));
    boot.put(u"b", pattern(10, 2));
    boot.put(u"ab", pattern(10, 3));
    files.set_load_options(c.options);
    // Must come after set_load_options, which sets up the options as a whole; this then shortens
    // only the size.
    fw.loaded_image.LoadOptionsSize = c.bytes;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(files.opened_names(), std::vector<std::u16string>{u"a"});
}

// 19 bytes are 9 whole units, "initrd=a ", and the odd byte is dropped. 32 bytes are 16 units and
// end right behind the second "initrd=", which then names nothing although "b" follows in memory.
// 16 bytes are 8 units, so the name is "a" and not "ab".
INSTANTIATE_TEST_SUITE_P(
    Sizes, OptionFileOptionsSize,
    ::testing::Values(OptionsSizeCase{"OddLastByteIsNoUnit", u"initrd=a initrd=b", 19},
                      OptionsSizeCase{"OptionEndsTheSize", u"initrd=a initrd=b", 32},
                      OptionsSizeCase{"NameEndsAtTheSize", u"initrd=ab", 16}),
    [](const ::testing::TestParamInfo<OptionsSizeCase> &info) { return info.param.name; });

// An empty file is opened and closed but needs no pages. If the total stays 0 the result is the
// same as with nothing named: EFI_NOT_READY and zero outputs.
TEST_F(OptionFiles, EmptyFilesAddNothing) {
    const std::vector<u8> a = pattern(100, 1);
    boot.put(u"e", {});
    boot.put(u"a", a);
    files.set_load_options(u"initrd=e initrd=e");
    EXPECT_EQ(load(), EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    files.set_load_options(u"initrd=e initrd=a initrd=e");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), a);
    // The count runs over both loads of this test, so the single allocation belongs to "a"; the
    // empty files before and after it asked for none.
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(OptionFiles, ReadsInAsManyPiecesAsTheFileGives) {
    const std::vector<u8> a = pattern(10000, 3);
    boot.put(u"a", a).read_chunk = 999;
    files.set_load_options(u"initrd=a");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), a);
    // Ten reads of 999 bytes give 9990 and the eleventh gives the last 10. The loop stops once the
    // reported size is reached, with no further read to look for the end of the file.
    EXPECT_EQ(fw.count("Read"), 11u);
}

// ---- the block ---------------------------------------------------------------------------------

struct GrowthCase {
    const char *name;
    // File sizes in bytes.
    size_t first, second;
    // Expected AllocatePages and FreePages calls, and the pages still held after the load.
    size_t allocations, releases, pages;
};
void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.name; }

class OptionFileGrowth : public OptionFiles, public ::testing::WithParamInterface<GrowthCase> {};

// A block that is too small is replaced by a larger one: allocate, copy what is loaded so far,
// release the old one. The comparison with both patterns shows that the first file survives the
// move.
TEST_P(OptionFileGrowth, BlockIsReplacedOnlyWhenItsPagesDoNotSuffice) {
    const GrowthCase &c = GetParam();
    const std::vector<u8> a = pattern(c.first, 1), b = pattern(c.second, 2);
    boot.put(u"a", a);
    boot.put(u"b", b);
    files.set_load_options(u"initrd=a initrd=b");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), concat({&a, &b}));
    EXPECT_EQ(fw.count("AllocatePages"), c.allocations);
    EXPECT_EQ(fw.count("FreePages"), c.releases);
    EXPECT_EQ(fw.live_page_count(), c.pages);
    // An ASSERT, because the lines below index the first element. The one live allocation must be
    // the block handed to the caller, who has to give it back.
    ASSERT_EQ(fw.live_allocations().size(), 1u);
    EXPECT_EQ(fw.live_allocations()[0].address, address);
    EXPECT_EQ(fw.live_allocations()[0].type, u32(EfiLoaderData));
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// 3000 + 2000 = 5000 bytes need two pages where the first file had one, hence two allocations and
// one release. 1000 + 2000 = 3000 still fits the 4096 bytes already held. 4096 fills its page to
// the last byte, so a single further byte forces a new block.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OptionFileGrowth,
    ::testing::Values(GrowthCase{"SecondNeedsAnotherPage", 3000, 2000, 2, 1, 2},
                      GrowthCase{"BothFitOnePage", 1000, 2000, 1, 0, 1},
                      GrowthCase{"FirstFillsItsPageExactly", 4096, 1, 2, 1, 2},
                      GrowthCase{"OneByteFilesTakeOnePage", 1, 1, 1, 0, 1}),
    [](const ::testing::TestParamInfo<GrowthCase> &info) { return info.param.name; });

TEST_F(OptionFiles, SoftLimitFirstThenHardLimitOnlyWhenOutOfResources) {
    const std::vector<u8> a = pattern(5000, 1);
    boot.put(u"a", a);
    files.set_load_options(u"initrd=a");
    // Limits are the last address a block may touch, hence the - 1. Both lie above backed_base, so
    // the fake can really serve pages under them.
    const u32 soft = fw.backed_base() + (8u << 20) - 1;
    const u32 hard = fw.backed_base() + (32u << 20) - 1;

    // Room under the soft limit: one try, below it.
    EXPECT_EQ(load(u"initrd=", 14, soft, hard), EFI_SUCCESS);
    // 5000 bytes take two pages. The end of the second page is compared, not only its start, since
    // the whole block has to lie under the limit.
    EXPECT_LE(address + 2 * 4096 - 1, soft);
    give_back_pages(size, address);

    // EFI_OUT_OF_RESOURCES under the soft limit: a second try under the hard limit.
    fw.fail_call("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(u"initrd=", 14, soft, hard), EFI_SUCCESS);
    EXPECT_EQ(fw.count("AllocatePages"), 3u);
    EXPECT_LE(address + 2 * 4096 - 1, hard);
    EXPECT_EQ(block(), a);
    give_back_pages(size, address);
    // A refusal that the retry makes good prints nothing.
    EXPECT_EQ(fw.console_text(), "");

    // Any other failure ends the load.
    fw.fail_call("AllocatePages", 4, EFI_NOT_FOUND);
    EXPECT_EQ(load(u"initrd=", 14, soft, hard), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("AllocatePages"), 4u);
    EXPECT_EQ(fw.console_text(), error("Failed to allocate memory for files"));
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    expect_clean();
}

// A second try makes sense only if the hard limit allows more than the soft one. With equal limits
// the refusal is final after one call; with the soft limit above the hard one, the block must
// still end under the hard limit.
TEST_F(OptionFiles, SoftLimitNotBelowHardGoesStraightUnderTheHardLimit) {
    boot.put(u"a", pattern(100, 1));
    files.set_load_options(u"initrd=a");
    const u32 hard = fw.backed_base() + (16u << 20) - 1;
    fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(u"initrd=", 14, hard, hard), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(load(u"initrd=", 14, no_limit, hard), EFI_SUCCESS);
    EXPECT_LE(address + 4095, hard);
}

// The first page ends at 0xfff, so no page fits under 0x800. Rounded down to a page the limit
// becomes 0, and 0 - 1 in 32 bits is 0xffffffff, which would allow every address. The load must
// refuse by itself, as the AllocatePages count of 0 shows.
TEST_F(OptionFiles, HardLimitBelowTheFirstPageTakesNothing) {
    // The limit's rounding must not wrap round to "anywhere below 4 GiB".
    boot.put(u"a", pattern(100, 1));
    files.set_load_options(u"initrd=a");
    EXPECT_EQ(load(u"initrd=", 14, 0x800, 0x800), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_EQ(fw.console_text(), error("Failed to allocate memory for files"));
    expect_clean();
}

// ---- device-path names -------------------------------------------------------------------------

class OptionFilePaths : public OptionFiles {
  protected:
    // The same name is put on both volumes with different contents, so comparing the block tells
    // which volume served the file.
    void SetUp() override {
        OptionFiles::SetUp();
        files.install_path_from_text();
        other.put(u"boot\\x", from_other);
        boot.put(u"boot\\x", from_boot);
    }
    FakeFiles::Volume &other = files.add_volume(u"HD(2)");
    // 300 and 200 bytes with different seeds: size and contents both give away a file taken from
    // the wrong volume.
    const std::vector<u8> from_other = pattern(300, 9), from_boot = pattern(200, 4);
};

// The text goes to the converter as typed, with its slashes unturned. The name opened then comes
// from the file-path node and keeps its leading backslash, while a plain name loses its leading
// separators.
TEST_F(OptionFilePaths, DevicePathNameOpensItsOwnVolume) {
    files.set_load_options(u"initrd=HD(2)/boot/x initrd=HD(2)\\boot\\x");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), concat({&from_other, &from_other}));
    EXPECT_EQ(files.opened_names(), (std::vector<std::u16string>{u"\\boot\\x", u"\\boot\\x"}));
    EXPECT_EQ(files.converted_texts(), (std::vector<std::u16string>{u"HD(2)/boot/x", u"HD(2)\\boot\\x"}));
    // The protocol is looked up once and kept.
    EXPECT_EQ(fw.count("LocateProtocol"), 1u);
    EXPECT_NE(path_from_text_proto, nullptr);
    // A successful load leaves the pages with the caller, so they must go back before expect_clean
    // counts them.
    give_back_pages(size, address);
    expect_clean();
}

// The protocol is present here, but the text leads to no other volume. That is the normal case for
// a plain name, so the fallback prints nothing.
TEST_F(OptionFilePaths, PlainNameFallsBackToTheImageVolume) {
    files.set_load_options(u"initrd=boot/x");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(block(), from_boot);
    EXPECT_EQ(fw.console_text(), "");
}

// A failed lookup is not remembered. Files one and two are opened on the image's volume under the
// whole text with its slashes turned; the third lookup succeeds, so the third file is converted
// and comes from HD(2).
TEST_F(OptionFilePaths, MissingProtocolIsLookedUpAgainForEachFile) {
    FakeFirmware &f = fw;
    f.fail_call("LocateProtocol", 1, EFI_NOT_FOUND);
    f.fail_call("LocateProtocol", 2, EFI_NOT_FOUND);
    // Without the protocol the whole text is a name on the image volume.
    boot.put(u"HD(2)\\boot\\x", from_boot);
    files.set_load_options(u"initrd=HD(2)/boot/x initrd=HD(2)/boot/x initrd=HD(2)/boot/x");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.count("LocateProtocol"), 3u);
    EXPECT_EQ(fw.count("ConvertTextToDevicePath"), 1u);
    EXPECT_EQ(block(), concat({&from_boot, &from_boot, &from_other}));
}

// A refused lookup that leaves something in the out value still counts as no protocol.
unsigned refused_lookups = 0;

// The firmware table takes a plain function pointer, which cannot carry state, so the calls are
// counted in a global that the test resets.
EFI_STATUS EFIAPI refused_locate_protocol(const EFI_GUID *, VOID *, VOID **interface) {
    ++refused_lookups;
    *interface = reinterpret_cast<VOID *>(uintptr_t(0x10));
    return EFI_NOT_FOUND;
}

// The status decides, not the out value. Had the bogus pointer been kept, the second file would
// skip the lookup and call through it; two lookups for two files show that it was dropped.
TEST_F(OptionFilePaths, RefusedLookupKeepsNoProtocol) {
    refused_lookups = 0;
    fw.boot_services.LocateProtocol = refused_locate_protocol;
    files.set_load_options(u"initrd=boot/x initrd=boot/x");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(path_from_text_proto, nullptr);
    EXPECT_EQ(refused_lookups, 2u);
    EXPECT_EQ(block(), concat({&from_boot, &from_boot}));
}

TEST_F(OptionFilePaths, UnexpectedNodeAfterTheVolumeEndsTheLoad) {
    // A device path closes with a 4-byte end node. It is cut off so that another node can follow
    // the volume, and a fresh end node is added afterwards.
    std::vector<u8> path(other.path.begin(), other.path.end() - 4);
    for (u8 byte : FakeFiles::node(MESSAGING_DEVICE_PATH, 0x0b, std::vector<u8>(8, 0))) path.push_back(byte);
    for (u8 byte : FakeFiles::end_node()) path.push_back(byte);
    files.map_text(u"odd", path);
    // The image's volume does hold "odd", so a fallback would succeed. The load has to end
    // instead, since the path did lead to a volume but went on with something other than a file.
    boot.put(u"odd", from_boot);
    files.set_load_options(u"initrd=odd");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Unexpected device path node type: (3, b)\r\n");
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
    EXPECT_EQ(fw.count("Open"), 0u);
    EXPECT_EQ(address, untouched);
    expect_clean();
}

// The file-path node's name replaces the typed one; it is always ended inside its field.
struct NodeNameCase {
    const char *name;
    std::vector<u8> body;  // PathName bytes as the node holds them
    std::u16string opened;
};
void PrintTo(const NodeNameCase &c, std::ostream *os) { *os << c.name; }

class OptionFileNodeName : public OptionFilePaths, public ::testing::WithParamInterface<NodeNameCase> {};

// The vector starts as zeros, so with nul set the two extra bytes are already the terminator: "\k"
// gives 6 bytes with it and 4 without.
std::vector<u8> units_bytes(const std::u16string &s, bool nul) {
    std::vector<u8> v((s.size() + nul) * 2, 0);
    std::memcpy(v.data(), s.data(), s.size() * 2);
    return v;
}

// The typed text has 31 units, more than some of the node names. If a node name without a NUL were
// copied over it and not ended, the rest of the typed text would show behind it, as behind "abc".
TEST_P(OptionFileNodeName, NameTakenFromTheNode) {
    const NodeNameCase &c = GetParam();
    std::vector<u8> path(other.path.begin(), other.path.end() - 4);
    for (u8 byte : FakeFiles::node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, c.body)) path.push_back(byte);
    for (u8 byte : FakeFiles::end_node()) path.push_back(byte);
    files.map_text(u"HD(2)/typed-name-that-is-longer", path);
    // The fake volume stores names without their leading backslashes, so "\k" is put as "k" while
    // the opened name is still compared as "\k".
    other.put(c.opened.substr(c.opened.find_first_not_of(u'\\')), from_other);
    files.set_load_options(u"initrd=HD(2)/typed-name-that-is-longer");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(files.opened_names(), std::vector<std::u16string>{c.opened});
}

// The name field holds 256 units with its NUL, so 256, 300 and 400 units are all cut to 255. The
// 200 units without NUL are 400 bytes, and with the 4-byte header the node is 404 long, 0x194.
// Reading only the low byte, 0x94, would give 148 - 4 = 144 bytes and a name of 72 units.
INSTANTIATE_TEST_SUITE_P(
    Nodes, OptionFileNodeName,
    ::testing::Values(NodeNameCase{"WithItsNul", units_bytes(u"\\k", true), u"\\k"},
                      NodeNameCase{"ShortWithoutNul", units_bytes(u"abc", false), u"abc"},
                      NodeNameCase{"FullFieldWithoutNul", units_bytes(std::u16string(256, u'y'), false),
                                   std::u16string(255, u'y')},
                      NodeNameCase{"LongerThanTheField", units_bytes(std::u16string(400, u'z'), true),
                                   std::u16string(255, u'z')},
                      // Lengths of 256 bytes and more: the high length byte counts 256 each.
                      NodeNameCase{"OverAByteLongWithoutNul", units_bytes(std::u16string(200, u'w'), false),
                                   std::u16string(200, u'w')},
                      NodeNameCase{"HalfAFieldLongerThanTheField", units_bytes(std::u16string(300, u'v'), true),
                                   std::u16string(255, u'v')}),
    [](const ::testing::TestParamInfo<NodeNameCase> &info) { return info.param.name; });

// A name that is empty, or nothing but separators, would open the volume's root directory:
// it is refused as a file that cannot be opened, and the load ends there.
struct EmptyNameCase {
    const char *name;
    const char16_t *option;
    s32 option_bytes;
    std::u16string options;
    std::vector<u8> node_name;  // PathName of the file-path node that "HD(2)/n" converts to
    std::string shown;          // the name in the message
};
void PrintTo(const EmptyNameCase &c, std::ostream *os) { *os << c.name; }

class OptionFileEmptyName : public OptionFilePaths, public ::testing::WithParamInterface<EmptyNameCase> {};

// The volume is opened before the name is judged, so it must be closed again: one OpenVolume, one
// Close. The file "a" exists, so a load that skipped the bad name and went on would succeed and
// fail this test.
TEST_P(OptionFileEmptyName, IsRefusedWithoutOpeningAnything) {
    const EmptyNameCase &c = GetParam();
    std::vector<u8> path(other.path.begin(), other.path.end() - 4);
    for (u8 byte : FakeFiles::node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, c.node_name)) path.push_back(byte);
    for (u8 byte : FakeFiles::end_node()) path.push_back(byte);
    files.map_text(u"HD(2)/n", path);
    boot.put(u"a", from_boot);
    files.set_load_options(c.options);
    EXPECT_EQ(load(c.option, c.option_bytes), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(), error("Failed to open file: " + c.shown));
    EXPECT_TRUE(files.opened_names().empty());
    EXPECT_EQ(fw.count("OpenVolume"), 1u);
    EXPECT_EQ(fw.count("Close"), 1u);
    EXPECT_EQ(address, untouched);
    expect_clean();
}

// Separators typed in front of a plain name are dropped, so the message shows an empty name for
// "/" and "\/\". A node's name keeps them, only turned, so the last case shows three backslashes.
// The NUL case has 7 + 1 + 1 + 1 = 10 units, and the "a" behind the NUL is not part of the name.
INSTANTIATE_TEST_SUITE_P(
    Names, OptionFileEmptyName,
    ::testing::Values(
        EmptyNameCase{"InitrdSpace", u"initrd=", 14, u"initrd= initrd=a", {}, ""},
        EmptyNameCase{"InitrdSlash", u"initrd=", 14, u"initrd=/", {}, ""},
        EmptyNameCase{"InitrdSeparatorsOfBothKinds", u"initrd=", 14, u"initrd=\\/\\ initrd=a", {}, ""},
        EmptyNameCase{"InitrdNulAfterTheSlash", u"initrd=", 14, std::u16string(u"initrd=/\0a", 10), {}, ""},
        EmptyNameCase{"DtbSlash", u"dtb=", 8, u"dtb=/", {}, ""},
        EmptyNameCase{"DtbSpace", u"dtb=", 8, u"dtb= x", {}, ""},
        EmptyNameCase{"NodeNameEmpty", u"initrd=", 14, u"initrd=HD(2)/n", units_bytes(u"", true), ""},
        EmptyNameCase{"NodeOfOnlyItsHeader", u"initrd=", 14, u"initrd=HD(2)/n", {}, ""},
        EmptyNameCase{"NodeNameOnlySeparators", u"initrd=", 14, u"initrd=HD(2)/n",
                      units_bytes(u"\\/\\", true), "\\\\\\"}),
    [](const ::testing::TestParamInfo<EmptyNameCase> &info) { return info.param.name; });

// A node too short for its own header carries no name: it is no file-path node.
EFI_STATUS EFIAPI short_node_locate(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    // Type, subtype and a length of 2, low byte first, then an end node. A header alone takes 4
    // bytes, so taking it off this length would go below zero. The array is static because the
    // caller uses the pointer after this function has returned.
    static u8 node[] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0, 0x7f, 0xff, 4, 0};
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(node);
    *device = FakeFirmware::current()->loaded_image.DeviceHandle;
    return EFI_SUCCESS;
}

// Type and subtype are those of a file-path node, as the (4, 4) in the message shows, so only the
// length can be the reason for the refusal.
TEST_F(OptionFilePaths, NodeShorterThanItsHeaderIsRefused) {
    fw.boot_services.LocateDevicePath = short_node_locate;
    files.set_load_options(u"initrd=HD(2)/boot/x");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Unexpected device path node type: (4, 4)\r\n");
    expect_clean();
}

struct PathVolumeCase {
    const char *name;
    const char *failing;  // the call of the device-path road that fails
    // The status the firmware call is made to return; result is what the load makes of it.
    EFI_STATUS status;
    EFI_STATUS result;
    std::string console;
};
void PrintTo(const PathVolumeCase &c, std::ostream *os) { *os << c.name; }

class OptionFilePathVolume : public OptionFilePaths, public ::testing::WithParamInterface<PathVolumeCase> {};

TEST_P(OptionFilePathVolume, FailureOnTheDevicePathRoad) {
    const PathVolumeCase &c = GetParam();
    // Only the first such call fails. In the OpenVolume cases the second call, for the image's
    // volume, can therefore succeed.
    fw.fail_call(c.failing, 1, c.status);
    files.set_load_options(u"initrd=HD(2)/boot/x");
    EXPECT_EQ(load(), c.result);
    EXPECT_EQ(fw.console_text(), c.console);
    if (c.result == EFI_SUCCESS) {
        // The fallback takes the image's volume, with the name the road had reached.
        EXPECT_EQ(block(), from_boot);
        give_back_pages(size, address);
    } else {
        EXPECT_EQ(address, untouched);
    }
    expect_clean();
}

// When HandleProtocol fails the name is still the typed one, and the image's volume has no
// "HD(2)\boot\x". By the time OpenVolume fails the node's name has replaced it, so the fallback
// finds boot\x there. Only EFI_NOT_FOUND and EFI_UNSUPPORTED fall back; a device error ends the
// load. The volume message is printed even when the fallback succeeds.
INSTANTIATE_TEST_SUITE_P(
    Roads, OptionFilePathVolume,
    ::testing::Values(
        PathVolumeCase{"HandleProtocolFallsBack", "HandleProtocol", EFI_DEVICE_ERROR, EFI_NOT_FOUND,
                       error("Failed to open file: HD(2)\\boot\\x")},
        PathVolumeCase{"OpenVolumeNotFoundFallsBackWithTheNodeName", "OpenVolume", EFI_NOT_FOUND,
                       EFI_SUCCESS, error("Failed to open volume")},
        PathVolumeCase{"OpenVolumeUnsupportedFallsBack", "OpenVolume", EFI_UNSUPPORTED, EFI_SUCCESS,
                       error("Failed to open volume")},
        PathVolumeCase{"OpenVolumeOtherFailureEnds", "OpenVolume", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                       error("Failed to open volume")}),
    [](const ::testing::TestParamInfo<PathVolumeCase> &info) { return info.param.name; });

// ---- failures ----------------------------------------------------------------------------------

TEST_F(OptionFiles, MissingOutputPointerDoesNothing) {
    files.set_load_options(u"initrd=a");
    u32 out = untouched;
    // Each output pointer is null in turn. The other output must stay unwritten and the firmware
    // uncalled, so the check comes before any work.
    EXPECT_EQ(load_option_files(&fw.loaded_image, u"initrd=", 14, no_limit, no_limit, nullptr, &out),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(&fw.loaded_image, u"initrd=", 14, no_limit, no_limit, &out, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, untouched);
    EXPECT_TRUE(fw.calls().empty());
}

TEST_F(OptionFiles, ImageDeviceWithoutFileSystem) {
    // A fresh handle carries no file system protocol, so the load ends at the image's device
    // before any volume is opened.
    fw.loaded_image.DeviceHandle = fw.new_handle();
    files.set_load_options(u"initrd=a");
    EXPECT_EQ(load(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), error("Failed to handle fs_proto"));
    EXPECT_EQ(address, untouched);
    expect_clean();
}

struct FileFailureCase {
    const char *name;
    const char *failing;
    // Counted from 1 over the calls of that name.
    unsigned nth;
    EFI_STATUS status;
    std::string console;
};
void PrintTo(const FileFailureCase &c, std::ostream *os) { *os << c.name; }

class OptionFileFailure : public OptionFiles, public ::testing::WithParamInterface<FileFailureCase> {};

// Three files; the failure hits the third, so the block of the first two must go back.
TEST_P(OptionFileFailure, FailureAtTheThirdFileReleasesEverything) {
    const FileFailureCase &c = GetParam();
    // Three times 3000 bytes makes totals of 3000, 6000 and 9000, that is 1, 2 and 3 pages. Each
    // file therefore needs a new block and makes exactly one call of each kind, so the third call
    // always belongs to the third file. Other sizes would need other call numbers.
    boot.put(u"a", pattern(3000, 1));
    boot.put(u"b", pattern(3000, 2));
    boot.put(u"c", pattern(3000, 3));
    files.set_load_options(u"initrd=a initrd=b initrd=c");
    fw.fail_call(c.failing, c.nth, c.status);
    EXPECT_EQ(load(), c.status);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    // The volume is opened anew for each file, even when all of them lie on the same one.
    EXPECT_EQ(fw.count("OpenVolume"), 3u);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OptionFileFailure,
    ::testing::Values(
        FileFailureCase{"OpenVolume", "OpenVolume", 3, EFI_DEVICE_ERROR, error("Failed to open volume")},
        FileFailureCase{"Open", "Open", 3, EFI_NOT_FOUND, error("Failed to open file: c")},
        FileFailureCase{"GetInfo", "GetInfo", 3, EFI_DEVICE_ERROR, error("Failed to get file info")},
        FileFailureCase{"AllocatePages", "AllocatePages", 3, EFI_OUT_OF_RESOURCES,
                        error("Failed to allocate memory for files")},
        FileFailureCase{"Read", "Read", 3, EFI_DEVICE_ERROR, error("Failed to read file")}),
    [](const ::testing::TestParamInfo<FileFailureCase> &info) { return info.param.name; });

// Read answers that end the load as a failed read: no progress (the file is shorter than
// GetInfo says, so Read answers 0 bytes once its data is used up), or more bytes than asked.
struct ReadAnswerCase {
    const char *name;
    // In bytes: what the file really holds, the size GetInfo reports, the most one Read gives (0
    // sets no cap), and how much an answer exceeds the request.
    u32 holds, reported, read_chunk, over_read;
    size_t reads;
};
void PrintTo(const ReadAnswerCase &c, std::ostream *os) { *os << c.name; }

class OptionFileReadAnswer : public OptionFiles, public ::testing::WithParamInterface<ReadAnswerCase> {};

// No firmware call is set to fail here. EFI_LOAD_ERROR comes from the load judging the byte count
// of an answer.
TEST_P(OptionFileReadAnswer, EndsTheLoad) {
    const ReadAnswerCase &c = GetParam();
    FakeFiles::File &a = boot.put(u"a", pattern(c.holds, 1));
    a.reported_size = c.reported;
    a.read_chunk = c.read_chunk;
    a.over_read = c.over_read;
    files.set_load_options(u"initrd=a");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.count("Read"), c.reads);
    EXPECT_EQ(fw.console_text(), error("Failed to read file"));
    EXPECT_EQ(address, untouched);
    expect_clean();
}

// NoProgress reads 2000, 2000, 1000 and then 0 bytes while 4000 are still due, so the fourth read
// ends the load instead of looping for ever. MoreThanAsked asks for 5000 and is told 5001, which
// already ends it at the first read.
INSTANTIATE_TEST_SUITE_P(Reads, OptionFileReadAnswer,
                         ::testing::Values(ReadAnswerCase{"NoProgress", 5000, 9000, 2000, 0, 4},
                                           ReadAnswerCase{"MoreThanAsked", 10000, 5000, 0, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each file is closed before its volume, on every road that opened both.
struct CloseCase {
    const char *name;
    const char *failing;  // fails once (empty: none)
    unsigned nth;
    // Files and volumes in the order they were closed, volumes under their device text.
    std::vector<std::u16string> closed;
};
void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class OptionFileClose : public OptionFiles, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(OptionFileClose, FileBeforeVolume) {
    const CloseCase &c = GetParam();
    files.install_path_from_text();
    boot.put(u"a", pattern(100, 1));
    files.add_volume(u"HD(2)").put(u"b", pattern(100, 2));
    files.set_load_options(u"initrd=a initrd=HD(2)/b");
    // An empty string means that nothing is made to fail. The result of the load is not checked,
    // because some cases succeed and others do not; only the closing counts here.
    if (*c.failing) fw.fail_call(c.failing, c.nth, EFI_DEVICE_ERROR);
    load();
    EXPECT_EQ(files.closed(), c.closed);
    EXPECT_EQ(files.open_handles(), 0u);
}

// If the second Open fails there is no file "b" to close, but its volume HD(2) still is. A failing
// first Read ends the load at "a", so HD(2) does not appear.
INSTANTIATE_TEST_SUITE_P(
    Roads, OptionFileClose,
    ::testing::Values(CloseCase{"BothLoaded", "", 0, {u"a", u"HD(1)", u"b", u"HD(2)"}},
                      CloseCase{"OpenFails", "Open", 2, {u"a", u"HD(1)", u"HD(2)"}},
                      CloseCase{"GetInfoFails", "GetInfo", 2, {u"a", u"HD(1)", u"b", u"HD(2)"}},
                      CloseCase{"ReadFails", "Read", 1, {u"a", u"HD(1)"}}),
    [](const ::testing::TestParamInfo<CloseCase> &info) { return info.param.name; });

struct HugeFileCase {
    const char *name;
    size_t first;       // a real file before the huge one
    u64 reported_size;  // FileSize of the second
};
void PrintTo(const HugeFileCase &c, std::ostream *os) { *os << c.name; }

class OptionFileHuge : public OptionFiles, public ::testing::WithParamInterface<HugeFileCase> {};

// With first at 0 the file "a" is empty and takes no pages, so the refusal comes before any
// allocation. With 5000 bytes its block was allocated and read, and has to be released again.
TEST_P(OptionFileHuge, TotalPast32BitsIsRefused) {
    const HugeFileCase &c = GetParam();
    boot.put(u"a", pattern(c.first, 1));
    boot.put(u"huge", pattern(10, 2)).reported_size = c.reported_size;
    files.set_load_options(u"initrd=a initrd=huge");
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), error("Failed to allocate memory for files"));
    EXPECT_EQ(fw.count("AllocatePages"), c.first ? 1u : 0u);
    EXPECT_EQ(fw.count("Read"), c.first ? 1u : 0u);
    EXPECT_EQ(address, untouched);
    expect_clean();
}

// The largest total whose page multiple fits 32 bits is asked of the firmware (which has no
// such room here), not refused beforehand.
TEST_F(OptionFiles, LargestTotalIsAskedOfTheFirmware) {
    // 0xfffff000 is itself a multiple of 4096, so rounding leaves it as it is. One byte more would
    // round up to 2^32, which no longer fits.
    boot.put(u"huge", pattern(10, 2)).reported_size = 0xfffff000;
    files.set_load_options(u"initrd=huge");
    // The exact status is the firmware's answer, so only the failure is checked.
    EXPECT_NE(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), error("Failed to allocate memory for files"));
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(fw.count("Read"), 0u);
    EXPECT_EQ(address, untouched);
    expect_clean();
}

// Cut to 32 bits, 0x100000010 would pass for 16 bytes and 0x100000000 for an empty file. 5000 +
// 0xffffff00 wraps to 4744, which would seem to fit the two pages already held. In the last case
// the sum is 0xfffff001: it fits 32 bits, but its page multiple does not.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OptionFileHuge,
    ::testing::Values(HugeFileCase{"AboveFourGiB", 0, 0x100000010ull},
                      HugeFileCase{"ExactlyFourGiB", 0, 0x100000000ull},
                      HugeFileCase{"PageMultiplePastFourGiB", 0, 0xfffff001ull},
                      HugeFileCase{"SumWraps", 5000, 0xffffff00ull},
                      HugeFileCase{"SumsPageMultiplePastFourGiB", 5000, 0xfffff000ull - 4999}),
    [](const ::testing::TestParamInfo<HugeFileCase> &info) { return info.param.name; });

// Every firmware call of a two-file load through both kinds of volume, failed in turn.
TEST(OptionFilesSweep, EveryFailingCallReleasesEverything) {
    const std::vector<u8> a = pattern(3000, 1), b = pattern(3000, 2);
    std::unique_ptr<FakeFiles> files;
    u32 address = untouched, size = untouched;
    log_threshold = 7;
    // Takes three steps: prepare a firmware, run the load on it, check the outcome. They run once
    // for each failed call, so whatever outlives a run has to be reset in the first two.
    const unsigned calls = sweep_failures(
        [&](FakeFirmware &fw) {
            path_from_text_proto = nullptr;
            // Destroys the old files first. The assignment alone would build the new object while
            // the old one, tied to the previous run's firmware, still exists.
            files.reset();
            files = std::make_unique<FakeFiles>(fw);
            files->add_volume(u"HD(1)", true).put(u"a", a);
            files->add_volume(u"HD(2)").put(u"b", b);
            files->install_path_from_text();
            files->set_load_options(u"initrd=a initrd=HD(2)/b");
        },
        [&](FakeFirmware &fw) {
            address = untouched;
            size = untouched;
            return load_option_files(&fw.loaded_image, u"initrd=", 14, no_limit, no_limit, &address,
                                     &size);
        },
        [&](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
            EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
            // A refused Close can leave its handle open, and the load cannot help that.
            if (run.failed_name != "Close") {
                EXPECT_EQ(files->open_handles(), 0u);
            }
            if (run.result == EFI_SUCCESS) {
                // The contents below are read by this size, so a wrong one must stop the check.
                // ASSERT leaves only this lambda; the sweep goes on with the next call.
                ASSERT_EQ(size, 6000u);
                auto *p = static_cast<const u8 *>(run.fw.host(address));
                EXPECT_EQ(std::vector<u8>(p, p + size), concat({&a, &b}));
                // A refused FreePages leaves the first block behind; nothing else may stay.
                EXPECT_EQ(run.fw.live_page_count(), run.failed_name == "FreePages" ? 3u : 2u);
            } else {
                EXPECT_EQ(address, untouched);
                EXPECT_EQ(size, untouched);
                EXPECT_EQ(run.fw.live_page_count(), 0u);
                // A failed load must say something, unless the refused call is the one that
                // prints.
                if (run.failed_name != "OutputString") {
                    EXPECT_NE(run.fw.console_text(), "");
                }
            }
        });
    // Guards against a sweep that passes because it hardly ran: a two-file load makes more than 15
    // firmware calls.
    EXPECT_GT(calls, 15u);
    files.reset();
    // The pointer was found in the last run's fake and must not reach the next test.
    path_from_text_proto = nullptr;
}

}  // namespace

// The random-seed table: the RNG protocol's bytes, the "RandomSeed" variable and an earlier
// stage's table, what is installed, wiped, freed and said along every road.
#include "uefi_stub/services/entropy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_devices.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "uefi_stub/log.h"

namespace {

constexpr UINT32 seed_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const std::string alloc_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// No line feed: the next console text follows on the same line.
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Builds recognizable bytes: pattern(0x90, 3) is 0x90, 0x9d, 0xaa. As 13 is odd, the values repeat
// only after 256 bytes, so a shifted or misplaced copy shows up. Different start values keep the
// variable's bytes apart from an earlier table's.
std::vector<u8> pattern(u8 seed, size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8(seed + i * 13);
    return v;
}

// The first n bytes the fake generator is expected to deliver, counted from index 0.
std::vector<u8> rng_bytes(u32 n) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; ++i) v[i] = FakeDevices::Rng::byte_at(i);
    return v;
}

// Appends b to a copy of a, so expected tables can be written as a sum in the order in which the
// sources are stored.
std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes a copy, which stays usable after the block it came from has been wiped or freed.
std::vector<u8> bytes_at(const void *p, size_t n) {
    auto *b = static_cast<const u8 *>(p);
    return std::vector<u8>(b, b + n);
}

// The firmware, its devices, an optional earlier table, and the contents every pool block
// had when FreePool was called on it.
class Seed : public ::testing::Test {
  protected:
    void SetUp() override {
        log_threshold = 7;
        // The hook learns only the name of the call, not which block is being freed, so it records
        // every live pool block before each FreePool. Later snapshots overwrite earlier ones; a
        // freed block is no longer live and drops out, so its last entry shows it as it was when
        // it was freed.
        fw.before_call = [this](const std::string &name) {
            if (name != "FreePool") return;
            for (const auto &a : fw.live_allocations())
                if (a.pool) at_free[a.address] = bytes_at(fw.host(a.address), size_t(a.bytes));
        };
    }
    void TearDown() override { log_threshold = 7; }

    // The claimed seed length and the real block size are separate, so a test can make them
    // disagree. The block starts with the 4-byte length, which is why only block_bytes - 4 pattern
    // bytes are copied.
    entropy_table *add_previous(u32 seed_length, size_t block_bytes) {
        auto *t = static_cast<entropy_table *>(
            fake_earlier_pool_block(fw, EfiACPIReclaimMemory, block_bytes, 0));
        t->seed_length = seed_length;
        const auto bytes = pattern(0x40, block_bytes - 4);
        std::memcpy(t->seed_bytes, bytes.data(), bytes.size());
        fw.install_table(ZALIX_ENTROPY_TABLE_GUID, t);
        return t;
    }
    // The consistent case: the block holds exactly the length field and the seed it claims.
    entropy_table *add_previous(u32 seed_length) { return add_previous(seed_length, 4 + seed_length); }

    // Stores the variable directly in the fake, so this setup does not count as a SetVariable call
    // made by the code under test.
    void put_variable(size_t n) {
        fw.set_variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID, seed_attributes, pattern(0x90, n));
    }
    bool pool_live(const void *p) const {
        for (const auto &a : fw.live_allocations())
            if (a.pool && fw.host(a.address) == p) return true;
        return false;
    }
    // The live pool block that is not the earlier table: the new seed block.
    std::optional<FakeFirmware::Allocation> new_block() const {
        // Relies on the previous field: a test with an earlier table must assign it first, or that
        // table could be returned as the new block.
        for (const auto &a : fw.live_allocations())
            if (a.pool && fw.host(a.address) != previous) return a;
        return std::nullopt;
    }
    // Contents at FreePool of a block that is gone now.
    const std::vector<u8> *freed(const void *p) const {
        // A snapshot alone does not prove that a block was freed, since blocks that stay live are
        // recorded too. Hence the extra pool_live check; the result is null for a block still live
        // or never recorded.
        auto it = at_free.find(u64(reinterpret_cast<uintptr_t>(p)));
        return it == at_free.end() || pool_live(p) ? nullptr : &it->second;
    }

    // The firmware must be declared before the devices: they are constructed with a reference to
    // it and are destroyed first.
    FakeFirmware fw;
    FakeDevices devices{fw};
    entropy_table *previous = nullptr;
    // Keyed by firmware address; filled by the FreePool hook and empty if a test replaces that
    // hook.
    std::map<u64, std::vector<u8>> at_free;
};

// The last two differ in how the RAW request fails: refused as unsupported, which allows a second
// request, or failed with a device error, which does not.
enum class Rng { none, ok, raw_unsupported, raw_fails };

// One combination of sources with its expected outcome. The earlier length is a signed 64-bit
// number, so -1 can mean no table while 0 remains a possible length. The three flags tell whose
// bytes end up in the new table, which holds them in the order protocol, variable, earlier table.
struct SeedCase {
    const char *name;
    Rng rng;
    u32 variable;          // bytes of "RandomSeed"; 0: none
    const char *failing;   // "read" or "delete" of the variable fails, or null
    s64 previous;          // seed length of an earlier table; -1: none
    EFI_STATUS status;
    bool rng_used, variable_used, previous_merged;
    std::string console;
};
// GoogleTest picks this up to show the case name instead of a dump of the structure's bytes.
void PrintTo(const SeedCase &c, std::ostream *os) { *os << c.name; }

class SeedSources : public Seed, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(SeedSources, TableHoldsWhatEachSourceGave) {
    const SeedCase &c = GetParam();
    FakeDevices::Rng *rng = nullptr;
    if (c.rng != Rng::none) {
        rng = &devices.add_rng();
        if (c.rng == Rng::raw_unsupported) rng->raw_status = EFI_UNSUPPORTED;
        if (c.rng == Rng::raw_fails) rng->raw_status = EFI_DEVICE_ERROR;
    }
    if (c.variable) put_variable(c.variable);
    // The first GetVariable call only asks for the size and the second reads the data. Failing the
    // second means that room for the variable has already been reserved when the read goes wrong.
    if (c.failing && std::string(c.failing) == "read") fw.fail_call("GetVariable", 2, EFI_DEVICE_ERROR);
    // The first SetVariable call is the deletion. Bytes that could not be deleted might be offered
    // again on a later boot, so they must not be used as a seed.
    if (c.failing && std::string(c.failing) == "delete")
        fw.fail_call("SetVariable", 1, EFI_WRITE_PROTECTED);
    std::vector<u8> previous_bytes;
    // The copy, length field included, is taken before the call because a merged table is wiped
    // and freed by it.
    if (c.previous >= 0) {
        previous = add_previous(u32(c.previous));
        previous_bytes = bytes_at(previous, 4 + size_t(c.previous));
    }

    EXPECT_EQ(install_entropy_table(), c.status);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});

    // Only the RAW algorithm's refusal as unsupported leads to the default algorithm.
    if (rng) {
        // Compares the complete list of requests, so a superfluous retry fails the test as much as
        // a missing one. Each request must ask for the full seed size, even the one after a
        // refusal.
        std::vector<FakeDevices::Algorithm> asked;
        for (const auto &r : rng->requests) {
            asked.push_back(r.algorithm);
            EXPECT_EQ(r.length, rng_seed_bytes);
        }
        std::vector<FakeDevices::Algorithm> want{FakeDevices::Algorithm::raw};
        if (c.rng == Rng::raw_unsupported) want.push_back(FakeDevices::Algorithm::firmware_default);
        EXPECT_EQ(asked, want);
    }
    // The variable is gone exactly when its bytes were used.
    EXPECT_EQ(fw.variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID) != nullptr,
              c.variable && !c.variable_used);

    auto *installed = static_cast<entropy_table *>(fw.find_table(ZALIX_ENTROPY_TABLE_GUID));
    if (c.status != EFI_SUCCESS) {
        // Nothing new stays; an earlier table stays installed and untouched.
        EXPECT_EQ(installed, previous);
        EXPECT_FALSE(new_block().has_value());
        if (previous) {
            EXPECT_TRUE(pool_live(previous));
            EXPECT_EQ(bytes_at(previous, previous_bytes.size()), previous_bytes);
        }
        return;
    }
    ASSERT_NE(installed, nullptr);
    // Success requires a new block even when an earlier table exists; extending the old one in
    // place would not pass.
    ASSERT_NE(installed, previous);
    // Adds up the sources in their stored order. The first 4 bytes of the earlier copy are its
    // length field and are skipped, as only seed bytes are carried over.
    std::vector<u8> want;
    if (c.rng_used) want = rng_bytes(rng_seed_bytes);
    if (c.variable_used) want = want + pattern(0x90, c.variable);
    if (c.previous_merged) want = want + std::vector<u8>(previous_bytes.begin() + 4, previous_bytes.end());
    EXPECT_EQ(installed->seed_length, want.size());
    EXPECT_EQ(bytes_at(installed->seed_bytes, want.size()), want);

    // The block is sized for every announced source; a variable that was not used leaves
    // zeros in its place.
    const auto block = new_block();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    // The size is fixed before the variable is read, so it counts sources that may fail later.
    // With all three it is 4 + 64 + 32 + 16 = 116 bytes. An earlier table above 512 bytes adds
    // nothing, as it is not merged.
    const u64 announced = 4 + c.variable + (c.rng != Rng::none ? 32 : 0) +
                          (c.previous >= 0 && c.previous <= 512 ? c.previous : 0);
    EXPECT_EQ(block->bytes, announced);
    if (c.variable && !c.variable_used) {
        // The earlier table's bytes move up into the room of an unused variable. With 24 bytes
        // reserved and 16 merged, the seed ends at 4 + 32 + 16 = 52 and the reservation at 4 + 32
        // + 24 = 60, so 8 zero bytes must remain. If the merged bytes cover the whole reservation,
        // there is nothing to check.
        const size_t seed_end = 4 + want.size();
        const size_t reservation_end = 4 + (c.rng != Rng::none ? 32 : 0) + c.variable;
        if (seed_end < reservation_end) {
            EXPECT_EQ(bytes_at(reinterpret_cast<u8 *>(installed) + seed_end, reservation_end - seed_end),
                      std::vector<u8>(reservation_end - seed_end, 0));
        }
    }

    if (c.previous_merged) {
        // Wiped over its seed bytes, then freed.
        const auto *last = freed(previous);
        // A null result means that the table was not freed; the check has to stop here because the
        // snapshot is read next.
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::vector<u8>(last->begin() + 4, last->end()),
                  std::vector<u8>(size_t(c.previous), 0));
        // The new table is the only pool block left, so neither the earlier one nor a temporary
        // buffer remains.
        EXPECT_EQ(fw.live_pool_count(), 1u);
    } else if (previous) {
        // Replaced in the configuration table, neither wiped nor freed.
        EXPECT_TRUE(pool_live(previous));
        EXPECT_EQ(bytes_at(previous, previous_bytes.size()), previous_bytes);
    }
}

// The names become part of the test names and must consist of letters and digits. The rows with
// 512 and 513 bytes stand on both sides of the merge limit. Having no source at all is silent,
// whereas a source that fails prints a warning, followed by the retaining message if an earlier
// table exists.
INSTANTIATE_TEST_SUITE_P(
    Sources, SeedSources,
    ::testing::Values(
        SeedCase{"ProtocolOnly", Rng::ok, 0, nullptr, -1, EFI_SUCCESS, true, false, false, ""},
        SeedCase{"RawUnsupportedAsksTheDefault", Rng::raw_unsupported, 0, nullptr, -1,
                 EFI_SUCCESS, true, false, false, ""},
        SeedCase{"RawFailureIsNotRetried", Rng::raw_fails, 64, nullptr, -1, EFI_SUCCESS, false,
                 true, false, ""},
        SeedCase{"VariableOnly", Rng::none, 64, nullptr, -1, EFI_SUCCESS, false, true, false, ""},
        SeedCase{"VariableOfOneByteOnly", Rng::none, 1, nullptr, -1, EFI_SUCCESS, false, true, false, ""},
        SeedCase{"UndeletableVariableIsNotUsed", Rng::ok, 64, "delete", -1, EFI_SUCCESS, true,
                 false, false, ""},
        SeedCase{"UnreadableVariableIsNotUsed", Rng::ok, 64, "read", -1, EFI_SUCCESS, true,
                 false, false, ""},
        SeedCase{"AllThreeInOrder", Rng::ok, 64, nullptr, 16, EFI_SUCCESS, true, true, true, ""},
        SeedCase{"EarlierTableOf512IsMerged", Rng::ok, 0, nullptr, 512, EFI_SUCCESS, true, false,
                 true, ""},
        SeedCase{"EarlierTableOf513IsOnlyReplaced", Rng::ok, 0, nullptr, 513, EFI_SUCCESS, true,
                 false, false, ""},
        SeedCase{"EarlierTableAfterAnUnusedVariable", Rng::ok, 24, "delete", 16, EFI_SUCCESS,
                 true, false, true, ""},
        SeedCase{"NoSourceKeepsTheEarlierTableSilently", Rng::none, 0, nullptr, 16,
                 EFI_NOT_FOUND, false, false, false, ""},
        SeedCase{"NoSourceAtAll", Rng::none, 0, nullptr, -1, EFI_NOT_FOUND, false, false, false,
                 ""},
        SeedCase{"ProtocolFailsWithoutVariable", Rng::raw_fails, 0, nullptr, 16,
                 EFI_DEVICE_ERROR, false, false, false, obtain_warning + retaining},
        SeedCase{"VariableReadFailsWithoutProtocol", Rng::none, 64, "read", -1, EFI_DEVICE_ERROR,
                 false, false, false, obtain_warning},
        SeedCase{"VariableDeleteFailsWithoutProtocol", Rng::none, 64, "delete", 16,
                 EFI_WRITE_PROTECTED, false, false, false, obtain_warning + retaining}),
    [](const ::testing::TestParamInfo<SeedCase> &info) { return info.param.name; });

// Each round needs a firmware of its own, so this test does without the fixture and sets the log
// level itself.
TEST(SeedAlone, AllocationFailureKeepsEverything) {
    log_threshold = 7;
    for (bool with_previous : {false, true}) {
        SCOPED_TRACE(with_previous ? "with an earlier table" : "alone");
        FakeFirmware fw;
        FakeDevices devices(fw);
        devices.add_rng();
        entropy_table *earlier = nullptr;
        if (with_previous) {
            // 20 bytes are the 4-byte length field plus the 16 seed bytes claimed below.
            earlier = static_cast<entropy_table *>(
                fake_earlier_pool_block(fw, EfiACPIReclaimMemory, 20, 0x33));
            earlier->seed_length = 16;
            fw.install_table(ZALIX_ENTROPY_TABLE_GUID, earlier);
        }
        fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(install_entropy_table(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.console_text(), alloc_warning + (with_previous ? retaining : ""));
        EXPECT_EQ(fw.find_table(ZALIX_ENTROPY_TABLE_GUID), earlier);
        EXPECT_EQ(fw.live_pool_count(), with_previous ? 1u : 0u);
        // Memory is obtained before the generator is asked, so a failed allocation leaves no
        // random bytes behind that would need wiping.
        EXPECT_EQ(fw.count("GetRNG"), 0u);
    }
}

// Installation is the last step that can still fail the whole operation. By then the new block
// holds seed bytes from all three sources, so it must be wiped before it is freed, while the
// earlier table, whose bytes were only copied, has to remain usable.
TEST_F(Seed, RefusedInstallationWipesAndFreesTheNewBlock) {
    devices.add_rng();
    put_variable(40);
    previous = add_previous(16);
    const auto before = bytes_at(previous, 20);
    fw.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_entropy_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), obtain_warning + retaining);
    EXPECT_EQ(fw.find_table(ZALIX_ENTROPY_TABLE_GUID), previous);
    EXPECT_EQ(bytes_at(previous, 20), before);
    ASSERT_EQ(fw.live_pool_count(), 1u);
    // The new block was the other pool block freed: all zeros over its requested size.
    bool seen = false;
    // The earlier table is recorded as well, because it was live when the new block was freed, and
    // is skipped. The new block must be zero over all 4 + 32 + 40 + 16 = 92 bytes, length field
    // included.
    for (const auto &[address, contents] : at_free) {
        if (fw.host(address) == previous) continue;
        seen = true;
        EXPECT_EQ(contents, std::vector<u8>(4 + 32 + 40 + 16, 0));
    }
    EXPECT_TRUE(seen);
    // The variable was read and deleted before: its bytes reached no table and are gone.
    EXPECT_EQ(fw.variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID), nullptr);
}

// Sizes the firmware reports for "RandomSeed" at the probe, whatever the variable holds.
UINTN reported_seed_size = 0;
// Holds the fake's own function for the calls passed on. It lives outside the test because a plain
// firmware function pointer cannot carry captured state.
EFI_GET_VARIABLE real_get_variable = nullptr;
// Answers only the size probe, recognized by a null buffer and a size of 0 for the seed's vendor
// GUID, with the size chosen by the test. Other calls go through to the fake unchanged.
EFI_STATUS EFIAPI get_variable_reporting(const CHAR16 *name, const EFI_GUID *vendor,
                                         UINT32 *attributes, UINTN *size, VOID *data) {
    if (!data && size && *size == 0 && guid_equal(*vendor, ZALIX_ENTROPY_TABLE_GUID)) {
        EFI_STATUS status;
        FakeFirmware::current()->intercept("GetVariable", status, false);
        *size = reported_seed_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    return real_get_variable(name, vendor, attributes, size, data);
}

// The other parts take 4 + 32 + 16 = 52 bytes. 0xffffffff already wraps with the header,
// 0xffffffdc is 2^32 - 36 and wraps once the protocol's bytes are added, and 0xffffffcc is 2^32 -
// 52 and wraps only with the earlier table. Each addition therefore needs its own overflow check;
// a wrapped sum would give a block far too small for the data.
TEST_F(Seed, VariableSizeThatWrapsWithTheRestIsNeverAllocated) {
    devices.add_rng();
    previous = add_previous(16);
    real_get_variable = fw.runtime_services.GetVariable;
    fw.runtime_services.GetVariable = get_variable_reporting;
    // Each wraps 32 bits once the header, the protocol's 32 bytes and the earlier 16 join it.
    for (UINTN size : {0xffffffffu, 0xffffffdcu, 0xffffffccu}) {
        SCOPED_TRACE(size);
        // Each round is compared with the full console text, so the output of the round before has
        // to go.
        fw.clear_console();
        reported_seed_size = size;
        EXPECT_EQ(install_entropy_table(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw.console_text(), alloc_warning + retaining);
    }
    // A wrapping size is turned down before the firmware is asked. The earlier block made by the
    // setup is not counted as a call.
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(fw.find_table(ZALIX_ENTROPY_TABLE_GUID), previous);
    EXPECT_EQ(previous->seed_length, 16u);
    // The largest size that still fits is asked for as it is (and refused by the firmware).
    reported_seed_size = 0xffffffcbu;
    // 0xffffffcb + 52 is exactly 0xffffffff, the largest 32-bit total, so the request reaches
    // AllocatePool and fails only there.
    fw.clear_console();
    EXPECT_EQ(install_entropy_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count("AllocatePool"), 1u);
    EXPECT_EQ(fw.console_text(), alloc_warning + retaining);
}

// The probe reserves 16 bytes, but the read finds 4096 and fails because the buffer is too small.
// GetVariable then reports the needed size through the same argument, so clearing by that value
// would run far past the block; the clearing must use the size from the probe.
TEST_F(Seed, VariableThatGrewAfterTheProbeIsClearedOnlyOverItsReservation) {
    devices.add_rng();
    put_variable(16);
    // Replaces the fixture's snapshot hook. The call is already counted when the hook runs, so a
    // count of 2 means that the second call, the read, is about to happen.
    fw.before_call = [this](const std::string &name) {
        if (name == "GetVariable" && fw.count("GetVariable") == 2) put_variable(4096);
    };
    EXPECT_EQ(install_entropy_table(), EFI_SUCCESS);
    auto *installed = static_cast<entropy_table *>(fw.find_table(ZALIX_ENTROPY_TABLE_GUID));
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->seed_length, 32u);
    // Looks beyond the 32 seed bytes at the 16 reserved ones, which must be zero although the seed
    // length does not include them.
    EXPECT_EQ(bytes_at(installed->seed_bytes, 48), rng_bytes(32) + std::vector<u8>(16, 0));
    ASSERT_TRUE(new_block().has_value());
    EXPECT_EQ(new_block()->bytes, 4u + 32 + 16);
    // The unread variable is kept: deletion is attempted only after its bytes have been read.
    EXPECT_NE(fw.variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.count("SetVariable"), 0u);
}

// The block is sized for the 40 bytes probed, yet only 24 arrive. The position for the next source
// has to advance by the size read: the earlier bytes start at offset 4 + 32 + 24 = 60, and the
// seed length is 32 + 24 + 16 = 72.
TEST_F(Seed, VariableThatShrankAfterTheProbeCountsOnlyTheBytesRead) {
    devices.add_rng();
    put_variable(40);
    previous = add_previous(16);
    // Copied beforehand, because merging wipes and frees the earlier table.
    const auto earlier = bytes_at(previous->seed_bytes, 16);
    fw.before_call = [this](const std::string &name) {
        if (name == "GetVariable" && fw.count("GetVariable") == 2) put_variable(24);
    };
    EXPECT_EQ(install_entropy_table(), EFI_SUCCESS);
    auto *installed = static_cast<entropy_table *>(fw.find_table(ZALIX_ENTROPY_TABLE_GUID));
    ASSERT_NE(installed, nullptr);
    // The earlier table's bytes follow the 24 read at once: no unwritten pool byte between.
    const auto want = rng_bytes(32) + pattern(0x90, 24) + earlier;
    EXPECT_EQ(installed->seed_length, want.size());
    EXPECT_EQ(bytes_at(installed->seed_bytes, want.size()), want);
    ASSERT_TRUE(new_block().has_value());
    // The block keeps the size computed from the probe, 92 bytes, although only 4 + 72 = 76 are in
    // use.
    EXPECT_EQ(new_block()->bytes, 4u + 32 + 40 + 16);
    EXPECT_EQ(fw.variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST(SeedAlone, EarlierTableWithAnAbsurdLengthIsNeitherReadNorWiped) {
    // An 8-byte block claiming far more (wrapping 32 bits with its header): the sanitizer
    // build catches any read or wipe past its 8 bytes.
    for (u32 length : {0xfffffffcu, 0xffffffffu, 0x80000000u, 513u}) {
        SCOPED_TRACE(length);
        FakeFirmware fw;
        FakeDevices devices(fw);
        devices.add_rng();
        // The length field and 4 seed bytes filled with 0x77, which would change if the table were
        // wiped.
        auto *earlier = static_cast<entropy_table *>(
            fake_earlier_pool_block(fw, EfiACPIReclaimMemory, 8, 0x77));
        earlier->seed_length = length;
        fw.install_table(ZALIX_ENTROPY_TABLE_GUID, earlier);
        EXPECT_EQ(install_entropy_table(), EFI_SUCCESS);
        auto *installed = static_cast<entropy_table *>(fw.find_table(ZALIX_ENTROPY_TABLE_GUID));
        ASSERT_NE(installed, earlier);
        EXPECT_EQ(installed->seed_length, 32u);
        // The earlier table is replaced but left as it was and not freed, which is why two pool
        // blocks are live at the end.
        EXPECT_EQ(earlier->seed_length, length);
        EXPECT_EQ(bytes_at(earlier->seed_bytes, 4), std::vector<u8>(4, 0x77));
        EXPECT_EQ(fw.live_pool_count(), 2u);
    }
}

TEST_F(Seed, RngFillUsesTheDefaultAlgorithm) {
    u8 buffer[20] = {};
    EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_NOT_FOUND);
    auto &rng = devices.add_rng();
    // Makes a RAW request fail, so the success below shows that rng_fill goes straight to the
    // default algorithm, unlike the table's seed.
    rng.raw_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_SUCCESS);
    EXPECT_EQ(bytes_at(buffer, sizeof buffer), rng_bytes(sizeof buffer));
    ASSERT_EQ(rng.requests.size(), 1u);
    EXPECT_EQ(rng.requests[0].algorithm, FakeDevices::Algorithm::firmware_default);
    EXPECT_EQ(rng.requests[0].length, sizeof buffer);
    rng.default_status = EFI_NOT_READY;
    EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_NOT_READY);
    // rng_fill looks the protocol up anew on each call. Three lookups have been made above, so the
    // fourth is the one in the next call, and its error must be returned as it is.
    fw.fail_call("LocateProtocol", 4, EFI_DEVICE_ERROR);
    EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(), "");
}

// Here the lookup itself succeeds but yields a null interface. Both users of the protocol must
// treat that as not found rather than call through the pointer.
TEST_F(Seed, LookupWithoutAnInterfaceMeansNoProtocol) {
    fw.add_protocol(EFI_RNG_PROTOCOL_GUID, nullptr);
    u8 buffer[4];
    EXPECT_EQ(rng_fill(sizeof buffer, buffer), EFI_NOT_FOUND);
    EXPECT_EQ(install_entropy_table(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.live_pool_count(), 0u);
}

// Every firmware call failing in turn: a table is installed or nothing new stays, the
// earlier table is kept intact unless the new one replaced it, the variable's bytes reach
// at most one table.
TEST(SeedSweep, EveryFirmwareCallFailingInTurn) {
    log_threshold = 7;
    // Kept outside the callbacks because the devices are created in the setup and must outlive it
    // for the run and the checks.
    std::unique_ptr<FakeDevices> devices;
    entropy_table *earlier = nullptr;
    const auto earlier_bytes = pattern(0x21, 24);
    const unsigned calls = sweep_failures(
        [&](FakeFirmware &fw) {
            // Destroys the old devices first; a plain assignment would build the new ones while
            // the old still existed.
            devices.reset();
            devices = std::make_unique<FakeDevices>(fw);
            devices->add_rng();
            fw.set_variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID, seed_attributes, pattern(0x90, 40));
            earlier = static_cast<entropy_table *>(
                fake_earlier_pool_block(fw, EfiACPIReclaimMemory, 28, 0));
            earlier->seed_length = 24;
            std::memcpy(earlier->seed_bytes, earlier_bytes.data(), 24);
            fw.install_table(ZALIX_ENTROPY_TABLE_GUID, earlier);
        },
        [&](FakeFirmware &) { return install_entropy_table(); },
        [&](const SweepRun &run) {
            SCOPED_TRACE(run.failed_name + " #" + std::to_string(run.failed_call));
            EXPECT_EQ(run.fw.violations(), std::vector<std::string>{});
            auto *installed = static_cast<entropy_table *>(run.fw.find_table(ZALIX_ENTROPY_TABLE_GUID));
            const bool variable_left = run.fw.variable(u"RandomSeed", ZALIX_ENTROPY_TABLE_GUID);
            // The run in which AllocatePool or InstallConfigurationTable fails ends here: an error
            // is returned and the earlier table is the only pool block. Otherwise that table may
            // already be freed, so below its pointer is not read and the saved bytes are used
            // instead.
            if (installed == earlier) {
                EXPECT_NE(run.result, EFI_SUCCESS);
                EXPECT_EQ(bytes_at(earlier->seed_bytes, 24), earlier_bytes);
                EXPECT_EQ(run.fw.live_pool_count(), 1u);
                return;
            }
            ASSERT_NE(installed, nullptr);
            EXPECT_EQ(run.result, EFI_SUCCESS);
            std::vector<u8> want;
            // A failed lookup or a failed generator costs only the 32 protocol bytes; the other
            // two sources still make a table.
            if (run.failed_name != "GetRNG" && run.failed_name != "LocateProtocol")
                want = rng_bytes(32);
            // A variable that is still there was not used, after a failed probe, read or deletion.
            // With every source the seed is 32 + 40 + 24 = 96 bytes, without the variable 56.
            if (!variable_left) want = want + pattern(0x90, 40);
            want = want + earlier_bytes;
            EXPECT_EQ(installed->seed_length, want.size());
            EXPECT_EQ(bytes_at(installed->seed_bytes, want.size()), want);
            // The earlier table is freed unless that very call failed.
            EXPECT_EQ(run.fw.live_pool_count(), run.failed_name == "FreePool" ? 2u : 1u);
        });
    // LocateProtocol, GetVariable, AllocatePool, GetRNG, GetVariable, SetVariable,
    // InstallConfigurationTable, FreePool.
    EXPECT_EQ(calls, 8u);
}

}  // namespace

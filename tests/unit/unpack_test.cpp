// The unpack driver: the message for each decoder result, and run_unpacker's bound of the
// output by payload_size_word.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>

#include "decompressor/arena.h"
#include "decompressor/unpack.h"
#include "tests/support/halt_recorder.h"
#include "tests/support/low_memory.h"
#include "tests/support/payload_area.h"
#include "tests/xz/xz_fixtures.h"

namespace {

using zalix_test::host_arena;
using zalix_test::low_memory;

// A global, because the error callback gets the text and no context pointer. It keeps its contents
// between tests, so it has to be cleared before each unpack call whose messages are checked.
std::vector<std::string> errors_seen;
void record_error(const char *text) { errors_seen.emplace_back(text); }

// Shared by the data errors and the full output buffer: the text does not tell these apart.
const char *const corrupt = "XZ-compressed data is corrupt";

// make turns the plain data into the stream under test. The expected message also fixes the return
// value: 0 for nullptr, -1 for a text.
struct unpack_case {
    const char *name;
    std::vector<u8> (*make)(const std::vector<u8> &data);
    u32 out_room_delta;  // output room = data size - this
    const char *message; // nullptr: success
};
// Test names print the case name, never its bytes (which hold pointers).
void PrintTo(const unpack_case &c, std::ostream *os) { *os << c.name; }

// The well-formed stream; most of the damaged ones below are made by changing a copy of it.
std::vector<u8> good(const std::vector<u8> &d) { return xzt::payload_stream(d).bytes; }
std::vector<u8> wrong_magic(const std::vector<u8> &d) {
    auto s = good(d);
    // One flipped bit in the second byte is enough, as the magic has to match in full.
    s[1] ^= 0x01;
    return s;
}
// A valid stream with a check type that the decoder does not support, so the answer has to be the
// message about settings and not the one about corruption.
std::vector<u8> crc64_check(const std::vector<u8> &d) {
    xzt::block_spec b;
    b.data = d;
    b.arm = true;
    xzt::stream_spec spec;
    spec.check = LZMA_CHECK_CRC64;
    spec.blocks.push_back(b);
    return xzt::build_stream(spec).bytes;
}
std::vector<u8> truncated(const std::vector<u8> &d) {
    auto s = good(d);
    // The cut is at the very end, so the decoder has to ask for the missing bytes and not settle
    // for the output it already has.
    s.resize(s.size() - 5);
    return s;
}
std::vector<u8> flipped_data(const std::vector<u8> &d) {
    auto s = good(d);
    s[s.size() / 2] ^= 0x40;
    return s;
}

class UnpackStreamTest : public ::testing::TestWithParam<unpack_case> {};

TEST_P(UnpackStreamTest, EachResultGivesExactlyItsMessage) {
    const unpack_case &c = GetParam();
    const auto data = xzt::synthetic_a32(20000, 1);
    const auto stream = c.make(data);
    // The buffer has the full size even when the decoder is told of less, so the one-byte-short
    // case stays within memory that the test owns.
    std::vector<u8> out(data.size());
    // Has to be in place before the call, since the decoder takes its memory from the arena.
    host_arena arena;
    errors_seen.clear();
    const s32 r = unpack_xz_stream(stream.data(), static_cast<u32>(stream.size()), out.data(),
                                   static_cast<u32>(data.size() - c.out_room_delta), record_error);
    // Checked before the split, so the decoder has to give back its allocations on failure as well
    // as on success.
    EXPECT_EQ(arena_live_count, 0u);
    if (!c.message) {
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(errors_seen.empty());
        EXPECT_EQ(out, data);
    } else {
        EXPECT_EQ(r, -1);
        // Exactly one report: the driver may not add a second text to the first. ASSERT, because
        // the next line reads element 0.
        ASSERT_EQ(errors_seen.size(), 1u);
        EXPECT_EQ(errors_seen[0], c.message);
    }
}

// In the last case the stream is good and the room is 19999 bytes for 20000, so the lack of room
// alone causes the error.
INSTANTIATE_TEST_SUITE_P(
    Results, UnpackStreamTest,
    ::testing::Values(
        unpack_case{"stream_end", good, 0, nullptr},
        unpack_case{"format_error", wrong_magic, 0, "Input is not in the XZ format (wrong magic bytes)"},
        unpack_case{"options_error", crc64_check, 0,
                    "Input was encoded with settings that are not supported by this XZ decoder"},
        unpack_case{"data_error_truncated", truncated, 0, corrupt},
        unpack_case{"data_error_flipped", flipped_data, 0, corrupt},
        unpack_case{"buffer_error_one_byte_short", good, 1, corrupt}),
    [](const ::testing::TestParamInfo<unpack_case> &info) { return std::string(info.param.name); });

// The stream is valid and the output has enough room, which leaves the 16 KiB arena as the cause.
// The live count must still be 0, so whatever was allocated before the failing request has to be
// released too.
TEST(UnpackStream, AnArenaTooSmallForTheDecoderIsOutOfMemory) {
    const auto data = xzt::synthetic_a32(100, 1);
    const auto stream = good(data);
    std::vector<u8> out(data.size());
    host_arena arena(16 * 1024);
    errors_seen.clear();
    EXPECT_EQ(unpack_xz_stream(stream.data(), static_cast<u32>(stream.size()), out.data(),
                               static_cast<u32>(out.size()), record_error),
              -1);
    ASSERT_EQ(errors_seen.size(), 1u);
    EXPECT_EQ(errors_seen[0], "XZ decompressor ran out of memory");
    EXPECT_EQ(arena_live_count, 0u);
}

// run_unpacker over the payload symbols, with its destination in low memory followed by
// guard bytes that must stay untouched.
class RunUnpackerTest : public ::testing::Test {
protected:
    // The guard lies directly behind the room, so an overrun of up to 4096 bytes lands in memory
    // that the test can inspect.
    static constexpr u32 guard = 4096;
    // Nonzero, so that zeros written past the end show up as well.
    static constexpr u8 guard_byte = 0x5C;

    // The halt recorder outlives a single test; without this, boot_texts and halt_messages would
    // still hold the texts of earlier ones.
    void SetUp() override { zalix_test::halt_record_clear(); }

    // Runs the unpacker over stream with the given size word; returns the halt message, or
    // "" when it returned.
    std::string run(const std::vector<u8> &stream, u32 size_word, u32 room) {
        zalix_test::place_payload(stream, size_word);
        // run_unpacker takes addresses instead of pointers, hence the low memory. The block is a
        // member so that a test can inspect the output after run returns.
        dest_ = std::make_unique<low_memory>(room + guard);
        std::memset(dest_->data(), guard_byte, room + guard);
        room_ = room;
        arena_ = std::make_unique<low_memory>(0x10000);
        // The arena's cursor and count are globals that earlier tests may have moved, so they are
        // put back before the unpacker runs on a new arena.
        arena_cursor = 0;
        arena_live_count = 0;
        std::string message;
        const bool halted = zalix_test::runs_until_halt(
            [&] { run_unpacker(dest_->address(), arena_->address(), arena_->address() + 0x10000); }, &message);
        // run_unpacker has to publish the bounds it was given, as the allocator works from these
        // globals. This holds after a halt too.
        EXPECT_EQ(arena_start, arena_->address());
        EXPECT_EQ(arena_end, arena_->address() + 0x10000);
        EXPECT_EQ(arena_live_count, 0u);
        return halted ? message : "";
    }

    // Counts from offset to the end of the guard. The offset may lie inside the room: with a size
    // word of 49000 and a room of 50000 it covers 1000 bytes of room and 4096 of guard.
    u32 bytes_touched_past(u32 offset) const {
        u32 n = 0;
        for (u32 i = offset; i < room_ + guard; i++) n += dest_->data()[i] != guard_byte;
        return n;
    }

    std::unique_ptr<low_memory> dest_, arena_;
    u32 room_ = 0;
};

// The size word equals the data size, so the output fills the permitted room to its last byte and
// must still count as a success.
TEST_F(RunUnpackerTest, DecodesThePayloadAndLeavesTheSizeWordUnread) {
    const auto data = xzt::synthetic_a32(50000, 7);
    const auto stream = good(data);
    EXPECT_EQ(run(stream, static_cast<u32>(data.size()), static_cast<u32>(data.size())), "");
    EXPECT_EQ(std::memcmp(dest_->data(), data.data(), data.size()), 0);
    EXPECT_EQ(bytes_touched_past(static_cast<u32>(data.size())), 0u);
    const std::vector<std::string> expected{"Uncompressing Zalix...", " done, booting the kernel.\n"};
    EXPECT_EQ(zalix_test::boot_texts(), expected);
}

// The size word is 49000 for a stream of 50000 bytes, so the decoder runs out of permitted output
// with 1000 bytes left and has to stop there.
TEST_F(RunUnpackerTest, AStreamLongerThanTheSizeWordIsCorruptAndWritesNothingPastIt) {
    const auto data = xzt::synthetic_a32(50000, 8);
    const auto stream = good(data);
    const u32 size_word = static_cast<u32>(data.size()) - 1000;
    // The destination has room for the whole stream: only the size word bounds the decoder.
    EXPECT_EQ(run(stream, size_word, static_cast<u32>(data.size())), corrupt);
    EXPECT_EQ(bytes_touched_past(size_word), 0u);
    // One halt with one message; a second entry would mean that the unpacker went on after the
    // first.
    EXPECT_EQ(zalix_test::halt_messages(), std::vector<std::string>{corrupt});
}

TEST_F(RunUnpackerTest, AWrongMagicHaltsWithItsMessageBeforeTheGenericOne) {
    auto stream = good(xzt::synthetic_a32(1000, 1));
    stream[0] = 0;
    EXPECT_EQ(run(stream, 1000, 1000), "Input is not in the XZ format (wrong magic bytes)");
    // The full console output in order: the halt wraps its message in its own texts, and the
    // closing " done" text must be absent.
    const std::vector<std::string> expected{"Uncompressing Zalix...", "\n\n",
                                            "Input is not in the XZ format (wrong magic bytes)",
                                            "\n\n -- System halted"};
    EXPECT_EQ(zalix_test::boot_texts(), expected);
}

// The size word still gives the full length, so the missing input causes the failure and not the
// bound on the output.
TEST_F(RunUnpackerTest, ATruncatedPayloadIsCorrupt) {
    const auto data = xzt::synthetic_a32(5000, 9);
    auto stream = good(data);
    stream.resize(stream.size() / 2);
    EXPECT_EQ(run(stream, static_cast<u32>(data.size()), static_cast<u32>(data.size())), corrupt);
}

}  // namespace

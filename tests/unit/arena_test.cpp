// The bump arena's rules. arena_alloc only computes addresses, so the arena words can
// describe any range, including ones at the top of the 32-bit address space.
#include <gtest/gtest.h>

#include <ostream>

#include "decompressor/arena.h"

namespace {

class ArenaTest : public ::testing::Test {
protected:
    void use(u32 start, u32 end) {
        arena_start = start;
        arena_end = end;
        arena_cursor = 0;
        arena_live_count = 0;
    }
    void TearDown() override { use(0, 0); }
    static u32 take(s32 size) { return static_cast<u32>(reinterpret_cast<uintptr_t>(arena_alloc(size))); }
};

TEST_F(ArenaTest, NegativeSizeFailsAndChangesNothing) {
    use(0x1000, 0x2000);
    ASSERT_EQ(take(16), 0x1000u);
    const u32 cursor = arena_cursor;
    EXPECT_EQ(arena_alloc(-1), nullptr);
    EXPECT_EQ(arena_cursor, cursor);
    EXPECT_EQ(arena_live_count, 1u);
}

TEST_F(ArenaTest, SizeZeroOnAFreshArenaIsItsStartAndALiveBlock) {
    use(0x1000, 0x2000);
    EXPECT_EQ(take(0), 0x1000u);
    EXPECT_EQ(arena_live_count, 1u);
}

TEST_F(ArenaTest, BlocksAreEightByteAligned) {
    use(0x1003, 0x2000);
    EXPECT_EQ(take(3), 0x1008u);
    EXPECT_EQ(take(1), 0x1010u);
    EXPECT_EQ(take(8), 0x1018u);
}

TEST_F(ArenaTest, ABlockEndingExactlyAtTheEndFailsAndSoDoLaterOnesWhileBlocksLive) {
    use(0x1000, 0x1100);
    ASSERT_EQ(take(0x40), 0x1000u);
    EXPECT_EQ(arena_alloc(0xC0), nullptr);
    EXPECT_EQ(arena_alloc(8), nullptr);
    EXPECT_EQ(arena_live_count, 1u);
    arena_release(reinterpret_cast<void *>(uintptr_t{0x1000}));
    EXPECT_EQ(take(0xBF), 0x1000u);
}

TEST_F(ArenaTest, MemoryIsReusedOnlyWhenEveryBlockIsBack) {
    use(0x1000, 0x2000);
    void *a = arena_alloc(0x100);
    void *b = arena_alloc(0x100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    arena_release(a);
    EXPECT_EQ(arena_cursor, 0x1200u);
    EXPECT_EQ(take(8), 0x1200u);
    arena_release(b);
    arena_release(a);
    EXPECT_EQ(arena_live_count, 0u);
    EXPECT_EQ(arena_cursor, 0x1000u);
    EXPECT_EQ(take(8), 0x1000u);
}

TEST_F(ArenaTest, EndZeroMeansNoUpperLimit) {
    use(0x1000, 0);
    EXPECT_EQ(take(0x7FFFFFFF), 0x1000u);
    EXPECT_EQ(take(0x1000), 0x80001000u);
}

// Requests whose block would run past 2^32 (in its rounding or its end) must fail rather
// than hand out an address range that wraps around outside the arena.
struct wrap_case {
    const char *name;
    u32 start, end;
    s32 first_size;  // a live block taken first
    s32 size;        // the request that would wrap
};
// Test names print the case name, never its bytes (which hold pointers).
void PrintTo(const wrap_case &c, std::ostream *os) { *os << c.name; }

class ArenaWrapTest : public ArenaTest, public ::testing::WithParamInterface<wrap_case> {};

TEST_P(ArenaWrapTest, FailsAndKeepsFailingUntilEveryBlockIsBack) {
    const wrap_case &c = GetParam();
    use(c.start, c.end);
    void *first = arena_alloc(c.first_size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(arena_alloc(c.size), nullptr);
    EXPECT_EQ(arena_live_count, 1u);
    EXPECT_EQ(arena_alloc(0), nullptr);
    EXPECT_EQ(arena_alloc(8), nullptr);
    EXPECT_EQ(arena_live_count, 1u);
    arena_release(first);
    EXPECT_EQ(arena_cursor, c.start);
    EXPECT_NE(arena_alloc(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Wraps, ArenaWrapTest,
    ::testing::Values(wrap_case{"end_wraps_below_a_limit", 0xFFFFF000u, 0xFFFFFFF0u, 0, 0x7FFFFFFF},
                      wrap_case{"end_wraps_without_limit", 0xFFFFFF00u, 0, 0, 0x200},
                      wrap_case{"end_wraps_to_exactly_zero", 0xFFFFFF00u, 0, 0, 0x100},
                      wrap_case{"rounding_wraps", 0xFFFFFFF0u, 0, 9, 0}),
    [](const ::testing::TestParamInfo<wrap_case> &info) { return std::string(info.param.name); });

}  // namespace

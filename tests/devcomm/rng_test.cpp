// Scrambling generator: its output against the recurrence, worked out here
// separately, and the properties both ends of the line rely on.
#include <gtest/gtest.h>
#include <vtx/rng.h>

#include <cstdint>
#include <vector>

namespace {

// The recurrence in 64-bit arithmetic with explicit modulo and division, written
// apart from the library so that a slip in its 32-bit shortcuts shows.
std::vector<int> ReferenceStream(unsigned seed, int count) {
    uint64_t state = seed;
    int counter = RNG_COUNTER_START;
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        state = ((state * 1103515245ull + 12345ull) % 4294967296ull) / 256;
        counter = (counter + RNG_COUNTER_STEP) % 256;
        out.push_back(counter ^ static_cast<int>(state % 256));
    }
    return out;
}

std::vector<int> Take(CRng& rng, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(rng.Next());
    return out;
}

TEST(rng_test, follows_the_recurrence_with_bounded_output_and_state) {
    for (unsigned seed : {0u, 1u, unsigned{SCRAMBLE_SEED}, 0x8000u, 0xFFFFu}) {
        SCOPED_TRACE(seed);
        CRng rng;
        rng.Init(static_cast<unsigned short>(seed));
        EXPECT_EQ(rng.m_nState, seed);
        EXPECT_EQ(rng.m_nCounter, RNG_COUNTER_START);
        const std::vector<int> expected = ReferenceStream(seed, 5000);
        for (size_t i = 0; i < expected.size(); ++i) {
            const unsigned short value = rng.Next();
            ASSERT_LE(value, 255) << "output " << i;
            ASSERT_LT(rng.m_nState, 1u << 24) << "output " << i;
            ASSERT_EQ(value, expected[i]) << "output " << i;
        }
    }
}

TEST(rng_test, default_parameters_give_the_known_first_bytes) {
    if (SCRAMBLE_SEED != 0x5AA5 || RNG_COUNTER_START != 0x3C || RNG_COUNTER_STEP != 0x17)
        GTEST_SKIP() << "built with other generator parameters";
    // Worked out by hand from the recurrence: seed 0x5AA5, counter 0x3C step 0x17.
    const std::vector<int> known = {0x5D, 0xCB, 0x3B, 0x95, 0x5C, 0x0B, 0xE9, 0xD8, 0x3D, 0x3A};
    CRng rng;
    rng.Init(SCRAMBLE_SEED);
    EXPECT_EQ(Take(rng, 10), known);
    rng.Init(0);
    EXPECT_EQ(Take(rng, 4), (std::vector<int>{0x63, 0x8E, 0x1E, 0x4B}));
}

TEST(rng_test, equal_seeds_give_equal_streams_and_other_seeds_differ) {
    CRng a, b, c;
    a.Init(0x1234);
    b.Init(0x1234);
    c.Init(0x1235);
    const std::vector<int> streamA = Take(a, 64);
    EXPECT_EQ(streamA, Take(b, 64));
    EXPECT_NE(streamA, Take(c, 64));
}

TEST(rng_test, a_copy_continues_where_the_original_stands) {
    CRng original;
    original.Init(SCRAMBLE_SEED);
    Take(original, 37);
    CRng assigned;
    assigned.Init(0x0101);
    assigned = original;
    const CRng constructed(original);
    CRng constructedCopy = constructed;
    const std::vector<int> next = Take(original, 50);
    EXPECT_EQ(Take(assigned, 50), next);
    EXPECT_EQ(Take(constructedCopy, 50), next);
}

TEST(rng_test, init_mid_stream_restarts_it) {
    CRng rng;
    rng.Init(SCRAMBLE_SEED);
    const std::vector<int> first = Take(rng, 20);
    Take(rng, 133);
    rng.Init(SCRAMBLE_SEED);
    EXPECT_EQ(Take(rng, 20), first);
}

TEST(rng_test, state_is_zero_before_the_first_init) {
    const CRng rng;
    EXPECT_EQ(rng.m_nState, 0u);
    EXPECT_EQ(rng.m_nCounter, 0u);
}

}  // namespace

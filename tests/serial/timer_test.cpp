// CMyTimer: exact tick cases through a settable counter, and one run on the real clock.
#include <gtest/gtest.h>
#include <vtx/comm.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <string>

#include "platform/clock.h"

namespace {

// Replaces the timer's clock from construction to destruction, so it must be declared before the
// timers that are to use it. Time moves only when a test changes the counter.
class FakeClock : public platform::ClockSource {
public:
    explicit FakeClock(int64_t frequency) : m_frequency(frequency) {
        platform::SetClockSourceForTest(this);
    }
    ~FakeClock() override { platform::SetClockSourceForTest(nullptr); }
    int64_t Counter() override { return now; }
    int64_t Frequency() override { return m_frequency; }
    // Starting away from zero exposes a deadline that was not added to the current counter.
    int64_t now = 1000000;

private:
    int64_t m_frequency;
};

struct DeadlineCase {
    int64_t frequency;
    int ms;
    int64_t ticks;  // expected distance of the deadline from the counter at construction
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeadlineCase.
void PrintTo(const DeadlineCase& c, std::ostream* os) {
    *os << c.frequency << " Hz, " << c.ms << " ms";
}

class TimerDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(TimerDeadlineTest, expires_one_tick_after_the_truncated_deadline) {
    const DeadlineCase& c = GetParam();
    FakeClock clock(c.frequency);
    const int64_t start = clock.now;
    CMyTimer timer(c.ms);
    clock.now = start + c.ticks - 1;
    EXPECT_FALSE(timer.Elapse());
    clock.now = start + c.ticks;
    EXPECT_FALSE(timer.Elapse()) << "equal to the deadline is not yet elapsed";
    clock.now = start + c.ticks + 1;
    EXPECT_TRUE(timer.Elapse());
    EXPECT_TRUE(timer.Elapse()) << "stays elapsed";
}

// The distance is frequency * ms / 1000, truncated toward zero: 999 * -1500 / 1000 = -1498.5 gives
// -1498, where rounding down would give -1499. The INT_MAX and INT_MIN rows need 64-bit
// arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Ticks, TimerDeadlineTest,
    ::testing::Values(DeadlineCase{999, 500, 499},                             // 499.5 truncated
                      DeadlineCase{1000, 500, 500}, DeadlineCase{999, -1, 0},  // not -1
                      DeadlineCase{1000, -1, -1}, DeadlineCase{999, -1500, -1498},
                      DeadlineCase{1000, 0, 0}, DeadlineCase{1000000000, 20, 20000000},
                      DeadlineCase{1000000000, INT_MAX, int64_t{INT_MAX} * 1000000},
                      DeadlineCase{1000000000, INT_MIN, int64_t{INT_MIN} * 1000000}),
    [](const ::testing::TestParamInfo<DeadlineCase>& param) {
        // Test names may not contain a minus sign, so -1 ms at 999 Hz becomes hz999_msm1.
        std::string ms = std::to_string(param.param.ms);
        if (ms[0] == '-') ms[0] = 'm';
        return "hz" + std::to_string(param.param.frequency) + "_ms" + ms;
    });

TEST(timer_test, negative_ms_is_elapsed_at_the_first_call) {
    FakeClock clock(1000);
    // The deadline is 999999 while the counter stands at 1000000, already past it.
    CMyTimer timer(-1);
    EXPECT_TRUE(timer.Elapse());
}

TEST(timer_test, assigned_timers_expire_at_the_same_counter_value) {
    FakeClock clock(1000);
    CMyTimer early(10);
    clock.now += 100;
    CMyTimer late(10);
    // Assignment copies the deadline itself: late moves from 1000110 to early's 1000010.
    late = early;
    clock.now -= 100 - 10;  // exactly early's deadline
    EXPECT_FALSE(late.Elapse());
    EXPECT_FALSE(early.Elapse());
    clock.now += 1;
    EXPECT_TRUE(late.Elapse());
    EXPECT_TRUE(early.Elapse());
}

TEST(timer_test, real_clock_deadline_passes_after_its_time) {
    using Clock = std::chrono::steady_clock;
    // Taken before the timer is made, so the time measured cannot be shorter than the timer's own.
    const auto start = Clock::now();
    CMyTimer timer(50);
    while (!timer.Elapse()) {
        // A timer that never elapses fails the test after five seconds instead of hanging it.
        ASSERT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace

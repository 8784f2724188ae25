// Monotonic high-resolution counter: the platform service behind the deadline timer.
// Internal to the comm library: not installed, nothing here is exported. Tests reach
// the seam through the static test build of the library (comm_testing).
#pragma once

#include <cstdint>

namespace platform {

// Current counter value in ticks; never goes backwards.
int64_t QueryCounter();
// Ticks per second; above zero.
int64_t QueryFrequency();

// Test seam: a source of counter readings. While one is installed, QueryCounter and
// QueryFrequency ask it instead of the monotonic clock.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual int64_t Counter() = 0;
    virtual int64_t Frequency() = 0;
};
// Installs a source (not owned; it must outlive its installation); null restores the clock.
void SetClockSourceForTest(ClockSource* source);

}  // namespace platform

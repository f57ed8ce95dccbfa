// A clock that moves only when the test moves it, for schedules checked exactly however busy
// the machine is, and the wait traits that let the runtime's timers follow it.
#pragma once

#include <atomic>
#include <chrono>

#include "runtime/timer.h"

namespace zelto::test_support {

struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return time_point(duration(offset.load())); }
    static void advance(duration by) { offset += by.count(); }
    static void reset() { offset = 0; }

    static inline std::atomic<rep> offset{0};
};

// The timer sleeps on the real clock: it looks at the manual one again every millisecond.
struct ManualWaitTraits {
    static ManualClock::duration to_wait_duration(const ManualClock::duration& left) {
        using namespace std::chrono_literals;
        if (left <= ManualClock::duration::zero()) return ManualClock::duration::zero();
        return left < 1ms ? left : ManualClock::duration(1ms);
    }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point& at) {
        return to_wait_duration(at - ManualClock::now());
    }
};

using ManualInterval = runtime::BasicInterval<ManualClock, ManualWaitTraits>;

}  // namespace zelto::test_support

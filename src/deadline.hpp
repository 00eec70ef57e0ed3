// The pause's deadline, on the monotonic clock: no setting of the wall clock moves it, and a
// stop or a signal that interrupts a wait only means looking at the clock again.
#pragma once

#include <ctime>

// The clock that every wait of a pause measures against.
constexpr clockid_t pause_clock = CLOCK_MONOTONIC;

constexpr long nanoseconds_per_second = 1'000'000'000;
constexpr long nanoseconds_per_millisecond = 1'000'000;

inline timespec pause_clock_now() noexcept
{
    timespec reading;
    // A clock the kernel always has, read with a valid pointer: this cannot fail.
    clock_gettime(pause_clock, &reading);
    return reading;
}

// The instant duration from now, on pause_clock.
inline timespec deadline_after(timespec duration) noexcept
{
    timespec start = pause_clock_now();
    timespec sum = {start.tv_sec + duration.tv_sec, start.tv_nsec + duration.tv_nsec};
    if (sum.tv_nsec >= nanoseconds_per_second)
        sum.tv_sec += 1, sum.tv_nsec -= nanoseconds_per_second;
    return sum;
}

// What is left from now until deadline, zero once it has passed. Both are normalised
// (0 <= tv_nsec < 1 s), and so is the result: a wait given {0, 1000000000} fails with EINVAL.
constexpr timespec time_left(timespec deadline, timespec now) noexcept
{
    timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0)
        left.tv_sec -= 1, left.tv_nsec += nanoseconds_per_second;
    if (left.tv_sec < 0)
        return {0, 0};
    return left;
}

inline timespec time_until(timespec deadline) noexcept
{
    return time_left(deadline, pause_clock_now());
}

constexpr bool is_zero(timespec duration) noexcept
{
    return duration.tv_sec == 0 && duration.tv_nsec == 0;
}

// A duration of at most a few seconds as a wait's timeout in whole milliseconds, rounded up,
// so that a wait that runs its full timeout never ends before the deadline.
constexpr int milliseconds_rounded_up(timespec duration) noexcept
{
    return static_cast<int>(duration.tv_sec * 1000 +
                            (duration.tv_nsec + nanoseconds_per_millisecond - 1) / nanoseconds_per_millisecond);
}

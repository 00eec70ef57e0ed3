// The pause's deadline, on the monotonic clock: no setting of the wall clock moves it, and a
// stop or a signal that interrupts a wait only means asking again for the same instant.
#pragma once

#include <ctime>

// The clock that every wait of a pause measures against.
constexpr clockid_t pause_clock = CLOCK_MONOTONIC;

constexpr long nanoseconds_per_second = 1'000'000'000;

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

// What is left until deadline, zero once it has passed.
inline timespec time_until(timespec deadline) noexcept
{
    timespec reading = pause_clock_now();
    timespec left = {deadline.tv_sec - reading.tv_sec, deadline.tv_nsec - reading.tv_nsec};
    if (left.tv_nsec < 0)
        left.tv_sec -= 1, left.tv_nsec += nanoseconds_per_second;
    if (left.tv_sec < 0)
        return {0, 0};
    return left;
}

constexpr bool is_zero(timespec duration) noexcept
{
    return duration.tv_sec == 0 && duration.tv_nsec == 0;
}

// The arithmetic of the pause's deadline: what is left of it, and the timeout of a wait.
#include "deadline.hpp"

#include <gtest/gtest.h>

namespace {

// Checks the pause's time arithmetic in two ways. Fixed values go through time_left, one table row
// per pair of readings, and through milliseconds_rounded_up. deadline_after takes its own clock
// reading, so no exact result can be expected and its test brackets the call between two readings
// instead.
struct left_case {
    const char* name;
    timespec deadline, now, left;
};

class time_left_table : public testing::TestWithParam<left_case> {};

TEST_P(time_left_table, is_normalised_and_never_negative)
{
    const left_case& row = GetParam();
    timespec left = time_left(row.deadline, row.now);
    EXPECT_EQ(left.tv_sec, row.left.tv_sec);
    EXPECT_EQ(left.tv_nsec, row.left.tv_nsec);
}

// A borrow turns one second into 1,000,000,000 ns: 101 s 100 ns less 100 s 900,000,100 ns leaves 0
// s and 100,000,000 ns. Once now has passed the deadline the result is zero in both fields.
INSTANTIATE_TEST_SUITE_P(
    deadline, time_left_table,
    testing::Values(
        // Two equal readings of a coarse clock leave whole seconds with no borrow.
        left_case{"exactly_one_second_before", {101, 500}, {100, 500}, {1, 0}},
        left_case{"exactly_one_second_before_on_a_whole_second", {101, 0}, {100, 0}, {1, 0}},
        left_case{"at_the_deadline", {100, 250}, {100, 250}, {0, 0}},
        left_case{"a_nanosecond_past_it", {100, 250}, {100, 251}, {0, 0}},
        left_case{"seconds_past_it", {100, 999'999'999}, {103, 0}, {0, 0}},
        left_case{"a_borrow", {101, 100}, {100, 900'000'100}, {0, 100'000'000}},
        left_case{"a_borrow_of_a_whole_second", {102, 0}, {100, 1}, {1, 999'999'999}}),
    [](const testing::TestParamInfo<left_case>& info) { return info.param.name; });

// Truncating 1,000,001 ns to 1 ms would wake the waiter 1 ns early, so any remainder costs a
// further millisecond.
TEST(milliseconds_rounded_up, never_end_a_wait_before_its_deadline)
{
    EXPECT_EQ(milliseconds_rounded_up({0, 0}), 0);
    EXPECT_EQ(milliseconds_rounded_up({0, 1}), 1);
    EXPECT_EQ(milliseconds_rounded_up({0, 1'000'000}), 1);
    EXPECT_EQ(milliseconds_rounded_up({0, 1'000'001}), 2);
    EXPECT_EQ(milliseconds_rounded_up({0, 999'999'999}), 1000);
    EXPECT_EQ(milliseconds_rounded_up({1, 0}), 1000);
    EXPECT_EQ(milliseconds_rounded_up({1, 500'000}), 1001);
}

long long nanoseconds(timespec duration)
{
    return duration.tv_sec * 1'000'000'000LL + duration.tv_nsec;
}

TEST(deadline_after, lies_the_duration_ahead_of_the_reading_it_takes)
{
    timespec before = pause_clock_now();
    // With 999,999,999 ns in the duration, a reading with a non-zero nanosecond part has to carry
    // into the seconds.
    timespec deadline = deadline_after({1, 999'999'999});
    timespec after = pause_clock_now();
    EXPECT_GE(deadline.tv_nsec, 0);
    EXPECT_LT(deadline.tv_nsec, nanoseconds_per_second);
    // The inner reading lies between before and after, so the full duration is a lower bound from
    // before and an upper bound from after.
    EXPECT_GE(nanoseconds(time_left(deadline, before)), 1'999'999'999LL);
    EXPECT_LE(nanoseconds(time_left(deadline, after)), 1'999'999'999LL);
}

}  // namespace

// write_line against a stand-in descriptor that records every write call and answers each one
// as the case scripts it.
#include "line_output.hpp"
#include "status_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace {

// How the stand-in answers one write call.
struct reply {
    ssize_t take;  // bytes it takes; -1: fails with error
    int error = 0;
};
// Larger than any count used here; fake_write cuts it down to the bytes offered.
const reply take_all = {1 << 30};
reply take(ssize_t count) { return {count}; }
reply fail(int error) { return {-1, error}; }

struct fake_descriptor {
    std::deque<reply> replies;      // for the first calls, in order
    reply otherwise = take_all;     // for every call after them
    std::vector<std::string> calls; // the bytes offered by each call
    std::string received;           // the bytes taken
};
// fake_write has no parameter for its state, so script and record are shared through this global.
// Each test must assign it before its writer makes the first call, or replies and calls of an
// earlier test leak in.
fake_descriptor fake;

// The offered bytes are recorded before the reply is chosen, so failed and short calls show up in
// calls too, while received grows only by what was taken. That difference lets a case prove that a
// retry offers the right remainder.
ssize_t fake_write(int fd, const void* bytes, std::size_t count)
{
    EXPECT_EQ(fd, 1);
    const char* text = static_cast<const char*>(bytes);
    fake.calls.emplace_back(text, count);
    reply answer = fake.otherwise;
    if (!fake.replies.empty()) {
        answer = fake.replies.front();
        fake.replies.pop_front();
    }
    if (answer.take < 0) {
        errno = answer.error;
        return -1;
    }
    // For example, take(2) on "abcd\n" stores "ab" and returns 2, so the writer has to come back
    // with "cd\n". A take of 0 returns 0 without touching errno.
    std::size_t taken = std::min<std::size_t>(count, static_cast<std::size_t>(answer.take));
    fake.received.append(text, taken);
    return static_cast<ssize_t>(taken);
}

struct write_case {
    const char* name;
    std::vector<std::string> lines;      // passed to write_line in turn
    std::deque<reply> replies;
    reply otherwise;
    // Compared call by call, so the way the bytes are split matters as well as their sum.
    std::vector<std::string> calls;      // expected write calls
    std::vector<std::string> failures;   // expected message of each write_line, "" for none
    std::string received;                // expected bytes on the descriptor
    // Needed where a case must show what is still buffered at the end, or that nothing is.
    bool exit_flush = false;             // end with flush_for_exit
};

// Lets gtest print the case name in a failure instead of a dump of the whole row.
std::ostream& operator<<(std::ostream& out, const write_case& c) { return out << c.name; }

// Lengths around the limit of 1024: 1023 bytes and their LF go out in one call, while from 1024 on
// the piece and its LF take two.
const std::string a1023(1023, 'a'), a1024(1024, 'a'), a1025(1025, 'a'), a2000(2000, 'a');
const std::string header(protocol_header), opener(line_opener), body(clock_block_body),
    closer(line_closer);
const std::string stream = header + "\n" + opener + "\n" + body + "\n" + closer + "\n";

// A piece is split after its last LF: that head is written at once, and the tail waits for the LF
// that write_line adds. The header's first 37 bytes, 36 of JSON and an LF, therefore go out alone,
// and "[" follows with its LF. The clock body ends in LF, so its tail is empty and the added LF
// makes a call of its own. Rows with failures show what stays: a failed flush keeps its unwritten
// bytes for the next call, whereas a failed straight write keeps nothing.
const write_case write_cases[] = {
    {"status_stream_goes_out_in_its_six_calls",
     {header, opener, body, closer}, {}, take_all,
     {header.substr(0, 37), "[\n", opener + "\n", body, "\n", closer + "\n"},
     {"", "", "", ""}, stream},
    {"piece_of_1023_bytes_is_buffered_with_its_lf",
     {a1023}, {}, take_all, {a1023 + "\n"}, {""}, a1023 + "\n"},
    {"piece_of_1024_bytes_goes_straight",
     {a1024}, {}, take_all, {a1024, "\n"}, {""}, a1024 + "\n"},
    {"piece_of_1025_bytes_goes_straight",
     {a1025}, {}, take_all, {a1025, "\n"}, {""}, a1025 + "\n"},
    {"head_joins_a_buffered_line_and_goes_out_with_it",
     {"ab", "cd\nef"}, {fail(EAGAIN)}, take_all,
     {"ab\n", "ab\ncd\n", "ef\n"},
     {"failed printing to stdout: Resource temporarily unavailable (os error 11)", ""},
     "ab\ncd\nef\n"},
    {"head_too_long_for_the_buffer_goes_straight_after_a_flush",
     {"ab", a1025 + "\ny"}, {fail(EAGAIN)}, take_all,
     {"ab\n", "ab\n", a1025 + "\n", "y\n"},
     {"failed printing to stdout: Resource temporarily unavailable (os error 11)", ""},
     "ab\n" + a1025 + "\ny\n"},
    {"tail_after_the_last_lf_waits_in_the_buffer",
     {"ab\ncd\nef"}, {}, take_all, {"ab\ncd\n", "ef\n"}, {""}, "ab\ncd\nef\n"},
    {"buffered_line_left_by_a_failed_flush_goes_before_the_next_piece",
     {"ab", "cd"}, {fail(EAGAIN)}, take_all,
     {"ab\n", "ab\n", "cd\n"},
     {"failed printing to stdout: Resource temporarily unavailable (os error 11)", ""},
     "ab\ncd\n"},
    {"interrupted_write_is_repeated_with_the_same_bytes",
     {"ab", a1024}, {fail(EINTR), fail(EINTR)}, take_all,
     {"ab\n", "ab\n", "ab\n", a1024, "\n"}, {"", ""}, "ab\n" + a1024 + "\n"},
    {"short_writes_are_continued",
     {"abcd", a2000}, {take(2), take(1), take_all, take(1500)}, take_all,
     {"abcd\n", "cd\n", "d\n", a2000, a2000.substr(1500), "\n"}, {"", ""},
     "abcd\n" + a2000 + "\n"},
    {"zero_byte_flush_fails_and_keeps_the_line",
     {"ab"}, {take(1), take(0)}, take_all,
     {"ab\n", "b\n", "b\n"},
     {"failed printing to stdout: failed to write the buffered data"}, "ab\n", true},
    {"zero_byte_straight_write_fails",
     {a1024}, {take(0)}, take_all,
     {a1024}, {"failed printing to stdout: failed to write whole buffer"}, ""},
    {"ebadf_counts_every_write_as_done",
     {header, opener, body, closer}, {}, fail(EBADF),
     {header.substr(0, 37), "[\n", opener + "\n", body, "\n", closer + "\n"},
     {"", "", "", ""}, "", true},
    {"ebadf_after_a_short_flush_empties_the_buffer",
     {"abcd"}, {take(2), fail(EBADF)}, take_all, {"abcd\n", "cd\n"}, {""}, "ab", true},
    {"ebadf_drops_the_rest_of_a_straight_write",
     {a2000}, {take(100), fail(EBADF)}, take_all,
     {a2000, a2000.substr(100), "\n"}, {""}, a2000.substr(0, 100) + "\n"},
    {"closed_pipe_fails_with_the_system_text",
     {"ab"}, {fail(EPIPE)}, take_all,
     {"ab\n"}, {"failed printing to stdout: Broken pipe (os error 32)"}, ""},
    {"failed_straight_write_leaves_nothing_behind",
     {a1024}, {take(10), fail(ENOSPC)}, take_all,
     {a1024, a1024.substr(10)},
     {"failed printing to stdout: No space left on device (os error 28)"},
     a1024.substr(0, 10), true},
    {"exit_flush_retries_what_a_failed_flush_left_and_ignores_its_failure",
     {"abcd"}, {take(2), fail(EPIPE), fail(EPIPE)}, take_all,
     {"abcd\n", "cd\n", "cd\n"},
     {"failed printing to stdout: Broken pipe (os error 32)"}, "ab", true},
};

class write_line_cases : public testing::TestWithParam<write_case> {};

TEST_P(write_line_cases, writes_and_fails_as_scripted)
{
    const write_case& c = GetParam();
    fake = {c.replies, c.otherwise, {}, {}};
    // One writer serves all lines of a case, because what a failed line leaves in the buffer
    // changes the calls made for the next.
    line_writer writer(1, fake_write);
    // Fatal on purpose: the loop indexes failures by line number, so a shorter list would be read
    // out of bounds.
    ASSERT_EQ(c.lines.size(), c.failures.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        // Stays empty when nothing is thrown, which is how "" in the table means success.
        std::string failure;
        try {
            writer.write_line(c.lines[i]);
        } catch (const fatal_error& error) {
            failure = error.message();
        }
        EXPECT_EQ(failure, c.failures[i]) << "line " << i;
    }
    // Runs outside the try block, so an exception from the exit flush would fail the test. It must
    // precede the comparisons, as it may add calls.
    if (c.exit_flush)
        writer.flush_for_exit();
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.received, c.received);
}

INSTANTIATE_TEST_SUITE_P(table, write_line_cases, testing::ValuesIn(write_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(write_line, after_the_exit_flush_nothing_is_buffered)
{
    fake = {};
    line_writer writer(1, fake_write);
    writer.write_line("ab");
    writer.flush_for_exit();
    writer.write_line("cd");
    // Before the exit flush "ab" and its LF share one call; afterwards "cd" and its LF reach the
    // descriptor separately.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"ab\n", "cd", "\n"}));
}

TEST(write_line, failure_names_the_line_that_raised_it)
{
    fake = {{fail(EPIPE)}, take_all, {}, {}};
    line_writer writer(1, fake_write);
    try {
        writer.write_line("ab");
        FAIL() << "no failure raised";
    } catch (const fatal_error& error) {
        // An exact comparison: the recorded file name has to be this relative path, so a build
        // that records an absolute one fails here.
        EXPECT_STREQ(error.where().file_name(), "src/line_output.cpp");
        EXPECT_GT(error.where().line(), 0u);
    }
}

struct utf8_case {
    const char* name;
    std::string text;
    std::string expected;
};
std::ostream& operator<<(std::ostream& out, const utf8_case& c) { return out << c.name; }

const std::string replacement = "\xEF\xBF\xBD";
// A cut but so far valid prefix such as E2 82 yields one replacement. Bytes that cannot start or
// continue a valid sequence are replaced singly: after ED the second byte may not exceed 9F, so ED
// A0 80 gives three. The literal "a\xFF" "b" is split because b would otherwise be read as another
// hex digit.
const utf8_case utf8_cases[] = {
    {"ascii", "Broken pipe", "Broken pipe"},
    {"two_and_three_byte_forms", "Datei zu gro\xC3\x9F \xE2\x82\xAC", "Datei zu gro\xC3\x9F \xE2\x82\xAC"},
    {"four_byte_form", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"stray_byte", "a\xFF" "b", "a" + replacement + "b"},
    {"cut_sequence_is_one_replacement", "\xE2\x82" "x", replacement + "x"},
    {"cut_at_the_end", "x\xF0\x9F\x98", "x" + replacement},
    {"overlong_form", "\xC0\x80", replacement + replacement},
    {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
    {"beyond_unicode", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
};

class system_text_cases : public testing::TestWithParam<utf8_case> {};

TEST_P(system_text_cases, invalid_utf8_is_replaced)
{
    message_text out;
    append_valid_utf8(out, GetParam().text);
    EXPECT_EQ(out.view(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(table, system_text_cases, testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

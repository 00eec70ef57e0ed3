// The fatal exit, in a child process: diagnostic on standard error, status 101.
#include "process_frame.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

namespace {

// gtest matches standard error with POSIX extended regular expressions.
std::string literal(std::string_view text)
{
    std::string pattern;
    for (char c : text) {
        // Puts a backslash before each special character, so "(os error 32)" becomes "\(os error
        // 32\)" and its brackets match themselves instead of forming a group.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

TEST(fail_output, writes_the_diagnostic_and_hint_and_exits_with_101)
{
    // A place whose line and column differ, so that the two cannot change places unseen.
    const std::source_location where = std::source_location::current();
    ASSERT_NE(where.line(), where.column());
    const std::string place = "tests/unit/process_frame_test.cpp:" + std::to_string(where.line()) + ":" +
                              std::to_string(where.column()) + ":";
    EXPECT_EXIT(fail_output(fatal_error("failed printing to stdout: Broken pipe (os error 32)", where)),
                testing::ExitedWithCode(101),
                "^\nthread 'main' panicked at " + literal(place) + "\n" +
                    literal("failed printing to stdout: Broken pipe (os error 32)") + "\nnote: [^\n]*\n$");
}

TEST(fail_output, a_diagnostic_longer_than_512_bytes_arrives_whole)
{
    // At 503 bytes the message itself stays under the 512 limit, but the text around it pushes the
    // diagnostic past that; "end" shows that the tail survives.
    std::string message(500, 'x');
    message += "end";
    EXPECT_EXIT(fail_output(fatal_error(message)), testing::ExitedWithCode(101),
                "^\nthread 'main' panicked at [^\n]*:\n" + message + "\nnote: [^\n]*\n$");
}

TEST(fatal_error, cuts_a_message_at_512_bytes)
{
    fatal_error error(std::string(600, 'x'));
    EXPECT_EQ(error.message(), std::string(512, 'x'));
    EXPECT_EQ(std::string(error.what()), std::string(512, 'x'));
}

}  // namespace

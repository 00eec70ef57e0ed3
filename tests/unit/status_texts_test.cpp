// The texts as the bar receives them: write_line adds one LF to each.
#include "status_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins the fixed texts byte by byte, since the bar parses them as one JSON stream. The header is
// compared whole, the opener, body and closer are joined with the LFs that write_line would add,
// and the body is also rebuilt from its members. A change to any text therefore needs the matching
// literal or the total size changed here.
TEST(status_texts, header_announces_version_1_and_click_events_then_opens_the_array)
{
    EXPECT_EQ(protocol_header, "{\"version\": 1, \"click_events\": true}\n[");
}

TEST(status_texts, one_status_line_is_372_bytes_and_ends_with_the_separating_comma)
{
    std::string line = std::string(line_opener) + "\n" + std::string(clock_block_body) + "\n" +
                       std::string(line_closer) + "\n";
    EXPECT_EQ(line.size(), 372u);
    EXPECT_EQ(line.substr(0, 3), "[{\n");
    // Of the two LFs in a row, the first ends the body's last member and the second is the one
    // added after the body.
    EXPECT_EQ(line.substr(line.size() - 7), "\"\n\n}],\n");
}

TEST(status_texts, are_printable_ascii_and_newlines_only)
{
    // Bytes above 0x7E fail whether char is signed or not: as negative values they miss the lower
    // bound, otherwise the upper one.
    for (std::string_view text : {protocol_header, line_opener, clock_block_body, line_closer})
        for (char c : text)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "byte " << int(c) << " in " << text;
}

TEST(status_texts, block_members_are_one_per_line_in_order)
{
    const char* expected[] = {
        "\"full_text\": \"Thu 30 May 2019 02:09:15\",", "\"short_text\": \"02:09\",",
        "\"color\": \"#ccccccff\",", "\"background\": \"#111111ff\",",
        "\"border\": \"#222222ff\",", "\"border_top\": 1,", "\"border_bottom\": 1,",
        "\"border_left\": 1,", "\"border_right\": 1,", "\"min_width\": 100,",
        "\"align\": \"center\",", "\"name\": \"clock\",", "\"instance\": \"edt\",",
        "\"urgent\": false,", "\"separator\": true,", "\"separator_block_width\": 5,",
        "\"markup\": \"none\""};
    std::string body(clock_block_body);
    std::string rebuilt;
    for (const char* member : expected)
        rebuilt += std::string(member) + "\n";
    // Whole-string equality also rules out extra, missing or reordered members, and a comma after
    // the last one.
    EXPECT_EQ(body, rebuilt);
}

}  // namespace

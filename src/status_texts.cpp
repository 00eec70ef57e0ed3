/*
 * Holds the fixed text of the status stream: the header goes out once, then opener, body and
 * closer in that order every second.
 */
#include "status_texts.hpp"

using namespace std::string_view_literals;

namespace {

constexpr std::string_view header = "{\"version\": 1, \"click_events\": true}\n["sv;
constexpr std::string_view opener = "[{"sv;
// Its last LF and the one write_line adds leave an empty line, mere whitespace in JSON.
constexpr std::string_view body =
    "\"full_text\": \"Thu 30 May 2019 02:09:15\",\n"
    "\"short_text\": \"02:09\",\n"
    "\"color\": \"#ccccccff\",\n"
    "\"background\": \"#111111ff\",\n"
    "\"border\": \"#222222ff\",\n"
    "\"border_top\": 1,\n"
    "\"border_bottom\": 1,\n"
    "\"border_left\": 1,\n"
    "\"border_right\": 1,\n"
    "\"min_width\": 100,\n"
    "\"align\": \"center\",\n"
    "\"name\": \"clock\",\n"
    "\"instance\": \"edt\",\n"
    "\"urgent\": false,\n"
    "\"separator\": true,\n"
    "\"separator_block_width\": 5,\n"
    "\"markup\": \"none\"\n"sv;
// The comma leads on to the next status line in the array that header opens and nothing closes.
constexpr std::string_view closer = "}],"sv;

// The bars and the tests that compare streams rely on these exact sizes.
static_assert(header.size() == 38);
static_assert(opener.size() == 2);
static_assert(body.size() == 364);
static_assert(closer.size() == 3);

}  // namespace

const std::string_view protocol_header = header;
const std::string_view line_opener = opener;
const std::string_view clock_block_body = body;
const std::string_view line_closer = closer;

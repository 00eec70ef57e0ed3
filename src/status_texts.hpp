// The four fixed texts of the status stream. write_line adds one LF after each.
#pragma once

#include <string_view>

// The i3bar protocol header object on its own line, then the "[" that opens the endless array.
extern const std::string_view protocol_header;
// Opens one status line: the line's array and its only block.
extern const std::string_view line_opener;
// The members of the clock block, one per line, each line ended by LF.
extern const std::string_view clock_block_body;
// Closes the block and the status line; the comma separates it from the next one.
extern const std::string_view line_closer;

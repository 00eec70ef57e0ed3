// Standard output, line-buffered whatever it is connected to: every complete line is on the
// descriptor before write_line returns, so the bar never waits for a status line.
#pragma once

#include "fatal_error.hpp"

#include <cstddef>
#include <string_view>
#include <sys/types.h>

class line_writer {
public:
    // The call that hands bytes to the descriptor: ::write, or a stand-in in the tests.
    using write_call = ssize_t (*)(int fd, const void* bytes, std::size_t count);

    static constexpr std::size_t buffer_capacity = 1024;

    constexpr line_writer(int fd, write_call call) noexcept : fd_(fd), call_(call) {}
    ~line_writer();
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // Writes text and then one LF. Raises fatal_error when the descriptor refuses them.
    void write_line(std::string_view text);

    // The last flush before the process exits: whatever the buffer still holds is tried once
    // more, failures are ignored, and nothing is buffered after it.
    void flush_for_exit() noexcept;

private:
    void write_partial_line(std::string_view piece);
    void write_through_last_lf(std::string_view head);
    void end_line();
    void append_or_write(std::string_view piece);
    void flush();
    void write_straight(std::string_view bytes);
    int write_fully(const char* bytes, std::size_t count, std::size_t& taken) noexcept;
    void create_buffer() noexcept;

    int fd_;
    write_call call_;
    char* buffer_ = nullptr;
    std::size_t capacity_ = buffer_capacity;
    std::size_t size_ = 0;
};

// Standard output of the process, descriptor 1.
extern line_writer standard_output;

// Writes text and one LF to standard output; see line_writer::write_line.
void write_line(std::string_view text);

// Appends text with each ill-formed UTF-8 sequence replaced by U+FFFD, so that the diagnostic
// stays valid UTF-8 whatever language the system's messages come in.
void append_valid_utf8(message_text& out, std::string_view text);

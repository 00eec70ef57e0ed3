// The one failure type of the program and the fixed-size text it carries. line_output raises
// it, main catches it, and process_frame reports it; none of those needs the others for it.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <source_location>
#include <string_view>

// A line of text composed in place, so that reporting a failure never allocates.
// What does not fit is cut off.
template <std::size_t Capacity>
class text_buffer {
public:
    void append(std::string_view piece) noexcept
    {
        std::size_t count = piece.size() < Capacity - size_ ? piece.size() : Capacity - size_;
        std::memcpy(bytes_ + size_, piece.data(), count);
        size_ += count;
        bytes_[size_] = '\0';
    }

    void append_decimal(long number) noexcept
    {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        append({digits, static_cast<std::size_t>(end - digits)});
    }

    std::string_view view() const noexcept { return {bytes_, size_}; }
    const char* c_str() const noexcept { return bytes_; }

private:
    char bytes_[Capacity + 1] = {};
    std::size_t size_ = 0;
};

// The message of a fatal failure: one line, at most 512 bytes.
using message_text = text_buffer<512>;

// The one failure type of the program: a failed write to standard output, or a pause that the
// system refused. It carries its one-line message and the place that raised it, and only main
// catches it.
class fatal_error : public std::exception {
public:
    explicit fatal_error(std::string_view message,
                         std::source_location where = std::source_location::current()) noexcept
        : where_(where)
    {
        message_.append(message);
    }

    const char* what() const noexcept override { return message_.c_str(); }
    std::string_view message() const noexcept { return message_.view(); }
    const std::source_location& where() const noexcept { return where_; }

private:
    message_text message_;
    std::source_location where_;
};

#include "line_output.hpp"

#include "fatal_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <source_location>
#include <unistd.h>

namespace {

// write_fully's answer when the descriptor took zero bytes; errno values are all positive.
constexpr int took_nothing = -1;

struct utf8_sequence {
    std::size_t length;
    bool well_formed;
};

// The UTF-8 sequence at the start of text: its length when it is well formed, else the length
// of its longest well-formed beginning (at least one byte), which one U+FFFD replaces.
utf8_sequence next_utf8_sequence(std::string_view text)
{
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead < 0x80)
        return {1, true};
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= more; ++k, low = 0x80, high = 0xBF) {
        if (k >= text.size())
            return {k, false};
        auto next = static_cast<unsigned char>(text[k]);
        if (next < low || next > high)
            return {k, false};
    }
    return {more + 1, true};
}

}  // namespace

void append_valid_utf8(message_text& out, std::string_view text)
{
    while (!text.empty()) {
        utf8_sequence sequence = next_utf8_sequence(text);
        out.append(sequence.well_formed ? text.substr(0, sequence.length) : "\xEF\xBF\xBD");
        text.remove_prefix(sequence.length);
    }
}

namespace {

// The output failure: "failed printing to stdout: " and what went wrong. An error number
// gives the system's text for it with " (os error N)" after it; took_nothing gives zero_text.
[[noreturn]] void raise_output_failure(int error, std::string_view zero_text,
                                       std::source_location where = std::source_location::current())
{
    message_text message;
    message.append("failed printing to stdout: ");
    if (error == took_nothing) {
        message.append(zero_text);
    } else {
        char system_text[128];
        // The GNU strerror_r returns its text, which need not be in system_text.
        append_valid_utf8(message, strerror_r(error, system_text, sizeof system_text));
        message.append(" (os error ");
        message.append_decimal(error);
        message.append(")");
    }
    throw fatal_error(message.view(), where);
}

}  // namespace

constinit line_writer standard_output(STDOUT_FILENO, ::write);

void write_line(std::string_view text)
{
    standard_output.write_line(text);
}

line_writer::~line_writer()
{
    delete[] buffer_;
}

void line_writer::write_line(std::string_view text)
{
    if (buffer_ == nullptr && capacity_ > 0)
        create_buffer();
    std::size_t last_lf = text.rfind('\n');
    if (last_lf == std::string_view::npos) {
        write_partial_line(text);
    } else {
        write_through_last_lf(text.substr(0, last_lf + 1));
        // What follows the last LF waits in the buffer for the rest of its line.
        if (last_lf + 1 < text.size())
            append_or_write(text.substr(last_lf + 1));
    }
    end_line();
}

void line_writer::create_buffer() noexcept
{
    buffer_ = new (std::nothrow) char[capacity_];
    if (buffer_ != nullptr)
        return;
    // Nothing can be reported through the usual failure without memory; say so and stop.
    for (std::string_view piece : {"memory allocation of ", "1024", " bytes failed\n"})
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, piece.data(), piece.size());
    std::abort();
}

// A piece without LF continues the line in the buffer, unless the buffer holds finished lines
// that a failed flush left behind: those go first.
void line_writer::write_partial_line(std::string_view piece)
{
    if (size_ > 0 && buffer_[size_ - 1] == '\n')
        flush();
    append_or_write(piece);
}

// A piece that ends in LF is on the descriptor before this returns: straight when nothing
// waits before it, else together with the line begun in the buffer.
void line_writer::write_through_last_lf(std::string_view head)
{
    if (size_ == 0) {
        write_straight(head);
    } else {
        append_or_write(head);
        flush();
    }
}

// The LF that write_line adds after every text. The status stream's pieces reach this with the
// buffer empty (after a text that ended in LF) or holding a short line; either way it takes one
// write, without the general split and copy.
void line_writer::end_line()
{
    static constexpr char lf = '\n';
    if (size_ == 0) {
        write_straight({&lf, 1});
        return;
    }
    if (size_ == capacity_)
        flush();
    buffer_[size_++] = lf;
    flush();
}

void line_writer::append_or_write(std::string_view piece)
{
    if (piece.size() > capacity_ - size_)
        flush();
    if (piece.size() < capacity_) {
        std::memcpy(buffer_ + size_, piece.data(), piece.size());
        size_ += piece.size();
    } else {
        write_straight(piece);
    }
}

void line_writer::flush()
{
    if (size_ == 0)
        return;
    std::size_t taken = 0;
    if (int error = write_fully(buffer_, size_, taken); error != 0) {
        // What the descriptor took is gone from the buffer; the rest stays for another try.
        std::memmove(buffer_, buffer_ + taken, size_ - taken);
        size_ -= taken;
        raise_output_failure(error, "failed to write the buffered data");
    }
    size_ = 0;
}

void line_writer::write_straight(std::string_view bytes)
{
    std::size_t taken = 0;
    if (int error = write_fully(bytes.data(), bytes.size(), taken); error != 0)
        raise_output_failure(error, "failed to write whole buffer");
}

// Hands count bytes to the descriptor, continuing short writes and interrupted calls.
// Returns 0 when all are taken, else the error number or took_nothing; taken says how many
// went out before that.
int line_writer::write_fully(const char* bytes, std::size_t count, std::size_t& taken) noexcept
{
    while (taken < count) {
        ssize_t written = call_(fd_, bytes + taken, count - taken);
        if (written > 0) {
            taken += static_cast<std::size_t>(written);
        } else if (written == 0) {
            return took_nothing;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EBADF) {
            // Descriptor 1 is not open for writing: whoever started us wants no output, which
            // is no reason to stop. The bytes count as written.
            taken = count;
        } else {
            return errno;
        }
    }
    return 0;
}

void line_writer::flush_for_exit() noexcept
{
    if (size_ > 0) {
        std::size_t taken = 0;
        write_fully(buffer_, size_, taken);
    }
    delete[] buffer_;
    buffer_ = nullptr;
    capacity_ = 0;
    size_ = 0;
}

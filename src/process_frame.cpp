#include "process_frame.hpp"

#include "line_output.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

namespace {

// A closed standard descriptor would be taken by the next file the process opens, and our
// writes to "descriptor 1" would land there. "/dev/null" keeps the number occupied.
void reopen_as_null(int fd) noexcept
{
    // The lower descriptors are open, so open() hands out exactly this number.
    if (open("/dev/null", O_RDWR) != fd)
        std::abort();
}

// Where fcntl cannot be asked (a system call filter refuses it), the open itself tells: it
// hands out the lowest free number, and the lower ones are open, so "/dev/null" lands on fd
// exactly when fd was closed. A higher number means fd is open (an O_PATH descriptor, say,
// which poll calls invalid as it does a closed one) and stays as it was; the spare goes
// again. EMFILE means the same: a closed fd below the limit would have been handed out, and
// one at or above it can never be handed out later.
void reopen_as_null_if_closed(int fd) noexcept
{
    const int opened = open("/dev/null", O_RDWR);
    if (opened == fd || (opened < 0 && errno == EMFILE))
        return;
    if (opened < fd)
        std::abort();
    close(opened);
}

// Only fcntl tells a closed descriptor from one that poll cannot use, and only its EBADF
// says closed; any other refusal leaves the open to tell.
void reopen_if_closed(int fd) noexcept
{
    if (fcntl(fd, F_GETFD) >= 0)
        return;
    if (errno == EBADF)
        reopen_as_null(fd);
    else
        reopen_as_null_if_closed(fd);
}

void open_closed_standard_descriptors() noexcept
{
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    int result;
    do
        result = poll(standard, 3, 0);
    while (result < 0 && errno == EINTR);

    if (result >= 0) {
        for (const pollfd& descriptor : standard)
            if (descriptor.revents & POLLNVAL)
                reopen_if_closed(descriptor.fd);
        return;
    }
    if (errno != EINVAL && errno != EAGAIN && errno != ENOMEM)
        std::abort();
    // poll cannot be used here (too many descriptors allowed, or no memory for it): ask
    // about each descriptor on its own.
    for (int fd = 0; fd < 3; ++fd)
        reopen_if_closed(fd);
}

void write_to_stderr(std::string_view text) noexcept
{
    // Nothing more can be reported if standard error fails too.
    [[maybe_unused]] auto ignored = write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void prepare_process() noexcept
{
    open_closed_standard_descriptors();
    // A bar that goes away must not kill us silently: the write then fails with EPIPE, and
    // fail_output says why the status stream ended.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        write_to_stderr("fatal runtime error: cannot ignore SIGPIPE\n");
        std::abort();
    }
}

void fail_output(const fatal_error& failure) noexcept
{
    text_buffer<24> line, column;
    line.append_decimal(failure.where().line());
    column.append_decimal(failure.where().column());
    const std::initializer_list<std::string_view> diagnostic = {
        "\nthread 'main' panicked at ", failure.where().file_name(), ":", line.view(), ":",
        column.view(), ":\n", failure.message(), "\n"};

    // One write keeps the diagnostic in one piece when something else shares standard error.
    std::size_t size = 0;
    for (std::string_view piece : diagnostic)
        size += piece.size();
    constexpr std::size_t composed_capacity = 512;
    if (size <= composed_capacity) {
        text_buffer<composed_capacity> composed;
        for (std::string_view piece : diagnostic)
            composed.append(piece);
        write_to_stderr(composed.view());
    } else {
        for (std::string_view piece : diagnostic)
            write_to_stderr(piece);
    }
    write_to_stderr("note: stillclock keeps no backtrace; the place above is where it failed\n");

    standard_output.flush_for_exit();
    std::exit(101);
}

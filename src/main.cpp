#include "main.hpp"

#include "fatal_error.hpp"
#include "line_output.hpp"
#include "process_frame.hpp"
#include "status_texts.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr long nanoseconds_per_second = 1'000'000'000;
constexpr timespec one_second = {1, 0};

// The header asks the bar for click events, and i3bar and swaybar write them (and scroll
// events) into our standard input. Left unread they fill the pipe, and then i3bar blocks for
// good and swaybar drops us. So while standard input is a pipe or socket, each pause reads
// and drops what arrives. Anything else (a terminal, a file, /dev/null) is left alone:
// reading a terminal would stop a program that runs in the background.
enum class input_kind { not_watched, pipe, stream_socket, message_socket };

// How a pipe is read without waiting. The inherited descriptor stays blocking: its file
// description is shared with whoever else holds it, and O_NONBLOCK there would change their
// input too.
enum class pipe_reading { nowait_flag, own_descriptor, bounded_by_fionread };

input_kind input = input_kind::not_watched;
pipe_reading pipe_reader = pipe_reading::nowait_flag;
int own_input = -1;

input_kind kind_of_input()
{
    struct stat status;
    if (fstat(STDIN_FILENO, &status) != 0)
        return input_kind::not_watched;
    if (S_ISFIFO(status.st_mode))
        return input_kind::pipe;
    if (!S_ISSOCK(status.st_mode))
        return input_kind::not_watched;
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM)
        return input_kind::stream_socket;
    // Datagrams and sequenced packets: an empty message reads as zero bytes, so only a
    // hang-up ends them.
    return input_kind::message_socket;
}

// Older kernels and qemu-user refuse RWF_NOWAIT on a pipe (EOPNOTSUPP). Then the pipe is read
// through a non-blocking file description of our own. Only where /proc is missing too is it
// read no further than what the pipe holds; another reader that takes those bytes between the
// two calls could still make that read wait, which is why it is the last resort.
void choose_pipe_fallback()
{
    own_input = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pipe_reader = own_input >= 0 ? pipe_reading::own_descriptor : pipe_reading::bounded_by_fionread;
}

// Reads what the pipe holds now, never waiting: another process that reads the same pipe may
// have taken the bytes that ppoll saw. EAGAIN says nothing is there.
ssize_t read_pipe_now(char* bytes, std::size_t size)
{
    if (pipe_reader == pipe_reading::nowait_flag) {
        iovec piece = {bytes, size};
        ssize_t count = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);
        if (count >= 0 || errno != EOPNOTSUPP)
            return count;
        choose_pipe_fallback();
    }
    if (pipe_reader == pipe_reading::own_descriptor)
        return read(own_input, bytes, size);
    int held = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &held) != 0)
        return -1;
    if (held == 0) {
        errno = EAGAIN;
        return -1;
    }
    return read(STDIN_FILENO, bytes, std::min(size, static_cast<std::size_t>(held)));
}

// Reads and drops one helping of what standard input holds. Returns false at end of input or
// on an error of it.
bool drop_waiting_input()
{
    static char dropped[4096];
    ssize_t count = input == input_kind::pipe ? read_pipe_now(dropped, sizeof dropped)
                                              : recv(STDIN_FILENO, dropped, sizeof dropped, MSG_DONTWAIT);
    if (count > 0)
        return true;
    if (count == 0)
        return input == input_kind::message_socket;  // an empty message, not the end
    return errno == EINTR || errno == EAGAIN;  // nothing there now
}

timespec monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec add(timespec a, timespec b)
{
    timespec sum = {a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
    if (sum.tv_nsec >= nanoseconds_per_second)
        sum.tv_sec += 1, sum.tv_nsec -= nanoseconds_per_second;
    return sum;
}

// What is left until deadline, zero once it has passed.
timespec time_until(timespec deadline)
{
    timespec now = monotonic_now();
    timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0)
        left.tv_sec -= 1, left.tv_nsec += nanoseconds_per_second;
    if (left.tv_sec < 0)
        return {0, 0};
    return left;
}

void sleep_for(timespec duration)
{
    // An interrupted sleep leaves what remained in duration, and goes on with that.
    while (nanosleep(&duration, &duration) != 0) {
        if (errno != EINTR) {
            message_text message;
            message.append("nanosleep failed: expected error 4 (EINTR), found error ");
            message.append_decimal(errno);
            throw fatal_error(message.view());
        }
    }
}

// Reads and drops what arrives on standard input until deadline. Returns false, early, at end
// of input (a hang-up), on an error of it, or when ppoll fails: then there is nothing more to
// watch, and the caller sleeps out the rest.
bool drain_input_until(timespec deadline)
{
    for (;;) {
        timespec left = time_until(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0)
            return true;
        pollfd watched = {STDIN_FILENO, POLLIN | POLLRDHUP, 0};
        int ready = ppoll(&watched, 1, &left, nullptr);
        if (ready == 0)
            return true;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
            return false;
        if (!drop_waiting_input())
            return false;
    }
}

}  // namespace

void pause_one_second()
{
    if (input == input_kind::not_watched) {
        sleep_for(one_second);
        return;
    }
    timespec deadline = add(monotonic_now(), one_second);
    if (!drain_input_until(deadline)) {
        input = input_kind::not_watched;
        sleep_for(time_until(deadline));
    }
}

void run_emitter()
{
    input = kind_of_input();
    write_line(protocol_header);
    for (;;) {
        write_line(line_opener);
        write_line(clock_block_body);
        write_line(line_closer);
        pause_one_second();
    }
}

// Arguments are accepted and ignored: the stream is the same whatever the bar passes.
int main(int, char**)
{
    prepare_process();
    try {
        run_emitter();
    } catch (const fatal_error& failure) {
        fail_output(failure);
    }
}

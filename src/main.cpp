#include "main.hpp"

#include "line_output.hpp"
#include "process_frame.hpp"
#include "status_texts.hpp"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long nanoseconds_per_second = 1'000'000'000;
constexpr timespec one_second = {1, 0};

// The header asks the bar for click events, and i3bar and swaybar write them (and scroll
// events) into our standard input. Left unread they fill the pipe, and then i3bar blocks for
// good and swaybar drops us. So while standard input is a pipe or socket, each pause reads
// and drops what arrives. Anything else (a terminal, a file, /dev/null) is left alone:
// reading a terminal would stop a program that runs in the background.
bool draining_input = false;

bool input_is_pipe_or_socket()
{
    struct stat input;
    return fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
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
// of input or on an error or hang-up of it: then there is nothing more to watch.
bool drain_input_until(timespec deadline)
{
    static char dropped[4096];
    for (;;) {
        timespec left = time_until(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0)
            return true;
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&input, 1, &left, nullptr);
        if (ready == 0)
            return true;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!(input.revents & POLLIN))
            return false;
        ssize_t count = read(STDIN_FILENO, dropped, sizeof dropped);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN))
            return false;
    }
}

}  // namespace

void pause_one_second()
{
    if (!draining_input) {
        sleep_for(one_second);
        return;
    }
    timespec deadline = add(monotonic_now(), one_second);
    draining_input = drain_input_until(deadline);
    if (!draining_input)
        sleep_for(time_until(deadline));
}

void run_emitter()
{
    draining_input = input_is_pipe_or_socket();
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

#include "click_input.hpp"

#include "deadline.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum class input_kind { not_watched, pipe, stream_socket, message_socket };

// How a pipe is emptied without ever waiting. The inherited descriptor stays blocking: its
// file description is shared with whoever else holds it (the bar, or a second reader), and
// O_NONBLOCK there would change their input too. splice with SPLICE_F_NONBLOCK asks the pipe
// alone not to wait, and moves the bytes to /dev/null without copying them to us.
enum class pipe_draining { splice_to_null, read_nowait };

input_kind input = input_kind::not_watched;
pipe_draining pipe_drain = pipe_draining::splice_to_null;
int dev_null = -1;
// Where what is read, rather than spliced, is dropped.
char dropped[4096];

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

// The wait for input is an epoll instance that holds standard input, made when watching
// starts. Unlike ppoll, which the kernel restarts after a stop with the time it had left when
// the stop came, epoll_wait ends with EINTR after any stop (SIGSTOP with SIGCONT blocked or
// handled or neither, a ptrace stop, the cgroup freezer) and is never restarted: each return
// is only a reason to measure what is left against the deadline, and no signal handler is
// needed for the time spent stopped to count.
int input_events = -1;

bool wait_for_input_with_epoll()
{
    input_events = epoll_create1(EPOLL_CLOEXEC);
    if (input_events < 0)
        return false;
    epoll_event watched = {};
    watched.events = EPOLLIN | EPOLLRDHUP;
    if (epoll_ctl(input_events, EPOLL_CTL_ADD, STDIN_FILENO, &watched) == 0)
        return true;
    close(input_events);
    input_events = -1;
    return false;
}

void stop_watching()
{
    input = input_kind::not_watched;
}

// Empties what the pipe holds now, never waiting: another process that reads the same pipe
// may have taken the bytes that the wait saw, and then this finds nothing (EAGAIN).
ssize_t drain_pipe_now()
{
    if (pipe_drain == pipe_draining::splice_to_null) {
        ssize_t count = splice(STDIN_FILENO, nullptr, dev_null, nullptr, 65536, SPLICE_F_NONBLOCK);
        if (count >= 0 || errno == EAGAIN || errno == EINTR)
            return count;
        // Any other answer is a refusal of splice itself, not of the input: a kernel or an
        // emulator without it for this pipe (ENOSYS, EINVAL), a system call filter (EPERM),
        // or no /dev/null to splice into. From then on the pipe is read with RWF_NOWAIT. Where
        // that is refused too (EOPNOTSUPP), the caller stops watching: a read that could wait
        // would hold the status line back.
        pipe_drain = pipe_draining::read_nowait;
    }
    iovec piece = {dropped, sizeof dropped};
    return preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);
}

// Drops one helping of what standard input holds. Returns false at end of input or on an
// error of it. A socket has no second way to read without waiting: recv with MSG_DONTWAIT is
// the only one that leaves the shared descriptor blocking, so a refused recv ends watching.
bool drop_waiting_input()
{
    ssize_t count = input == input_kind::pipe ? drain_pipe_now()
                                              : recv(STDIN_FILENO, dropped, sizeof dropped, MSG_DONTWAIT);
    if (count > 0)
        return true;
    if (count == 0)
        return input == input_kind::message_socket;  // an empty message, not the end
    return errno == EINTR || errno == EAGAIN;  // nothing there now
}

// Drains until deadline; returns false, early, when there is nothing more to watch. Every
// return of the wait, a timeout, input, or an interruption by a stop or a signal, is followed
// by a look at the clock.
bool drained_until(timespec deadline)
{
    for (;;) {
        timespec left = time_until(deadline);
        if (is_zero(left))
            return true;
        epoll_event ready;
        int count = epoll_pwait(input_events, &ready, 1, milliseconds_rounded_up(left), nullptr);
        if (count == 0)
            continue;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (ready.events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))
            return false;
        if (!drop_waiting_input())
            return false;
    }
}

}  // namespace

void watch_click_input()
{
    input = kind_of_input();
    if (input == input_kind::not_watched)
        return;
    // Without a way to wait for input (the descriptor limit reached, a filter that refuses
    // epoll), the pauses are plain sleeps, and a bar that writes clicks may block: the stream
    // goes on all the same.
    if (!wait_for_input_with_epoll()) {
        stop_watching();
        return;
    }
    if (input == input_kind::pipe) {
        // O_NONBLOCK: where /dev/null is not the device (a FIFO bound over it in a broken
        // container), the open must not wait for a reader.
        dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (dev_null < 0)
            pipe_drain = pipe_draining::read_nowait;
    }
}

bool click_input_watched()
{
    return input != input_kind::not_watched;
}

void drain_click_input_until(timespec deadline)
{
    if (!drained_until(deadline))
        stop_watching();
}

#include "click_input.hpp"

#include "deadline.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum class input_kind { not_watched, pipe, stream_socket, message_socket };

// How a pipe is emptied without ever waiting. The inherited descriptor stays blocking: its
// file description is shared with whoever else holds it (the bar, or a second reader), and
// O_NONBLOCK there would change their input too. splice with SPLICE_F_NONBLOCK asks the pipe
// alone not to wait, and moves the bytes to /dev/null without copying them to us. Without
// splice, a read with RWF_NOWAIT asks the same; the kernel takes that flag for an anonymous
// pipe but not for a named FIFO, and an emulator may know no preadv2 at all. Last, a plain
// read of no more than FIONREAD says the pipe holds.
enum class pipe_draining { splice_to_null, read_nowait, read_what_is_there };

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

// How a pause waits for input. Best, an epoll set that holds standard input and a timer
// armed at the pause's deadline. Unlike ppoll, which the kernel restarts after a stop with
// the time it had left when the stop came, epoll_wait ends with EINTR after any stop
// (SIGSTOP with SIGCONT blocked or handled or neither, a ptrace stop, the cgroup freezer) and
// is never restarted; and the timer, armed at an absolute time, has expired by the end of any
// stop that outlasts the deadline, a tracer's stop at the wait's very entry included, whose
// relative timeout would be stale. Where neither can be had (no descriptor to spare, or a
// filter that refuses them, at the start or at any later pause), poll on standard input
// alone, which needs no descriptor: see wait_in_poll. Either way each return is only a reason
// to measure what is left against the deadline, and no signal handler is needed for the time
// spent stopped to count.
enum class input_wait { epoll_and_timer, poll_alone };

input_wait wait_kind = input_wait::poll_alone;
int input_events = -1;
int pause_timer = -1;

bool watched_by_epoll(int fd, std::uint32_t events)
{
    epoll_event watched = {};
    watched.events = events;
    watched.data.fd = fd;
    return epoll_ctl(input_events, EPOLL_CTL_ADD, fd, &watched) == 0;
}

void close_epoll_and_timer()
{
    if (input_events >= 0)
        close(input_events);
    if (pause_timer >= 0)
        close(pause_timer);
    input_events = pause_timer = -1;
}

// From now on every pause waits in poll. poll takes its timeout in milliseconds, not as a
// timespec: the pinned 32-bit C libraries' fortified ppoll hands a 64-bit-time timespec to
// the 32-bit-time call, which reads it as zero and spins. Where poll is a call of its own
// (x86, 32-bit Arm, s390x), the kernel restarts it after a stop toward its absolute end, so a
// stop counts. Where the C library makes it of ppoll (64-bit Arm, RISC-V, and every machine
// under qemu-user, which waits in the host's ppoll), the kernel would restart that with the
// time it had left when the stop came, and the pause would last its whole remainder after
// the SIGCONT; STICKY_TIMEOUTS turns that restart into EINTR, after which the clock is read
// again. It changes nothing but how that family of waits ends after a stop, and nothing
// else here waits in one; a filter that refuses personality leaves the restart as it was.
void fall_back_to_poll()
{
    close_epoll_and_timer();
    wait_kind = input_wait::poll_alone;
    const int current = personality(0xffffffff);
    if (current != -1 && !(current & STICKY_TIMEOUTS))
        personality(static_cast<unsigned long>(current) | STICKY_TIMEOUTS);
}

void wait_with_epoll_and_timer()
{
    input_events = epoll_create1(EPOLL_CLOEXEC);
    pause_timer = timerfd_create(pause_clock, TFD_CLOEXEC);
    if (input_events >= 0 && pause_timer >= 0 && watched_by_epoll(STDIN_FILENO, EPOLLIN | EPOLLRDHUP) &&
        watched_by_epoll(pause_timer, EPOLLIN)) {
        wait_kind = input_wait::epoll_and_timer;
        return;
    }
    fall_back_to_poll();
}

// Arms the timer at the deadline. Arming it again clears the expiry of the last pause, so
// the timer is never read; a timer left expired would end every wait at once.
void arm_pause_timer(timespec deadline)
{
    const itimerspec at_deadline = {{0, 0}, deadline};
    if (wait_kind == input_wait::epoll_and_timer &&
        timerfd_settime(pause_timer, TFD_TIMER_ABSTIME, &at_deadline, nullptr) != 0)
        fall_back_to_poll();
}

enum class input_state { nothing_yet, waiting_input, ended, wait_failed };

// With the timer, the timeout is only in case the timer should not fire, since it ends the
// wait at the deadline itself. A refused wait is no end of input: the pause goes on in poll.
input_state wait_in_epoll(int timeout)
{
    epoll_event ready[2];
    const int count = epoll_pwait(input_events, ready, 2, timeout, nullptr);
    if (count < 0) {
        if (errno != EINTR)
            fall_back_to_poll();
        return input_state::nothing_yet;
    }
    for (int i = 0; i < count; ++i)
        if (ready[i].data.fd == STDIN_FILENO)  // else the timer: the look at the clock ends the pause
            return ready[i].events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR) ? input_state::ended
                                                                       : input_state::waiting_input;
    return input_state::nothing_yet;
}

// Only where poll is refused too does the watching end.
input_state wait_in_poll(int timeout)
{
    pollfd input_fd = {STDIN_FILENO, POLLIN | POLLRDHUP, 0};
    const int count = poll(&input_fd, 1, timeout);
    if (count < 0)
        return errno == EINTR ? input_state::nothing_yet : input_state::wait_failed;
    if (input_fd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
        return input_state::ended;
    return count > 0 ? input_state::waiting_input : input_state::nothing_yet;
}

// One wait for input, with the time left, rounded up to the millisecond so that a wait that
// runs its whole timeout never ends before the deadline.
input_state wait_for_input(timespec left)
{
    const int timeout = milliseconds_rounded_up(left);
    return wait_kind == input_wait::epoll_and_timer ? wait_in_epoll(timeout) : wait_in_poll(timeout);
}

void stop_watching()
{
    input = input_kind::not_watched;
}

// Reads no more than the pipe holds, so the read cannot wait. Only another reader of the
// same pipe taking those bytes between the two calls could make it wait, for the next
// click; this is the last of the ways to drain, where the kernel refuses both others.
ssize_t read_what_is_there()
{
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0)
        return -1;
    if (waiting <= 0) {
        errno = EAGAIN;  // the wait saw bytes that another reader has taken since
        return -1;
    }
    return read(STDIN_FILENO, dropped, std::min(sizeof dropped, static_cast<std::size_t>(waiting)));
}

// Empties what the pipe holds now, never waiting: another process that reads the same pipe
// may have taken the bytes that the wait saw, and then this finds nothing (EAGAIN). Each
// refused way to drain gives way to the next for good; where FIONREAD is refused too, the
// caller stops watching: a read that could wait would hold the status line back.
ssize_t drain_pipe_now()
{
    if (pipe_drain == pipe_draining::splice_to_null) {
        ssize_t count = splice(STDIN_FILENO, nullptr, dev_null, nullptr, 65536, SPLICE_F_NONBLOCK);
        if (count >= 0 || errno == EAGAIN || errno == EINTR)
            return count;
        // Any other answer is a refusal of splice itself, not of the input: a kernel or an
        // emulator without it for this pipe (ENOSYS, EINVAL), a system call filter (EPERM),
        // or no /dev/null to splice into.
        pipe_drain = pipe_draining::read_nowait;
    }
    if (pipe_drain == pipe_draining::read_nowait) {
        iovec piece = {dropped, sizeof dropped};
        ssize_t count = preadv2(STDIN_FILENO, &piece, 1, -1, RWF_NOWAIT);
        // A named FIFO (EOPNOTSUPP), an emulator without preadv2 (ENOSYS), a filter (EPERM).
        const bool flag_refused = count < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
                                                errno == EPERM);
        if (!flag_refused)
            return count;
        pipe_drain = pipe_draining::read_what_is_there;
    }
    return read_what_is_there();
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
// return of the wait, the timer, a timeout, input, or an interruption by a stop or a signal,
// is followed by a look at the clock.
bool drained_until(timespec deadline)
{
    arm_pause_timer(deadline);
    for (;;) {
        timespec left = time_until(deadline);
        if (is_zero(left))
            return true;
        switch (wait_for_input(left)) {
        case input_state::nothing_yet:
            break;
        case input_state::waiting_input:
            if (!drop_waiting_input())
                return false;
            break;
        case input_state::ended:
        case input_state::wait_failed:
            return false;
        }
    }
}

}  // namespace

void watch_click_input()
{
    input = kind_of_input();
    if (input == input_kind::not_watched)
        return;
    wait_with_epoll_and_timer();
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

#include "click_input.hpp"

#include "deadline.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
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

// A stopped process's ppoll is restarted by the kernel with the time it had left when the
// stop came, so the time spent stopped would not count towards the pause (i3bar and swaybar
// stop us while the bar is hidden). With a handler, the continue interrupts ppoll instead,
// and the pause measures what is left against its deadline. SA_RESTART keeps writes going.
// Only ppoll needs it: the plain sleep waits for an absolute deadline, which a stop does not
// move, so the handler goes when watching ends and SIGCONT is as it was inherited again.
void wake_from_stop(int) {}

struct sigaction inherited_on_continue;
bool continue_handled = false;

void interrupt_waits_on_continue()
{
    struct sigaction action = {};
    action.sa_handler = wake_from_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Should this fail, a stop only makes that one pause longer.
    continue_handled = sigaction(SIGCONT, &action, &inherited_on_continue) == 0;
}

void stop_watching()
{
    input = input_kind::not_watched;
    if (continue_handled)
        sigaction(SIGCONT, &inherited_on_continue, nullptr);
    continue_handled = false;
}

// Empties what the pipe holds now, never waiting: another process that reads the same pipe
// may have taken the bytes that ppoll saw, and then this finds nothing (EAGAIN).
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

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// glibc's 64-bit-time ppoll on a 32-bit machine, which its header only redirects to.
extern "C" int __ppoll64(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
#endif

// Waits until standard input has something to say, or the timeout has passed. On a 32-bit
// machine with a 64-bit time_t (_TIME_BITS=64), glibc 2.36's fortified ppoll calls the ppoll
// that takes a 32-bit timespec and would read ours as two halves (a one-second timeout as
// zero), so the 64-bit one is called by name there.
int wait_for_input(pollfd& watched, const timespec& timeout)
{
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    return __ppoll64(&watched, 1, &timeout, nullptr);
#else
    return ppoll(&watched, 1, &timeout, nullptr);
#endif
}

// Drains until deadline; returns false, early, when there is nothing more to watch.
bool drained_until(timespec deadline)
{
    for (;;) {
        timespec left = time_until(deadline);
        if (is_zero(left))
            return true;
        pollfd watched = {STDIN_FILENO, POLLIN | POLLRDHUP, 0};
        int ready = wait_for_input(watched, left);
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

void watch_click_input()
{
    input = kind_of_input();
    if (input == input_kind::not_watched)
        return;
    if (input == input_kind::pipe) {
        dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (dev_null < 0)
            pipe_drain = pipe_draining::read_nowait;
    }
    interrupt_waits_on_continue();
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

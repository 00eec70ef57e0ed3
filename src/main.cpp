#include "main.hpp"

#include "click_input.hpp"
#include "deadline.hpp"
#include "fatal_error.hpp"
#include "line_output.hpp"
#include "process_frame.hpp"
#include "status_texts.hpp"

#include <cerrno>
#include <ctime>

namespace {

constexpr timespec one_second = {1, 0};

// Sleeps until the absolute deadline. An interruption (a signal, or an emulator that reports
// an ignored one) asks again for the same instant, so no number of them stretches the pause,
// and a stop that outlasts the deadline ends it as soon as the process runs again. The sleep
// is over only when the clock says so: a filter that answers every sleep at once, with
// success or with EINTR, gets a line a second all the same.
void sleep_until(const timespec& deadline)
{
    int error;
    do
        error = clock_nanosleep(pause_clock, TIMER_ABSTIME, &deadline, nullptr);
    while ((error == 0 || error == EINTR) && !is_zero(time_until(deadline)));
    if (error != 0 && error != EINTR) {
        message_text message;
        message.append("clock_nanosleep failed: expected error 4 (EINTR), found error ");
        message.append_decimal(error);
        throw fatal_error(message.view());
    }
}

}  // namespace

// One deadline per pause, a second after the line went out; every wait of the pause ends
// there, whatever happens to standard input meanwhile.
void pause_one_second()
{
    const timespec deadline = deadline_after(one_second);
    if (click_input_watched())
        drain_click_input_until(deadline);
    // Not watched at all, or watching ended during this pause: sleep out what is left.
    if (!click_input_watched())
        sleep_until(deadline);
}

void run_emitter()
{
    watch_click_input();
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

#include "main.hpp"

#include "click_input.hpp"
#include "fatal_error.hpp"
#include "line_output.hpp"
#include "process_frame.hpp"
#include "status_texts.hpp"

#include <cerrno>
#include <ctime>

namespace {

constexpr timespec one_second = {1, 0};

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

}  // namespace

void pause_one_second()
{
    if (!click_input_watched()) {
        sleep_for(one_second);
        return;
    }
    timespec rest = drain_click_input_for(one_second);
    if (!click_input_watched())
        sleep_for(rest);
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

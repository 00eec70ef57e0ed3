// The bar's click input: what arrives on standard input is read and dropped, never parsed.
//
// The header asks the bar for click events, and i3bar and swaybar write them (and scroll
// events) into our standard input. Left unread they fill the pipe, and then i3bar blocks for
// good and swaybar drops us. So while standard input is a pipe or a socket, each pause drains
// it. Anything else (a terminal, a file, /dev/null) is left alone: reading a terminal would
// stop a program that runs in the background.
#pragma once

#include <ctime>

// Looks once at what standard input is, and readies the draining of a pipe or a socket.
void watch_click_input();

// Whether standard input is still being drained: false for anything that is not a pipe or a
// socket, and for good once the bar has hung up or the input failed.
bool click_input_watched();

// Reads and drops what arrives on standard input until deadline (on pause_clock), never
// waiting in a read. Returns early when watching ends (at the end of input, on an error of
// it, or when waiting for it failed); once ended it stays ended.
void drain_click_input_until(timespec deadline);

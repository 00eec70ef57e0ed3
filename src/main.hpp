// The emitter: the protocol header once, then the same status line once a second, forever.
#pragma once

// Writes the status stream until a write fails; the failure leaves as fatal_error.
[[noreturn]] void run_emitter();

// Waits one second, meanwhile reading and dropping whatever the bar sends on a piped
// standard input.
void pause_one_second();

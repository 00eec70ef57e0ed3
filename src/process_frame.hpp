// What the process does around the emitter: it makes sure the standard descriptors are open and
// SIGPIPE is ignored before anything is written, and it turns a fatal failure into a diagnostic
// on standard error and exit status 101.
#pragma once

#include "fatal_error.hpp"

// Opens "/dev/null" in place of any of descriptors 0, 1 and 2 that is closed, and ignores
// SIGPIPE. Aborts the process if it cannot.
void prepare_process() noexcept;

// Writes the diagnostic for failure to standard error, flushes what standard output still
// holds once more, and exits with status 101.
[[noreturn]] void fail_output(const fatal_error& failure) noexcept;

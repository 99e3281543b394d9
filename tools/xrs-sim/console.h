// Output of the simulated server: whole lines on standard output, flushed at once, so that a pipe
// (a test, a log) sees each line as it happens.
#pragma once

namespace xrs_sim {

// Writes one line (printf format, the line feed is added).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on every line starts with "[SECONDS] ", the monotonic clock's time (steady_clock; on
// Linux CLOCK_MONOTONIC, the clock other programs read as well), so that a line can be timed
// against a client's own clock.
void SayWithTimestamps();

}  // namespace xrs_sim

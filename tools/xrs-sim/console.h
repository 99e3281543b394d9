// Output of the simulated server: whole lines on standard output, flushed at once, so that a pipe
// (a test, a log) sees each line as it happens.
#pragma once

namespace xrs_sim {

// Writes one line (printf format, the line feed is added).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace xrs_sim

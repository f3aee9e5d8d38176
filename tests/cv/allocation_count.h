// Counts the calls of the global operator new between start and stop, so a
// test can tell that a call allocates nothing.
#ifndef TRACKPILOT_TESTS_CV_ALLOCATION_COUNT_H
#define TRACKPILOT_TESTS_CV_ALLOCATION_COUNT_H

namespace allocation_count {
void start();
// The number of allocations since start.
int stop();
}  // namespace allocation_count

#endif

// Orderings a race detector cannot see by itself. valgrind's helgrind and drd follow locks and
// thread starts but not std::atomic: a record filled and then published through an atomic
// pointer looks to them like a race with every thread that reads it through that pointer. These
// calls tell them about the publication. They are empty unless the build asks for them
// (XRS_RACE_ANNOTATIONS, which scripts/race-check sets); under valgrind they cost a few
// instructions, elsewhere nothing.
#pragma once

#ifdef XRS_RACE_ANNOTATIONS
#include <valgrind/helgrind.h>
#endif

namespace platform {

// Call before the atomic store that publishes what this thread wrote.
inline void AnnotatePublish(const void* channel) {
#ifdef XRS_RACE_ANNOTATIONS
  ANNOTATE_HAPPENS_BEFORE(channel);
#else
  (void)channel;
#endif
}

// Call after the atomic load that picked up a published value.
inline void AnnotateReceive(const void* channel) {
#ifdef XRS_RACE_ANNOTATIONS
  ANNOTATE_HAPPENS_AFTER(channel);
#else
  (void)channel;
#endif
}

}  // namespace platform

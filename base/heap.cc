/*
 * Passes both requests to the allocator where __GLIBC__ is defined, and does nothing elsewhere.
 */
#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quav::base {

void LimitHeapArenas(int n) {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quav::base

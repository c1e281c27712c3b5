// The heap of a process that runs for long: few of the allocator's arenas, and the memory freed
// given back to the system once the work that took it is done. Without these, glibc keeps an arena
// for nearly every thread that ever allocated (up to eight a core), and the pages freed inside
// them and inside its heap stay with the process until it ends.
#pragma once

namespace quav::base {

// Has the allocator make at most n arenas from now on. Call it before the process starts its
// threads: a thread keeps the arena it was given.
void LimitHeapArenas(int n);

// Gives the free pages of the heap and of every arena back to the system. Takes each arena's lock
// in turn, so allocations meanwhile wait a moment; call it when the work is done, not per piece.
void GiveBackFreeMemory();

}  // namespace quav::base

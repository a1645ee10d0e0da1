// The calling thread's signal mask. Signals blocked early stay pending instead of being lost
// or acted on by default, and threads started meanwhile inherit the block, so the one thread
// that unblocks them later is the only one they reach.
//
// BlockSignals()   — adds the signals to the calling thread's mask.
// UnblockSignals() — removes them; any that arrived meanwhile are delivered now.
#pragma once

#include <span>

namespace util {

void BlockSignals(std::span<const int> signals);
void UnblockSignals(std::span<const int> signals);

}  // namespace util

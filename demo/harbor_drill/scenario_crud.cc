// Scenario 1: plain row operations and an explicit commit, then a check in a
// fresh process that the committed state is what a reopened database shows.
#include <cstdio>

#include "dispatch.h"

namespace harbor::drill {

// The engine's row operations are not built yet; the phases say so instead of
// pretending to run.
void runSetup() { std::printf("setup: not available yet\n"); }
void runVerify() { std::printf("verify: not available yet\n"); }

}  // namespace harbor::drill

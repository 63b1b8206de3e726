// Scenarios 2 and 3: a committed transaction and a rolled-back one.
#include <cstdio>

#include "dispatch.h"

namespace harbor::drill {

// Transactions are not built yet; the phases say so instead of pretending to
// run.
void runTxnSetup() { std::printf("txn_setup: not available yet\n"); }
void runTxnVerify() { std::printf("txn_verify: not available yet\n"); }
void runRollbackTest() { std::printf("rollback_test: not available yet\n"); }

}  // namespace harbor::drill

/*
 * Turns an optional phase name into a list of steps and runs them in order, so a single phase and
 * the full drill share one path.
 */
#include "dispatch.h"

#include <cstdio>
#include <string_view>

namespace harbor::drill {

std::vector<Step> ChooseSteps(const char* phase) {
  // Null is replaced first because a string_view must not be built from a null pointer.
  const std::string_view name = phase == nullptr ? "all" : phase;
  if (name == "setup") return {Step::kSetup};
  if (name == "verify") return {Step::kVerify};
  if (name == "txn_setup") return {Step::kTxnSetup};
  if (name == "txn_verify") return {Step::kTxnVerify};
  if (name == "rollback_test") return {Step::kRollbackTest};
  // Each verify step follows its setup step, whose database file it reopens.
  return {Step::kSetup,     Step::kVerify,    Step::kBlankLine,   Step::kTxnSetup,
          Step::kTxnVerify, Step::kBlankLine, Step::kRollbackTest};
}

void RunSteps(const std::vector<Step>& steps) {
  for (Step s : steps) {
    switch (s) {
      case Step::kSetup:
        runSetup();
        break;
      case Step::kVerify:
        runVerify();
        break;
      case Step::kTxnSetup:
        runTxnSetup();
        break;
      case Step::kTxnVerify:
        runTxnVerify();
        break;
      case Step::kRollbackTest:
        runRollbackTest();
        break;
      case Step::kBlankLine:
        std::printf("\n");
        break;
    }
    // Flushing after each step gets its lines out even if a later step crashes.
    std::fflush(stdout);
  }
}

}  // namespace harbor::drill

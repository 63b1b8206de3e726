/*
 * Checks how ChooseSteps maps the driver's argument to phases: an exact phase name yields a
 * one-element list, while the other arguments tried here, including none at all, yield the full
 * sequence in kAll.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

namespace harbor::drill {
namespace {

const std::vector<Step> kAll = {Step::kSetup,       Step::kVerify,    Step::kBlankLine,
                                Step::kTxnSetup,    Step::kTxnVerify, Step::kBlankLine,
                                Step::kRollbackTest};

TEST(Dispatch, ExactPhaseNamesSelectOnePhase) {
  EXPECT_EQ(std::vector<Step>{Step::kSetup}, ChooseSteps("setup"));
  EXPECT_EQ(std::vector<Step>{Step::kVerify}, ChooseSteps("verify"));
  EXPECT_EQ(std::vector<Step>{Step::kTxnSetup}, ChooseSteps("txn_setup"));
  EXPECT_EQ(std::vector<Step>{Step::kTxnVerify}, ChooseSteps("txn_verify"));
  EXPECT_EQ(std::vector<Step>{Step::kRollbackTest}, ChooseSteps("rollback_test"));
}

TEST(Dispatch, AnythingElseRunsAllPhasesWithTwoBlankLines) {
  // The cast gives the null entry the same type as the literals, which the braced list needs to
  // deduce one element type.
  for (const char* arg : {static_cast<const char*>(nullptr), "all", "", "Setup", "setup ",
                          "verifyx", "SETUP", "txn"}) {
    EXPECT_EQ(kAll, ChooseSteps(arg)) << (arg ? arg : "(no argument)");
  }
}

}  // namespace
}  // namespace harbor::drill

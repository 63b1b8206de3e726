// Phase selection of the demo driver: one phase by exact name, or all of them.
#pragma once

#include <string_view>
#include <vector>

namespace harbor::drill {

enum class Step { kSetup, kVerify, kTxnSetup, kTxnVerify, kRollbackTest, kBlankLine };

// The steps to run for the given phase text (nullptr when no argument was
// given). Only an exact, case-sensitive phase name selects a single phase;
// anything else runs every phase.
std::vector<Step> ChooseSteps(const char* phase);

// Runs the steps, printing to standard output.
void RunSteps(const std::vector<Step>& steps);

// The phases (scenario_crud.cc and scenario_txn.cc).
void runSetup();
void runVerify();
void runTxnSetup();
void runTxnVerify();
void runRollbackTest();

}  // namespace harbor::drill

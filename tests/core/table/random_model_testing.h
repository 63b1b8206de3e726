// The frame of the randomised table tests: operations drawn from a seeded
// generator run through the public interface and are checked against an
// in-memory model of the tables, with commits, close and reopen, and
// simulated crashes at random writes. After every reopen the tables must
// equal the model at the last commit that completed (after a crash: or at
// the one that was under way), and the file must pass the integrity check.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "support/db_fixture.h"
#include "support/seed.h"

namespace harbor::core::testing {

// `State` is the model of what the tables hold; a test fixture says how its
// tables are opened and how they are compared with a state.
template <typename State>
class RandomModelTest : public SimDbTest {
 protected:
  // Finds the tables in the open database, creating them on a new file.
  virtual void OpenTables() = 0;
  // Drops the pointers to them, before the database goes.
  virtual void ForgetTables() = 0;
  // Whether the tables hold exactly `want`, without a word.
  virtual bool Holds(const State& want) = 0;
  // Fails the test, saying `where`, wherever the tables differ from `want`.
  virtual void ExpectHolds(const State& want, const std::string& where) = 0;

  // Seeds the generator with HARBOR_SEED, else `fallback`; every failure
  // from here on names the seed.
  void Seed(uint64_t fallback) {
    const uint64_t seed = SeedFromEnv(fallback);
    trace_.emplace(__FILE__, __LINE__,
                   "seed " + std::to_string(seed) + " (set HARBOR_SEED to repeat)");
    rng_.seed(seed);
  }
  // A number below `n`.
  uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  void Open() {
    ForgetTables();
    OpenDb();
    if (db_ != nullptr) OpenTables();
  }

  // The model's state is committed when the commit completes; until a
  // reopen shows otherwise, a crash may have let it through all the same.
  void Commit() {
    inFlight_ = model_;
    if (db_->Commit().ok()) committed_ = model_;
  }

  // Closes the database, which a crash armed may cut short, and opens it
  // again.
  void CloseAndReopen(const std::string& where) {
    inFlight_ = model_;
    const Error closed = db_->Close();
    const bool crashed = disk_->crashed();
    if (!crashed) {
      ASSERT_TRUE(closed.ok()) << where << ": " << closed.message();
      committed_ = model_;
    }
    Reopen(crashed, where);
    crashArmed_ = crashArmed_ && !crashed;
    crashes_ += crashed ? 1 : 0;
    ++reopens_;
  }

  // A crash at a random write to come, unless one is armed already.
  void ArmCrash() {
    if (crashArmed_) return;
    disk_->CrashAtMutation(Pick(80), Pick(2) == 0 ? 0 : 3000);
    crashArmed_ = true;
  }

  // Once the crash armed has come, opens the database again.
  void ReopenIfCrashed(const std::string& where) {
    if (!crashArmed_ || !disk_->crashed()) return;
    Reopen(true, where + " after crash");
    crashArmed_ = false;
    ++crashes_;
  }

  State model_, committed_, inFlight_;
  bool crashArmed_ = false;
  int crashes_ = 0, reopens_ = 0;

 private:
  void Reopen(bool crashed, const std::string& where) {
    ForgetTables();
    db_.reset();  // a crashed process leaves nothing behind but the disk
    if (crashed) Pick(2) == 0 ? disk_->PowerLoss() : disk_->RestartProcess();
    Open();
    if (db_ == nullptr) return;
    // The reopened tables are the last completed commit, or after a crash
    // the one that was under way.
    const State& match = crashed && Holds(inFlight_) ? inFlight_ : committed_;
    ExpectHolds(match, where);
    const IntegrityReport report = db_->CheckIntegrity();
    ASSERT_TRUE(report.ok()) << where << ":\n" << report.ToString();
    model_ = committed_ = inFlight_ = match;
  }

  std::mt19937_64 rng_;
  std::optional<::testing::ScopedTrace> trace_;
};

}  // namespace harbor::core::testing

/*
 * Checks a simulated disk against bytes worked out by hand: the tests arm a fault or a crash,
 * write and flush into it, and compare what is left. Writes show in Contents() at once, but need a
 * successful Sync to be sure of outlasting PowerLoss(), just as a new name needs its directory
 * flushed. Faults are armed by a count from zero that starts at the arming call, so where that
 * line stands among the writes and flushes decides which one fails. Locks belong to the handles of
 * the simulated process and end with it.
 */
#include "support/sim_disk.h"

#include <gtest/gtest.h>

namespace harbor::core::testing {
namespace {

Bytes Fill(uint8_t v, size_t n) { return Bytes(n, v); }

TEST(SimDisk, UnsyncedWritesVanishOnPowerLossButSurviveAProcessCrash) {
  for (bool powerLoss : {false, true}) {
    auto disk = SimDisk::Create();
    auto f = disk->OpenFile();
    ASSERT_TRUE(f->WriteAt(0, Fill(1, 8)).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->WriteAt(8, Fill(2, 8)).ok());
    // Index 0 is the next mutation, the write at offset 16, which therefore adds nothing to either
    // expected result.
    disk->CrashAtMutation(0);
    EXPECT_FALSE(f->WriteAt(16, Fill(3, 8)).ok());
    EXPECT_TRUE(disk->crashed());
    Bytes out(8);
    EXPECT_FALSE(f->ReadAt(0, out).ok()) << "a crashed process does nothing more";
    powerLoss ? disk->PowerLoss() : disk->RestartProcess();
    // Power loss leaves the 8 flushed ones; a restart of the process alone also keeps the 8
    // unflushed twos, 16 bytes in all.
    const Bytes want = powerLoss ? Fill(1, 8) : [] {
      Bytes b = Fill(1, 8);
      Bytes two = Fill(2, 8);
      b.insert(b.end(), two.begin(), two.end());
      return b;
    }();
    EXPECT_EQ(want, disk->Contents()) << (powerLoss ? "power loss" : "process crash");
  }
}

TEST(SimDisk, TornWriteKeepsOnlyAPrefix) {
  auto disk = SimDisk::Create();
  auto f = disk->OpenFile();
  ASSERT_TRUE(f->WriteAt(0, Fill(1, 16)).ok());
  ASSERT_TRUE(f->Sync().ok());
  // Lets 5 bytes of the next write through before the crash, and they outlast the power loss
  // without a flush: five nines, then eleven ones.
  disk->CrashAtMutation(0, 5);
  EXPECT_FALSE(f->WriteAt(0, Fill(9, 16)).ok());
  disk->PowerLoss();
  Bytes want = Fill(1, 16);
  std::fill_n(want.begin(), 5, 9);
  EXPECT_EQ(want, disk->Contents());
}

TEST(SimDisk, InjectedFailureFailsOneCallOrEveryOneFromThenOn) {
  for (bool fromThenOn : {false, true}) {
    auto disk = SimDisk::Create();
    auto f = disk->OpenFile();
    // Index 1 lets the first write pass and hits the second. A flush counts as a mutation too, so
    // with fromThenOn the Sync below fails as well as the last write.
    disk->FailAtMutation(1, fromThenOn, SimFault{SimFault::kFail, 0, true});
    EXPECT_TRUE(f->WriteAt(0, Fill(1, 4)).ok());
    const Error err = f->WriteAt(4, Fill(2, 4));
    EXPECT_EQ(ErrorCode::kInjected, err.code());
    EXPECT_EQ("injected failure: no space left on device", err.message());
    EXPECT_EQ(fromThenOn, !f->Sync().ok());
    EXPECT_EQ(fromThenOn, !f->WriteAt(4, Fill(3, 4)).ok());
    Bytes out(4);
    EXPECT_TRUE(f->ReadAt(0, out).ok()) << "reads never fail";
  }
}

TEST(SimDisk, AFailedWriteTakesNothingAPrefixOrAllOfIt) {
  // SIZE_MAX stands for the whole write and is cut to 8 below; a keep of 3 gives three twos and
  // then five ones.
  for (size_t keep : {size_t{0}, size_t{3}, SIZE_MAX}) {
    auto disk = SimDisk::Create();
    auto f = disk->OpenFile();
    ASSERT_TRUE(f->WriteAt(0, Fill(1, 8)).ok());
    disk->FailAtMutation(0, false, SimFault{SimFault::kFail, keep});
    EXPECT_FALSE(f->WriteAt(0, Fill(2, 8)).ok());
    Bytes want = Fill(1, 8);
    std::fill_n(want.begin(), std::min<size_t>(keep, 8), 2);
    EXPECT_EQ(want, disk->Contents()) << keep;
    ASSERT_TRUE(f->Sync().ok());
    EXPECT_EQ(want, disk->DurableContents()) << keep << ": what it took is flushed like any write";
  }
}

// Linux reports a failed writeback once and marks the pages clean: reads
// still return them, no later flush writes them, and a power loss shows
// what the disk got, which may be any part of them.
TEST(SimDisk, AFailedFlushDropsWhatItCoveredForGood) {
  for (bool someLand : {false, true}) {
    auto disk = SimDisk::Create();
    auto f = disk->OpenFile();
    ASSERT_TRUE(f->WriteAt(0, Fill(1, 8)).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->WriteAt(0, Fill(2, 4)).ok());
    ASSERT_TRUE(f->WriteAt(4, Fill(3, 4)).ok());
    if (someLand) {
      // The index counts the changes the failed flush covered, in write order: 1 is the write of
      // threes at offset 4.
      disk->SetFailedFlushFates([](size_t i, uint64_t, size_t) {
        return SimFate{i == 1 ? SimFate::kSurvive : SimFate::kVanish};
      });
    }
    disk->FailAtMutation(0);
    EXPECT_EQ(ErrorCode::kInjected, f->Sync().code());
    EXPECT_EQ(0u, disk->UnflushedChanges()) << "dropped, not pending";
    EXPECT_EQ((Bytes{2, 2, 2, 2, 3, 3, 3, 3}), disk->Contents()) << "reads still see them";
    // The next flush succeeds but makes only this write durable; were the dropped changes retried,
    // twos and threes would both show after the power loss.
    ASSERT_TRUE(f->WriteAt(8, Fill(4, 2)).ok());
    ASSERT_TRUE(f->Sync().ok());
    disk->PowerLoss();
    const Bytes want =
        someLand ? Bytes{1, 1, 1, 1, 3, 3, 3, 3, 4, 4} : Bytes{1, 1, 1, 1, 1, 1, 1, 1, 4, 4};
    EXPECT_EQ(want, disk->Contents()) << (someLand ? "one landed" : "none landed");
  }
}

TEST(SimDisk, EachUnflushedChangeSurvivesTearsOrVanishesOnItsOwn) {
  auto disk = SimDisk::Create();
  auto f = disk->OpenFile();
  ASSERT_TRUE(f->WriteAt(0, Fill(1, 12)).ok());
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->WriteAt(0, Fill(2, 4)).ok());   // survives
  ASSERT_TRUE(f->WriteAt(4, Fill(3, 4)).ok());   // keeps 2 bytes
  ASSERT_TRUE(f->WriteAt(8, Fill(4, 4)).ok());   // vanishes
  ASSERT_TRUE(f->WriteAt(12, Fill(5, 4)).ok());  // survives past the old end
  ASSERT_TRUE(f->Truncate(14).ok());             // survives
  EXPECT_EQ(5u, disk->UnflushedChanges());
  // One fate for each unflushed change, in the order made. The tear keeps 2 of the threes, and the
  // truncation to 14 cuts the four fives at offset 12 down to two.
  const SimFate fates[] = {{SimFate::kSurvive},
                           {SimFate::kTear, 2},
                           {SimFate::kVanish},
                           {SimFate::kSurvive},
                           {SimFate::kSurvive}};
  std::vector<size_t> seen;
  disk->PowerLoss([&](size_t i, uint64_t, size_t) {
    seen.push_back(i);
    return fates[i];
  });
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), seen);
  EXPECT_EQ((Bytes{2, 2, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 5, 5}), disk->Contents());
  EXPECT_EQ(0u, disk->UnflushedChanges());
  EXPECT_FALSE(f->WriteAt(0, Fill(9, 1)).ok()) << "a handle from before the power loss is dead";
}

TEST(SimDisk, LocksBelongToHandlesAndDieWithTheProcess) {
  auto disk = SimDisk::Create();
  auto a = disk->OpenFile();
  auto b = disk->OpenFile();
  ASSERT_TRUE(a->TryLock(LockMode::kShared).ok());
  EXPECT_TRUE(b->TryLock(LockMode::kShared).ok()) << "readers share";
  EXPECT_EQ(ErrorCode::kLocked, b->TryLock(LockMode::kExclusive).code());
  ASSERT_TRUE(a->Close().ok());
  // Works only because a has closed: b still holds its shared lock and now raises it.
  EXPECT_TRUE(b->TryLock(LockMode::kExclusive).ok()) << "a lone reader may become the writer";
  auto c = disk->OpenFile();
  EXPECT_EQ(ErrorCode::kLocked, c->TryLock(LockMode::kShared).code());
  // b is never closed, so its exclusive lock can go only with the process.
  disk->RestartProcess();
  auto d = disk->OpenFile();
  EXPECT_TRUE(d->TryLock(LockMode::kExclusive).ok()) << "the old process's locks are gone";
}

TEST(SimDisk, NamesAreDurableOnlyOnceTheirDirectoryIsFlushed) {
  for (bool flushDirectory : {false, true}) {
    auto disk = SimDisk::Create();
    auto fs = disk->FileSystem();
    EXPECT_EQ(ErrorCode::kFileMissing, fs->Open("db", false).error().code());
    auto made = fs->CreateTemporary("db");
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made->file->WriteAt(0, Fill(7, 4)).ok());
    // Flushes the bytes but not the name: without SyncDirectory the file is gone after the power
    // loss, flushed contents and all.
    ASSERT_TRUE(made->file->Sync().ok());
    ASSERT_TRUE(fs->MoveNoReplace(made->path, "db").ok());
    auto second = fs->CreateTemporary("db");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(ErrorCode::kFileExists, fs->MoveNoReplace(second->path, "db").code());
    ASSERT_TRUE(fs->Remove(second->path).ok());
    if (flushDirectory) {
      ASSERT_TRUE(fs->SyncDirectory("db").ok());
    }
    disk->PowerLoss();
    EXPECT_EQ(flushDirectory, disk->Exists());
    EXPECT_EQ(flushDirectory ? Fill(7, 4) : Bytes(), disk->Contents());
  }
}

}  // namespace
}  // namespace harbor::core::testing

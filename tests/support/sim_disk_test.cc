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
    disk->CrashAtMutation(0);
    EXPECT_FALSE(f->WriteAt(16, Fill(3, 8)).ok());
    EXPECT_TRUE(disk->crashed());
    Bytes out(8);
    EXPECT_FALSE(f->ReadAt(0, out).ok()) << "a crashed process does nothing more";
    powerLoss ? disk->PowerLoss() : disk->RestartProcess();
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
  disk->CrashAtMutation(0, 5);
  EXPECT_FALSE(f->WriteAt(0, Fill(9, 16)).ok());
  disk->PowerLoss();
  Bytes want = Fill(1, 16);
  std::fill_n(want.begin(), 5, 9);
  EXPECT_EQ(want, disk->Contents());
}

TEST(SimDisk, InjectedFailureFailsOneCallAndLeavesTheDiskUsable) {
  auto disk = SimDisk::Create();
  auto f = disk->OpenFile();
  disk->FailAtMutation(1);
  EXPECT_TRUE(f->WriteAt(0, Fill(1, 4)).ok());
  EXPECT_EQ(ErrorCode::kInjected, f->Sync().code());
  EXPECT_TRUE(f->Sync().ok());
  EXPECT_EQ(Fill(1, 4), disk->DurableContents());
  Bytes past(8);
  EXPECT_EQ(ErrorCode::kEndOfFile, f->ReadAt(0, past).code());
}

}  // namespace
}  // namespace harbor::core::testing

/*
 * Drives an overlay file and a plain byte vector through the same random steps and compares them
 * as it goes. Writes and truncations go to both, reads are checked against the vector, and the
 * sizes must agree after each step. At the end the disk below must still hold its first contents.
 */
#include "core/storage/overlay_file.h"

#include <gtest/gtest.h>

#include <random>

#include "support/sim_disk.h"

namespace harbor::core {
namespace {

using testing::SimDisk;

// Random writes, truncations and reads at unaligned offsets, against a plain
// byte vector: the overlay reads like the file would, and the file beneath
// never changes.
TEST(OverlayFile, ReadsLikeTheWrittenFileAndLeavesTheBaseAlone) {
  std::mt19937_64 rng(7);
  auto disk = SimDisk::Create();
  Bytes model(20000);
  for (uint8_t& b : model) b = static_cast<uint8_t>(rng());
  disk->SetContents(model);
  const Bytes base = model;
  OverlayFile file(disk->OpenFile());
  for (int step = 0; step < 400; ++step) {
    // Offsets run past the initial 20000 bytes, so some writes start beyond the end. A write at
    // 23000 then leaves a gap from 20000 that must read as zeros.
    const uint64_t off = rng() % 24000;
    const size_t len = 1 + rng() % 9000;
    switch (rng() % 3) {
      case 0: {
        Bytes data(len);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(file.WriteAt(off, data).ok());
        if (model.size() < off + len) model.resize(off + len, 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(off));
        break;
      }
      case 1:
        if (rng() % 4 == 0) {
          ASSERT_TRUE(file.Truncate(off).ok());
          // Truncating can also lengthen the file, with zeros as the new bytes.
          model.resize(off, 0);
        }
        break;
      default: {
        Bytes got(len);
        const Error err = file.ReadAt(off, got);
        // A read reaching even one byte past the end must report end of file; what it did deliver
        // is not compared.
        if (off + len > model.size()) {
          ASSERT_EQ(ErrorCode::kEndOfFile, err.code()) << "step " << step;
        } else {
          ASSERT_TRUE(err.ok()) << "step " << step;
          ASSERT_EQ(Bytes(model.begin() + static_cast<ptrdiff_t>(off),
                          model.begin() + static_cast<ptrdiff_t>(off + len)),
                    got)
              << "step " << step;
        }
      }
    }
    ASSERT_EQ(model.size(), *file.Size());
  }
  EXPECT_EQ(base, disk->Contents());
  // Equal contents alone would miss a write that put the same bytes back.
  EXPECT_EQ(0u, disk->UnflushedChanges());
}

}  // namespace
}  // namespace harbor::core

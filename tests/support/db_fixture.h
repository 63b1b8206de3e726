// Helpers for tests that run a database on the simulated disk: a fixture that
// opens one, a table of rows to start from, raw pages with recognisable
// contents, a state model of page contents, and checks of the free list
// against the pages in use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/page/page.h"
#include "support/sim_disk.h"

namespace harbor::core::testing {

// A page image whose used-size word covers `used` bytes filled with `fill`
// (after a 20-byte header of type `type`), zero behind them.
inline Bytes TestPage(uint32_t page, uint8_t fill, uint32_t used = 200, uint8_t type = DataIndex) {
  Bytes b = NewPageBuffer();
  PageHdr{.Type = type, .PageID = page, .UseSize = used}.Write(b);
  std::fill(b.begin() + PageHdrSize, b.begin() + used, fill);
  return b;
}

inline OpenOptions SimOptions(const std::shared_ptr<SimDisk>& disk, bool readOnly = false) {
  OpenOptions o;
  o.fs = disk->FileSystem();
  o.readOnly = readOnly;
  // Low enough that the scripted commits which add pages write them home
  // before their logs, and those which add one page or none do not: the
  // crash tests go through both ways.
  o.newPagesFirst = 2;
  return o;
}

// A test of the database "db" on a simulated disk through the public
// interface. OpenDb opens it, dropping the one open first, with the
// auto-commit timer off: changes reach the file only by a commit the test
// makes, by Close, or at the dirty-page threshold.
class SimDbTest : public ::testing::Test {
 protected:
  void OpenDb() { OpenDb(SimOptions(disk_)); }
  void OpenDb(const OpenOptions& options) {
    db_.reset();
    auto db = OpenDatabase("db", options);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    db_->SetAutoCommitDelay(std::chrono::nanoseconds(0));
  }

  // Counts page writes (the header record aside) from now on.
  std::shared_ptr<uint64_t> CountPageWrites() {
    auto n = std::make_shared<uint64_t>(0);
    disk_->SetHook([n](SimOp op, uint64_t offset, size_t) {
      if (op == SimOp::kWrite && offset >= PageSize4K) ++*n;
      return SimFault{};
    });
    return n;
  }

  std::shared_ptr<SimDisk> disk_ = SimDisk::Create();
  std::unique_ptr<harbor::DB> db_;
};

// The rows a row workload expects: row id -> the value it last wrote.
using RowModel = std::map<uint64_t, int16_t>;

// Fills a new database on `disk` with rows 1..`count` of value 0, made by
// `makeRow`, in the table `openTable` opens (creating it), then closes it:
// the starting point that row crash tests restore before each run.
template <typename OpenTable, typename MakeRow>
void FillRows(const std::shared_ptr<SimDisk>& disk, uint64_t count, OpenTable openTable,
              MakeRow makeRow, RowModel* model) {
  auto db = OpenDatabase("db", SimOptions(disk));
  ASSERT_TRUE(db.ok()) << db.error().message();
  harbor::Table* t = openTable(**db);
  ASSERT_NE(nullptr, t);
  for (uint64_t id = 1; id <= count; ++id) {
    ASSERT_TRUE(t->InsertRow(makeRow(id, int16_t{0})).ok());
    (*model)[id] = 0;
  }
  ASSERT_TRUE((*db)->Close().ok());
}

// Expected contents of the pages in use.
using PageState = std::map<uint32_t, Bytes>;

// `image` as it was before it went to the file, which stamped its checksum
// into it: the page header's reserved bytes, or a free page's bytes 4..7.
inline Bytes WithoutChecksum(Bytes image) {
  if (image.size() < PageHdrSize) return image;
  const bool freeImage =
      std::all_of(image.begin() + 8, image.end(), [](uint8_t b) { return b == 0; });
  if (freeImage) {
    std::fill(image.begin() + 4, image.begin() + 8, 0);
  } else if (image[hdr::kType] != WALIndex) {
    std::fill(image.begin() + 1, image.begin() + 4, 0);
  }
  return image;
}

// Reads every page of `state` through `db` and compares; also checks that no
// page on the free list is in use and that the list has no repeats.
inline void ExpectState(DB& db, const PageState& state, const std::string& where) {
  Bytes buf = NewPageBuffer();
  for (const auto& [page, want] : state) {
    ASSERT_TRUE(db.handle().ReadPage(page, buf).ok()) << where << ": page " << page;
    ASSERT_EQ(want, WithoutChecksum(buf)) << where << ": page " << page << " differs";
  }
  // Every page the allocator would hand out from the free list must be
  // free: none in use, none twice.
  const HeaderPage start = db.header();
  HeaderPage h = start;
  std::set<uint32_t> handedOut;
  const auto readDisk = [&db](uint32_t n, MutableByteView b) {
    return db.file().readPageDisk(n, b);
  };
  while (h.FreePageStart != 0) {
    const uint32_t p = h.newPageWithReader(readDisk);
    if (p >= start.NextFreePage) break;  // the list ended at a page it did not take
    ASSERT_TRUE(handedOut.insert(p).second)
        << where << ": free list hands out page " << p << " twice";
    ASSERT_EQ(0u, state.count(p)) << where << ": free list hands out page " << p << " in use";
  }
}

}  // namespace harbor::core::testing

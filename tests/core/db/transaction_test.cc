// Explicit transactions through the public interface, on a simulated disk:
// what their commit logs, what a rollback restores in the file and in
// memory, how they end, and how they hold other commits back.
#include "core/db/transaction.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "core/db/database.h"
#include "core/index/datapage/data_page.h"
#include "core/wal/wal_recovery.h"
#include "support/db_fixture.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::SimDisk;
using testing::SimFate;
using testing::SimFault;
using testing::SimOp;
using testing::SimOptions;

// ---- diffDataPages ----

// A data page image built slot by slot, so that a test can place deleted
// rows and repeated ids where it wants them.
class PageImage {
 public:
  PageImage() : image_(NewPageBuffer()) {
    PageHdr{.Type = DataIndex, .PageID = 9, .UseSize = dphdr::kSlots}.Write(image_);
  }
  PageImage& Row(uint64_t id, uint8_t fill, bool deleted = false) {
    const uint32_t end = LoadLE32(image_, hdr::kUseSize);
    Bytes row(24, fill);
    StoreBE64(row, 0, id);
    StoreLE32(image_, end, static_cast<uint32_t>(row.size()) | (deleted ? DataSlotDeleted : 0));
    std::copy(row.begin(), row.end(), image_.begin() + end + 4);
    StoreLE32(image_, hdr::kUseSize, end + 4 + static_cast<uint32_t>(row.size()));
    StoreLE32(image_, dphdr::kRowCount, LoadLE32(image_, dphdr::kRowCount) + 1);
    return *this;
  }
  // Marks the first live slot of `id` deleted, as a delete does.
  PageImage& Delete(uint64_t id) {
    for (const DataSlot& s : DataSlots(image_)) {
      if (!s.deleted && LoadBE64(image_, s.rowStart) == id) {
        StoreLE32(image_, s.offset, LoadLE32(image_, s.offset) | DataSlotDeleted);
        break;
      }
    }
    return *this;
  }
  PageImage& Update(uint64_t id, uint8_t fill) {
    for (const DataSlot& s : DataSlots(image_)) {
      if (!s.deleted && LoadBE64(image_, s.rowStart) == id) {
        std::fill(image_.begin() + s.rowStart + 8, image_.begin() + s.next(), fill);
      }
    }
    return *this;
  }
  const Bytes& bytes() const { return image_; }

 private:
  Bytes image_;
};

// A row change's kind and row id as text: "I6", "U2", "D4".
std::string OpAndID(uint8_t opType, ByteView storeRow) {
  std::string s = opType == WALOpInsert ? "I" : opType == WALOpUpdate ? "U" : "D";
  s += std::to_string(LoadBE64(storeRow, 0));
  return s;
}

// A change as text: "I6:66" (insert of id 6 whose last byte is 66), "U2:77",
// "D4".
std::vector<std::string> Describe(const std::vector<RowChange>& changes) {
  std::vector<std::string> out;
  for (const RowChange& c : changes) {
    std::string s = OpAndID(c.opType, c.storeRow);
    if (c.opType == WALOpDelete) {
      if (c.storeRow.size() != 8) s += "?len" + std::to_string(c.storeRow.size());
    } else {
      s += ':';
      s += std::to_string(c.storeRow.back());
    }
    out.push_back(s);
  }
  return out;
}

TEST(DiffDataPages, FindsEachRowChangeOfAPage) {
  PageImage base;
  for (uint64_t id = 1; id <= 5; ++id) base.Row(id, static_cast<uint8_t>(id));
  struct Case {
    const char* what;
    PageImage after;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"five inserts, an update and a delete",
       [&] {
         PageImage p = base;
         for (uint64_t id = 6; id <= 10; ++id) p.Row(id, static_cast<uint8_t>(60 + id));
         return p.Update(2, 77).Delete(4);
       }(),
       {"U2:77", "D4", "I6:66", "I7:67", "I8:68", "I9:69", "I10:70"}},
      {"nothing changed", base, {}},
      {"deleted, then inserted again with other bytes: an update",
       PageImage(base).Delete(3).Row(3, 33),
       {"U3:33"}},
      {"deleted, then inserted again with the same bytes: nothing",
       PageImage(base).Delete(3).Row(3, 3),
       {}},
      {"inserted and deleted again inside: nothing", PageImage(base).Row(6, 6, true), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Describe(diffDataPages(base.bytes(), c.after.bytes()))) << c.what;
  }
}

TEST(DiffDataPages, DeletedRowsOfTheSavedImageStayOutOfTheLog) {
  // Row 3 was deleted before: whatever became of its id, the image carries
  // it; a row id the saved image never had is an insert.
  const PageImage before = PageImage().Row(1, 1).Row(3, 3, true);
  const PageImage after = PageImage(before).Row(3, 30).Row(4, 4);
  EXPECT_EQ(std::vector<std::string>({"I4:4"}),
            Describe(diffDataPages(before.bytes(), after.bytes())));
}

TEST(DiffDataPages, ImagesWithoutRowsOrWithDamagedSizesGiveNoChangesOutsideThem) {
  const PageImage rows = PageImage().Row(1, 1).Row(2, 2);
  Bytes damaged = rows.bytes();
  StoreLE32(damaged, hdr::kUseSize, 999999);          // past the page
  StoreLE32(damaged, dphdr::kRowCount, 0xFFFFFFFFu);  // more rows than fit
  const Bytes shortImage(30, 0xFF);
  EXPECT_EQ(std::vector<std::string>({"I1:1", "I2:2"}),
            Describe(diffDataPages(shortImage, rows.bytes())));
  EXPECT_EQ(std::vector<std::string>({"D1", "D2"}),
            Describe(diffDataPages(rows.bytes(), shortImage)));
  // The damaged image still holds its two rows; the zeros behind them are
  // no rows.
  EXPECT_TRUE(diffDataPages(rows.bytes(), damaged).empty());
  EXPECT_TRUE(bytesEqual(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(bytesEqual(Bytes{1, 2}, Bytes{1, 2, 0}));
}

// ---- Transactions of a database ----

using testing::kUsers;
using testing::User;

class TxnTest : public testing::SimDbTest {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    users_ = nullptr;
    OpenOptions options = SimOptions(disk_);
    options.cacheBytes = cacheBytes_;
    OpenDb(options);
    if (db_ == nullptr) return;
    users_ = db_->FindTable("Users");
    if (users_ == nullptr) {
      auto t = db_->CreateTable("Users", kUsers);
      ASSERT_TRUE(t.ok());
      users_ = *t;
      ASSERT_TRUE(users_->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
    }
  }

  void Insert(uint64_t id, const std::string& prefix = "User_", harbor::Table* t = nullptr) {
    auto got = (t ? t : users_)->InsertRow(User(id, prefix + std::to_string(id), int16_t(id)));
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  // The name stored for a row id, or nullopt when the row is not found.
  std::optional<std::string> NameOf(uint64_t id, harbor::Table* t = nullptr) {
    auto row = (t ? t : users_)->SearchByIndex("pk_id", EncodeKey(id));
    if (!row.ok()) return std::nullopt;
    const ByteString& b = std::get<ByteString>((*row)[1].value);
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
  }
  std::unique_ptr<harbor::Transaction> Begin() {
    auto txn = db_->BeginTransaction();
    EXPECT_TRUE(txn.ok()) << txn.error().message();
    return txn.ok() ? std::move(txn).value() : nullptr;
  }
  DB& Engine() { return EngineOf(*db_); }
  IndexMetaPage& UsersIndexes() { return *Engine().FindTable("Users")->indexMeta; }

  int64_t cacheBytes_ = OpenOptions{}.cacheBytes;
  harbor::Table* users_ = nullptr;
};

TEST_F(TxnTest, EmptyTransactionCommitsWithoutWritingAnything) {
  const uint64_t txnID = Engine().header().NextTxnID;
  ASSERT_TRUE(db_->Commit().ok());
  const uint64_t mutations = disk_->mutations();
  auto txn = Begin();
  EXPECT_TRUE(txn->Commit().ok());
  EXPECT_EQ(mutations, disk_->mutations());
  EXPECT_EQ(txnID + 1, Engine().header().NextTxnID) << "only the setup's commit counted";
}

// The log of a transaction holds the dirty pages' images, the header, then
// one row change per changed row, whether the rows before the transaction
// were committed or still pending: only the transaction's own work is diffed.
TEST_F(TxnTest, CommitLogsImagesThenHeaderThenTheRowChangesOfTheTransactionOnly) {
  for (const bool baseCommitted : {true, false}) {
    SCOPED_TRACE(baseCommitted ? "base rows committed" : "base rows pending");
    disk_ = SimDisk::Create();
    Open();
    for (uint64_t id = 1; id <= 5; ++id) Insert(id, "Base_");
    if (baseCommitted) {
      ASSERT_TRUE(db_->Commit().ok());
    }
    auto txn = Begin();
    for (uint64_t id = 6; id <= 10; ++id) Insert(id, "Txn_");
    ASSERT_TRUE(users_->UpdateRow("pk_id", EncodeKey(2), User(2, "Base_2_TxnUpdated", 77)).ok());
    ASSERT_TRUE(users_->DeleteRow("pk_id", EncodeKey(4)).ok());

    // Crash at the first home page (the first write after the mark's
    // flush): the commit is durable, and its log stays on disk to be read.
    auto syncs = std::make_shared<int>(0);
    disk_->SetHook([=](SimOp op, uint64_t, size_t) {
      if (op == SimOp::kSync) ++*syncs;
      if (op == SimOp::kWrite && *syncs == 2) return SimFault{SimFault::kCrash};
      return SimFault{};
    });
    const Error err = txn->Commit();
    // Past the mark the transaction counts as committed, and the failure is heard.
    EXPECT_EQ(0u, err.message().find("WAL commit failed: ")) << err.message();
    EXPECT_EQ("transaction already committed", txn->Commit().message());
    txn.reset();
    db_.reset();
    disk_->SetHook(nullptr);
    disk_->PowerLoss();

    File file(disk_->OpenFile());
    const std::vector<LogEntry> log = ReadLog(file, *file.ReadHeader());
    ASSERT_FALSE(log.empty());
    size_t firstRow = 0;
    while (firstRow < log.size() && !log[firstRow].isRow) ++firstRow;
    ASSERT_GT(firstRow, 1u);
    EXPECT_EQ(0u, log[firstRow - 1].pageID) << "the header image comes last of the images";
    std::vector<std::string> rows;
    for (size_t i = firstRow; i < log.size(); ++i) {
      ASSERT_TRUE(log[i].isRow) << "row changes come after every image";
      rows.push_back(OpAndID(log[i].opType, log[i].data));
      EXPECT_EQ(log[firstRow].pageID, log[i].pageID) << "one data page holds them all";
    }
    EXPECT_EQ(std::vector<std::string>({"U2", "D4", "I6", "I7", "I8", "I9", "I10"}), rows);

    // Reopening replays the log.
    Open();
    EXPECT_EQ(9u, users_->TotalRows());
    EXPECT_EQ("Base_2_TxnUpdated", NameOf(2));
    EXPECT_EQ(std::nullopt, NameOf(4));
    EXPECT_EQ("Txn_10", NameOf(10));
  }
}

TEST_F(TxnTest, RollbackOfFiveInsertsRestoresTheTableAlsoAfterReopening) {
  for (uint64_t id = 1; id <= 5; ++id) Insert(id, "Base_");
  ASSERT_TRUE(db_->Commit().ok());
  auto txn = Begin();
  for (uint64_t id = 6; id <= 10; ++id) Insert(id, "Txn_");
  EXPECT_EQ(10u, users_->TotalRows());
  ASSERT_TRUE(txn->Rollback().ok());
  EXPECT_EQ(5u, users_->TotalRows());
  for (uint64_t id = 6; id <= 10; ++id) EXPECT_EQ(std::nullopt, NameOf(id)) << id;
  EXPECT_EQ("Base_1", NameOf(1));
  // Ids stay unique: the next row does not take an id a rolled-back row had
  // been given, nor one still present.
  Insert(11);
  ASSERT_TRUE(db_->Close().ok());
  Open();
  EXPECT_EQ(6u, users_->TotalRows());
  EXPECT_EQ("Base_5", NameOf(5));
  EXPECT_EQ(std::nullopt, NameOf(6));
  EXPECT_EQ("User_11", NameOf(11));
}

TEST_F(TxnTest, AnEndedTransactionRefusesBothOperations) {
  struct Case {
    bool commitFirst;
    bool thenCommit;
    const char* want;
  } cases[] = {
      {true, true, "transaction already committed"},
      {true, false, "transaction already committed, cannot rollback"},
      {false, true, "transaction already rolled back"},
      {false, false, "transaction already rolled back"},
  };
  for (const Case& c : cases) {
    auto txn = Begin();
    Insert(100 + (c.commitFirst ? 1 : 0) + (c.thenCommit ? 2 : 0));
    ASSERT_TRUE((c.commitFirst ? txn->Commit() : txn->Rollback()).ok());
    EXPECT_EQ(c.want, (c.thenCommit ? txn->Commit() : txn->Rollback()).message());
  }
}

TEST_F(TxnTest, OneTransactionAtATimeAndNoDatabaseCommitWhileItIsOpen) {
  Insert(1);
  ASSERT_TRUE(db_->Commit().ok());
  auto txn = Begin();
  Insert(2);
  auto second = db_->BeginTransaction();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(ErrorCode::kTxnOpen, second.error().code());

  const auto writes = CountPageWrites();
  const Error err = db_->Commit();
  EXPECT_EQ(ErrorCode::kTxnOpen, err.code()) << err.message();
  EXPECT_EQ(0u, *writes) << "the refused commit wrote nothing";

  // The first transaction is untouched by the refusals.
  ASSERT_TRUE(txn->Rollback().ok());
  EXPECT_EQ(std::nullopt, NameOf(2));
  EXPECT_EQ("User_1", NameOf(1));
  auto next = Begin();
  ASSERT_NE(nullptr, next);
  Insert(3);
  ASSERT_TRUE(next->Commit().ok());
  ASSERT_TRUE(db_->Commit().ok()) << "open for commits again";
}

TEST_F(TxnTest, ChangesPendingBeforeBeginSurviveARollbackThatTouchesTheirPages) {
  for (uint64_t id = 1; id <= 5; ++id) Insert(id, "Pending_");  // never committed
  auto txn = Begin();
  for (uint64_t id = 6; id <= 8; ++id) Insert(id, "Txn_");
  ASSERT_TRUE(users_->UpdateRow("pk_id", EncodeKey(1), User(1, "Changed", 1)).ok());
  ASSERT_TRUE(txn->Rollback().ok());
  EXPECT_EQ(5u, users_->TotalRows());
  EXPECT_EQ("Pending_1", NameOf(1));
  EXPECT_EQ(std::nullopt, NameOf(6));
  ASSERT_TRUE(db_->Close().ok());
  Open();
  EXPECT_EQ(5u, users_->TotalRows());
  EXPECT_EQ("Pending_1", NameOf(1));
  EXPECT_EQ("Pending_5", NameOf(5));
  EXPECT_EQ(std::nullopt, NameOf(6));
}

// Every page on the free list, walked without changing anything.
std::set<uint32_t> FreeList(DB& db) {
  HeaderPage h = db.header();
  const uint32_t limit = h.NextFreePage;
  std::set<uint32_t> pages;
  while (h.FreePageStart != 0) {
    const uint32_t p = h.newPageWithReader(
        [&db](uint32_t n, MutableByteView b) { return db.file().readPageDisk(n, b); });
    if (p >= limit || !pages.insert(p).second) break;
  }
  return pages;
}

TEST_F(TxnTest, RollbackUndoesTablesAndIndexesCreatedInsideAndKeepsHeldHandlesSafe) {
  for (uint64_t id = 1; id <= 5; ++id) Insert(id);
  ASSERT_TRUE(db_->Commit().ok());
  const uint32_t tableCount = Engine().header().TableCount;
  const uint32_t firstNew = Engine().header().NextFreePage;

  auto txn = Begin();
  auto temp = db_->CreateTable("Temp", kUsers);
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE((*temp)->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
  Insert(1, "Temp_", *temp);
  // A second index of an existing table. A table keeps its rows in one
  // index, and this build drives no other kind yet: the record goes in
  // through the index catalog itself.
  const std::vector<uint8_t> byName = {1};
  ASSERT_TRUE(UsersIndexes().CreateIndex("by_name", IndexTypeBTree, byName).ok());
  // Enough tables that the catalog chains on a page of its own.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(db_->CreateTable(std::string("T") + std::to_string(i), kUsers).ok());
  }
  const uint32_t pastNew = Engine().header().NextFreePage;
  ASSERT_TRUE(txn->Rollback().ok());

  EXPECT_EQ(nullptr, db_->FindTable("Temp"));
  EXPECT_EQ(nullptr, db_->FindTable("T0"));
  EXPECT_EQ(tableCount, Engine().header().TableCount);
  // The handle to the undone table refuses everything and touches nothing.
  EXPECT_EQ(ErrorCode::kTableNotFound, (*temp)->InsertRow(User(2, "x", 2)).error().code());
  EXPECT_EQ(ErrorCode::kTableNotFound,
            (*temp)->SearchByIndex("pk_id", EncodeKey(1)).error().code());
  EXPECT_EQ(ErrorCode::kTableNotFound, (*temp)->CreateIndex("i", kIndexPrimary, {0}).code());
  EXPECT_EQ(0u, (*temp)->TotalRows());
  // The index catalog of Users is back to its one index: by_name can be
  // made again, and Users still works as before.
  EXPECT_EQ(1u, UsersIndexes().metas().size());
  ASSERT_TRUE(UsersIndexes().CreateIndex("by_name", IndexTypeBTree, byName).ok());
  EXPECT_EQ("User_3", NameOf(3));

  // The catalog appends to its restored last page again.
  auto again = db_->CreateTable("Temp", kUsers);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*temp, *again);
  ASSERT_TRUE((*again)->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
  Insert(7, "Again_", *again);
  ASSERT_TRUE(db_->Commit().ok());
  // Every page handed out inside the transaction is free again (the table
  // made afterwards took new pages: frees wait for the commit).
  const std::set<uint32_t> free = FreeList(Engine());
  size_t freed = 0;
  for (uint32_t p = firstNew; p < pastNew; ++p) freed += free.count(p);
  EXPECT_EQ(pastNew - firstNew, freed);

  Open();
  EXPECT_EQ(nullptr, db_->FindTable("T0"));
  harbor::Table* reopened = db_->FindTable("Temp");
  ASSERT_NE(nullptr, reopened);
  EXPECT_EQ("Again_7", NameOf(7, reopened));
  EXPECT_EQ(5u, users_->TotalRows());
  EXPECT_EQ("User_5", NameOf(5));
  EXPECT_EQ(tableCount + 1, Engine().header().TableCount);
  EXPECT_EQ(2u, UsersIndexes().metas().size());
}

TEST_F(TxnTest, CloseRollsAnOpenTransactionBackAndItOutlivesTheDatabaseHarmlessly) {
  Insert(1);
  ASSERT_TRUE(db_->Commit().ok());
  auto txn = Begin();
  Insert(2);
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ("transaction already rolled back", txn->Commit().message());
  EXPECT_EQ("transaction already rolled back", txn->Rollback().message());

  Open();
  EXPECT_EQ(std::nullopt, NameOf(2));
  auto outliving = Begin();
  Insert(3);
  users_ = nullptr;
  db_.reset();  // destroyed without Close: rolls back as Close does
  EXPECT_EQ("transaction already rolled back", outliving->Commit().message());
  outliving.reset();  // its destructor does not touch the database either

  Open();
  EXPECT_EQ(1u, users_->TotalRows());
  EXPECT_EQ(std::nullopt, NameOf(3));
}

TEST_F(TxnTest, ATransactionDestroyedWhileOpenRollsBack) {
  Insert(1);
  {
    auto txn = Begin();
    Insert(2);
    Insert(3);
  }
  EXPECT_EQ(1u, users_->TotalRows());
  EXPECT_EQ(std::nullopt, NameOf(2));
  auto committed = Begin();
  Insert(4);
  ASSERT_TRUE(committed->Commit().ok());
  committed.reset();  // ended: nothing to undo
  EXPECT_EQ("User_4", NameOf(4));
}

// A page the transaction must keep but cannot read refuses the write, and
// with it the operation, even where the table layer ignores the write's
// result (the row counter on the catalog page).
TEST_F(TxnTest, RollbackKeepsTheRowCountOfChangesPendingFromBefore) {
  Insert(1);
  ASSERT_TRUE(db_->Commit().ok());
  Insert(2);  // pending, not committed, when the transaction begins
  auto txn = Begin();
  Insert(3);
  ASSERT_TRUE(users_->DeleteRow("pk_id", EncodeKey(1)).ok());
  EXPECT_EQ(2u, users_->TotalRows());
  ASSERT_TRUE(txn->Rollback().ok());
  EXPECT_EQ(2u, users_->TotalRows());
  ASSERT_TRUE(db_->Commit().ok());
  Open();
  EXPECT_EQ(2u, users_->TotalRows());
  EXPECT_TRUE(db_->CheckIntegrity().ok());
}

TEST_F(TxnTest, APageThatCannotBeReadForItsImageFailsTheOperation) {
  cacheBytes_ = 0;  // no clean-page cache: after a commit, reads go to the file
  Open();
  for (uint64_t id = 1; id <= 3; ++id) Insert(id);
  ASSERT_TRUE(db_->Commit().ok());
  // The insert reads the pages it changes, some more than once; one of the
  // repeated reads is the transaction's, for its image. The k-th read of a
  // page fails, for growing k, until that read is the one that failed.
  std::unique_ptr<harbor::Transaction> txn;
  uint64_t failedPage = 0;
  for (int k = 2; k <= 6 && failedPage == 0; ++k) {
    if (txn) {
      ASSERT_TRUE(txn->Rollback().ok());
    }
    txn = Begin();
    auto reads = std::make_shared<std::map<uint64_t, int>>();
    auto failed = std::make_shared<uint64_t>(0);
    disk_->SetHook([=](SimOp op, uint64_t offset, size_t) {
      if (op == SimOp::kRead && offset >= PageSize4K && ++(*reads)[offset] == k && *failed == 0) {
        *failed = offset;
        return SimFault{SimFault::kFail};
      }
      return SimFault{};
    });
    auto inserted = users_->InsertRow(User(4, "User_4", 4));
    disk_->SetHook(nullptr);
    ASSERT_FALSE(inserted.ok()) << k;
    const uint64_t page = (*failed - PageSize4K) / kPageSize + 1;
    const std::string cause =
        "failed to read page " + std::to_string(page) + " for rollback cache: ";
    const std::string& said = inserted.error().message();
    if (said.find(cause) != std::string::npos &&
        said.find("injected I/O failure") != std::string::npos) {
      failedPage = page;
    }
  }
  EXPECT_NE(0u, failedPage) << "no failed read for a page image made the insert fail";
  ASSERT_TRUE(txn->Rollback().ok());
  EXPECT_EQ(3u, users_->TotalRows());
  EXPECT_EQ(std::nullopt, NameOf(4));
  Open();
  EXPECT_EQ(3u, users_->TotalRows());
  EXPECT_EQ(std::nullopt, NameOf(4));
  EXPECT_EQ("User_3", NameOf(3));
}

// A transaction's commit that fails before its log is durable leaves it
// open with its pages: a retry commits them, or a rollback undoes them, for
// good even if the failed flush put the log on the disk after all. A failure
// after that point is repaired by writing again, and the commit reports
// success; when every write and flush fails from there on, it has committed
// all the same and says so. Each write and flush of the commit fails in
// turn, and the outcome must hold after a power loss.
TEST_F(TxnTest, FailedCommitStaysOpenUntilItsLogIsDurableAndCountsAsCommittedAfter) {
  const auto prepare = [&]() -> std::unique_ptr<harbor::Transaction> {
    disk_ = SimDisk::Create();
    Open();
    for (uint64_t id = 1; id <= 5; ++id) Insert(id, "Base_");
    EXPECT_TRUE(db_->Commit().ok());
    auto txn = Begin();
    for (uint64_t id = 6; id <= 8; ++id) Insert(id, "Txn_");
    EXPECT_TRUE(users_->UpdateRow("pk_id", EncodeKey(2), User(2, "Txn_2", 2)).ok());
    return txn;
  };
  uint64_t total = 0;
  {
    auto txn = prepare();
    const uint64_t before = disk_->mutations();
    ASSERT_TRUE(txn->Commit().ok());
    total = disk_->mutations() - before;
  }
  std::map<std::string, int> outcomes;
  for (bool fromThenOn : {false, true}) {
    for (uint64_t failAt = 0; failAt < total; ++failAt) {
      SCOPED_TRACE("failing write or flush " + std::to_string(failAt) +
                   (fromThenOn ? " and every one after it" : " once"));
      auto txn = prepare();
      // A failed flush puts on the disk all it covered, yet reports failure.
      disk_->SetFailedFlushFates(
          [](size_t, uint64_t, size_t) { return SimFate{SimFate::kSurvive}; });
      disk_->FailAtMutation(failAt, fromThenOn);
      const Error err = txn->Commit();
      // What a caller can ask instead of trying Commit again.
      const bool open = txn->IsOpen();
      // An open transaction is retried in odd cases and rolled back in even
      // ones; a committed one refuses either.
      const bool retry = failAt % 2 == 1;
      const Error next = err.ok() ? Error() : retry ? txn->Commit() : txn->Rollback();
      std::optional<bool> wantTxn;  // unset: the failed handle left it to the next open
      if (err.ok()) {
        EXPECT_FALSE(open);
        wantTxn = true;
        ++outcomes["committed"];
      } else if (next.code() == ErrorCode::kNeedsReopen) {
        EXPECT_TRUE(fromThenOn) << "one failure is always repaired: " << next.message();
        // Open until the failure that failed the handle, which ends it.
        EXPECT_EQ(err.code() != ErrorCode::kNeedsReopen, open) << err.message();
        EXPECT_FALSE(txn->IsOpen());
        ++outcomes["left to the next open"];
      } else if (next.code() != ErrorCode::kTxnState) {
        // Still open: committed by the retry, or rolled back (by the
        // rollback, or by Close when the retry failed too).
        EXPECT_EQ(0u, err.message().find("WAL commit failed: ")) << err.message();
        EXPECT_TRUE(open) << "nothing of it is durable";
        EXPECT_TRUE(next.ok() || fromThenOn) << next.message();
        if (next.ok()) {
          EXPECT_FALSE(txn->IsOpen());
        }
        wantTxn = retry && next.ok();
        ++outcomes["kept open"];
      } else {
        EXPECT_TRUE(fromThenOn) << "one failure is always repaired: " << err.message();
        EXPECT_FALSE(open) << "it ended committed";
        EXPECT_EQ(retry ? "transaction already committed"
                        : "transaction already committed, cannot rollback",
                  next.message());
        wantTxn = true;
        ++outcomes["committed with an error"];
      }
      (void)db_->Close();
      if (!wantTxn) {
        EXPECT_EQ(ErrorCode::kClosed, txn->Rollback().code())
            << "cut off by a failed handle, it is not reported rolled back";
      }
      disk_->SetHook(nullptr);
      disk_->PowerLoss();
      Open();
      const bool hasTxn = users_->TotalRows() == 8;
      if (wantTxn) {
        EXPECT_EQ(*wantTxn, hasTxn);
      }
      EXPECT_EQ(hasTxn ? 8u : 5u, users_->TotalRows());
      EXPECT_EQ(hasTxn ? "Txn_2" : "Base_2", NameOf(2));
      EXPECT_EQ(hasTxn ? std::optional<std::string>("Txn_8") : std::nullopt, NameOf(8));
    }
  }
  for (const char* outcome :
       {"committed", "kept open", "left to the next open", "committed with an error"}) {
    EXPECT_GT(outcomes[outcome], 0) << outcome;
  }
  // And a retry after an early failure commits the very same pages.
  auto txn = prepare();
  disk_->FailAtMutation(0);
  ASSERT_FALSE(txn->Commit().ok());
  disk_->SetHook(nullptr);
  ASSERT_TRUE(txn->Commit().ok());
  Open();
  EXPECT_EQ(8u, users_->TotalRows());
  EXPECT_EQ("Txn_2", NameOf(2));
}

}  // namespace
}  // namespace harbor::core

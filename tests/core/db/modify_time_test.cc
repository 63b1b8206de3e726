// The header's modify time: it moves with a commit that writes something and
// stays with one that has nothing to write, in the file as well as in memory.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/db/database.h"
#include "core/db/db.h"
#include "support/users_table.h"

namespace harbor::core::testing {
namespace {

class ModifyTimeTest : public UsersTableTest {
 protected:
  int64_t modifyTime() { return EngineOf(*db_).header().ModifyTime; }
};

TEST_F(ModifyTimeTest, MovesWithEveryCommitThatWritesAndOnlyThen) {
  ASSERT_TRUE(table_->InsertRow(User(1, "ann", 30)).ok());
  ASSERT_TRUE(db_->Commit().ok());
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  } steps[] = {
      {"a commit with nothing to write", [] {}, false},
      {"an inserted row", [&] { ASSERT_TRUE(table_->InsertRow(User(2, "bob", 40)).ok()); }, true},
      {"an updated row",
       [&] { ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(1), User(1, "ann", 31)).ok()); },
       true},
      {"a deleted row", [&] { ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(2)).ok()); }, true},
      {"a row that is not there, deleted", [&] { (void)table_->DeleteRow("pk_id", EncodeKey(9)); },
       false},
      {"a committed transaction",
       [&] {
         auto txn = db_->BeginTransaction();
         ASSERT_TRUE(txn.ok());
         ASSERT_TRUE(table_->InsertRow(User(3, "cy", 50)).ok());
         ASSERT_TRUE((*txn)->Commit().ok());
       },
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int64_t before = modifyTime();
    s.run();
    ASSERT_TRUE(db_->Commit().ok());
    const int64_t after = modifyTime();
    if (s.moves) {
      EXPECT_GT(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
    // What the file holds, not only the handle's copy.
    Open();
    ASSERT_NE(table_, nullptr);
    EXPECT_EQ(modifyTime(), after);
  }
}

}  // namespace
}  // namespace harbor::core::testing

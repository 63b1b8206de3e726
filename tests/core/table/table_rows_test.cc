// Row operations of a table through the public interface, on a simulated
// disk: ids, the row counter, partial updates, refusals.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/db/database.h"
#include "core/db/integrity_testing.h"
#include "core/util/errors.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

using testing::kUsers;
using testing::User;

// Each test drives the public table_ and then checks the result at one or more levels: the values
// a lookup returns, the row count, and for refusals the disk's mutation count and the pool's
// dirty-page count. Both of those are needed, since a change held only in memory would leave the
// disk's count alone.
class TableRows : public testing::UsersTableTest {
 protected:
  // Returns the id the table reports, so callers can check what an id of 0 was turned into; a
  // failed insert is recorded and yields 0. Age is id + 20, so id 1 gets 21, and the largest
  // 64-bit id wraps round to 19, which still fits the field.
  uint64_t Insert(uint64_t id) {
    auto got = table_->InsertRow(User(id, "User_" + std::to_string(id), int16_t(id + 20)));
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : 0;
  }
  // Reaches beneath the public interface to the engine's own table object, for tests that read the
  // stored record or set the counter by hand.
  Table& Engine() { return *EngineOf(*db_).FindTable("Users"); }
};

// Follows the row count through three places: the counter in memory, the record in the catalog
// page, and the counter after opening again.
TEST_F(TableRows, InsertsNumberRowsAndTheCounterReachesTheCatalogPageWithTheCommit) {
  Bytes page = NewPageBuffer();
  Table& t = Engine();
  // Reads the page afresh at each call and takes the count from the table's record, a
  // little-endian 64-bit number 32 bytes past its start, so it can differ from TotalRows until a
  // commit.
  const auto recordCount = [&] {
    EXPECT_TRUE(t.handle.ReadPage(t.tablePageID, page).ok());
    return LoadLE64(page, t.tableStartOffset + 32);
  };
  for (uint64_t id = 1; id <= 10; ++id) EXPECT_EQ(id, Insert(id));
  EXPECT_EQ(10u, table_->TotalRows());
  // Ten rows less these two leaves 8, a count that matches neither the number of inserts nor the
  // largest id.
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(7)).ok());
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(9)).ok());
  EXPECT_EQ(8u, table_->TotalRows());
  // Counted in memory: the record is written once, by the commit.
  EXPECT_EQ(0u, recordCount());
  ASSERT_TRUE(db_->Commit().ok());
  EXPECT_EQ(8u, recordCount());
  Open();
  EXPECT_EQ(8u, table_->TotalRows());
}

// The next id has to come from the largest key, not from the number of rows, because deletes make
// the two drift apart.
TEST_F(TableRows, AKeyOfZeroTakesTheNextFreeRowID) {
  for (uint64_t id = 1; id <= 3; ++id) Insert(id);
  // Rows 2 and 3 remain, so an id taken as count + 1 would be 3 and collide with a live row; the
  // largest key + 1 gives 4.
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(1)).ok());
  // The counter is 2 now; id 3 still belongs to a row.
  EXPECT_EQ(4u, Insert(0));
  // A key given explicitly also raises the next id: after 100, the insert that leaves out ID gets
  // 101, just as one with ID 0 would.
  EXPECT_EQ(100u, Insert(100));
  auto noKey = table_->InsertRow({{"Name", ToBytes("nobody")}});
  ASSERT_TRUE(noKey.ok()) << noKey.error().message();
  EXPECT_EQ(101u, *noKey);
  ASSERT_TRUE(db_->Close().ok());
  Open();
  // Deleting a low key must not disturb numbering: the largest key left is 101, so the next id is
  // 102. The live rows are then 3, 4, 100, 101 and 102.
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(2)).ok());
  EXPECT_EQ(102u, Insert(0)) << "after reopening, the largest stored key counts";
  for (uint64_t id : {3, 4, 100, 101, 102}) {
    auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
    ASSERT_TRUE(row.ok()) << id;
    EXPECT_EQ(id, std::get<uint64_t>((*row)[0].value)) << "the id is written into the key field";
  }
  EXPECT_EQ(5u, table_->TotalRows());
}

// With the largest 64-bit key in use, adding one would wrap to 0, the value that asks for a new
// id, so the insert must fail instead.
TEST_F(TableRows, NoRowIDLeftIsRefused) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(top, Insert(top));
  // Taken after the first insert, so that only writes made by the refused one would show.
  const uint64_t mutations = disk_->mutations();
  auto refused = table_->InsertRow(User(0, "x", 1));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, refused.error().message().find("no row id"))
      << refused.error().message();
  EXPECT_EQ(1u, table_->TotalRows());
  EXPECT_EQ(mutations, disk_->mutations());
}

// A key a live row has is refused, whether an insert brings it or an update
// moves a row onto it, and nothing is written.
TEST_F(TableRows, AKeyALiveRowHasIsRefusedWithNothingWritten) {
  // A page that is already dirty adds nothing to the dirty count when it is changed again, so the
  // rows are committed before the baselines are taken.
  for (uint64_t id = 1; id <= 3; ++id) Insert(id);
  ASSERT_TRUE(db_->Commit().ok());
  // Wrapping each call in a function that returns Error lets inserts and updates share one loop,
  // and delays the call until its baselines have been read.
  struct Case {
    const char* what;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"insert", [&] { return table_->InsertRow(User(2, "dup", 1)).error(); }},
      {"insert of the largest key", [&] { return table_->InsertRow(User(3, "dup", 1)).error(); }},
      {"update moving a row onto another's key",
       [&] { return table_->UpdateRow("pk_id", EncodeKey(3), User(1, "dup", 1)); }},
  };
  for (const Case& c : cases) {
    // Baselines are read anew for each case, so a stray write is blamed on the case that made it.
    const uint64_t mutations = disk_->mutations();
    const int64_t dirty = EngineOf(*db_).file().pool()->DirtyCount();
    const Error err = c.run();
    EXPECT_EQ(ErrorCode::kKeyExists, err.code()) << c.what;
    EXPECT_EQ("key already exists", err.message()) << c.what;
    EXPECT_EQ(mutations, disk_->mutations()) << c.what;
    EXPECT_EQ(dirty, EngineOf(*db_).file().pool()->DirtyCount()) << c.what;
    EXPECT_EQ(3u, table_->TotalRows()) << c.what;
  }
  for (uint64_t id = 1; id <= 3; ++id) {
    auto row = table_->SearchByIndex("pk_id", EncodeKey(id));
    ASSERT_TRUE(row.ok()) << id;
    // The names "User_1" to "User_3" are six bytes long, so six bytes are compared; a row
    // overwritten with "dup" would differ.
    EXPECT_EQ(ToBytes("User_" + std::to_string(id)),
              ByteString(std::get<ByteString>((*row)[1].value).begin(),
                         std::get<ByteString>((*row)[1].value).begin() + 6))
        << id;
  }
}

// Covers both ways a key becomes unused, by deleting its row and by moving the row to another key.
TEST_F(TableRows, ADeletedKeyIsFreeAgainAndANewKeyMovesTheRow) {
  for (uint64_t id = 1; id <= 3; ++id) Insert(id);
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(2)).ok());
  EXPECT_EQ(2u, table_->InsertRow(User(2, "again", 7)).value());
  ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(3), User(50, "moved", 8)).ok());
  // The first pass checks the state as the operations left it, the second the state read back
  // after a close and reopen, which ends each pass.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before reopening" : "after reopening");
    EXPECT_EQ(3u, table_->TotalRows());
    auto again = table_->SearchByIndex("pk_id", EncodeKey(2));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(int16_t{7}, std::get<int16_t>((*again)[2].value));
    EXPECT_EQ(ErrNotFound, table_->SearchByIndex("pk_id", EncodeKey(3)).error());
    auto moved = table_->SearchByIndex("pk_id", EncodeKey(50));
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(uint64_t{50}, std::get<uint64_t>((*moved)[0].value));
    EXPECT_EQ(int16_t{8}, std::get<int16_t>((*moved)[2].value));
    ASSERT_TRUE(db_->Close().ok());
    Open();
  }
  // This runs on a freshly opened database, so the id must be worked out from the stored keys: 50,
  // where the moved row went, gives 51.
  EXPECT_EQ(51u, Insert(0));
}

// An update replaces the whole row instead of merging into it; the key is the one field that
// survives being left out.
TEST_F(TableRows, UpdateStoresExactlyTheGivenValuesAndAKeyOfZeroKeepsTheRowsKey) {
  Insert(3);
  // The row held "User_3" and Age 23. Giving only ID leaves Name empty and Age 0, and the empty
  // name comes back with no padding bytes.
  ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(3), {{"ID", uint64_t{3}}}).ok());
  auto row = table_->SearchByIndex("pk_id", EncodeKey(3));
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(3u, row->size());
  EXPECT_EQ(ByteString{}, std::get<ByteString>((*row)[1].value));
  EXPECT_EQ(0, std::get<int16_t>((*row)[2].value));
  EXPECT_EQ(1u, table_->TotalRows());

  // The key is left out in the first list and 0 in the second; both must leave the row under key
  // 3, with 3 still in its ID field.
  for (const std::vector<FieldValue>& values :
       {std::vector<FieldValue>{{"Age", int16_t{5}}}, User(0, "zero", 6)}) {
    ASSERT_TRUE(table_->UpdateRow("pk_id", EncodeKey(3), values).ok());
    row = table_->SearchByIndex("pk_id", EncodeKey(3));
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(uint64_t{3}, std::get<uint64_t>((*row)[0].value));
  }
  // The second update's Age, 6, has replaced the 5 set by the first.
  EXPECT_EQ(int16_t{6}, std::get<int16_t>((*row)[2].value));
  EXPECT_EQ(1u, table_->TotalRows());
}

// Input that cannot be stored or looked up as given is refused before
// anything is written, with an error naming the field at fault.
TEST_F(TableRows, BadInputIsRefusedNamingTheFieldWithNothingWritten) {
  Insert(1);
  ASSERT_TRUE(db_->Commit().ok());
  // Builds a table whose second field has the given type code, so that Score is the field at
  // fault; the table name carries the code, as in "T99".
  const auto tableWith = [&](uint8_t code) {
    return db_->CreateTable("T" + std::to_string(code), {{FieldType_8byte, "ID"}, {code, "Score"}})
        .error();
  };
  // The member named is text the error message must contain. It is the field's name, except where
  // a table without fields leaves none to name.
  struct Case {
    const char* what;
    std::function<Error()> run;
    std::string named;
  };
  // Lengths sit close to the limits: a 33-byte string is one too long for the 32-byte Name, and
  // keys of 4 and 9 bytes miss the 8 that ID takes.
  const Case cases[] = {
      {"insert: misspelt field",
       [&] {
         return table_->InsertRow({{"ID", uint64_t{2}}, {"Nmae", ToBytes("x")}}).error();
       },
       "Nmae"},
      {"insert: a field twice",
       [&] {
         return table_->InsertRow({{"ID", uint64_t{2}}, {"Age", int16_t{1}}, {"Age", int16_t{2}}})
             .error();
       },
       "Age"},
      {"insert: string longer than its field",
       [&] { return table_->InsertRow(User(2, std::string(33, 'n'), 1)).error(); }, "Name"},
      {"update: misspelt field",
       [&] {
         return table_->UpdateRow("pk_id", EncodeKey(1), {{"Agee", int16_t{1}}});
       },
       "Agee"},
      {"update: string longer than its field",
       [&] { return table_->UpdateRow("pk_id", EncodeKey(1), User(1, std::string(40, 'n'), 1)); },
       "Name"},
      {"search: 4-byte key",
       [&] { return table_->SearchByIndex("pk_id", ByteString(4, 0)).error(); }, "ID"},
      {"update: 9-byte key",
       [&] { return table_->UpdateRow("pk_id", ByteString(9, 0), User(1, "x", 1)); }, "ID"},
      {"delete: empty key", [&] { return table_->DeleteRow("pk_id", ByteString{}); }, "ID"},
      {"create table: type 99", [&] { return tableWith(99); }, "Score"},
      {"create table: type 0", [&] { return tableWith(0); }, "Score"},
      {"create table: type 11", [&] { return tableWith(11); }, "Score"},
      {"create table: a deleted field's type", [&] { return tableWith(0x84); }, "Score"},
      {"create table: no fields", [&] { return db_->CreateTable("Empty", {}).error(); },
       "字段数量非法"},
  };
  for (const Case& c : cases) {
    const uint64_t mutations = disk_->mutations();
    const int64_t dirty = EngineOf(*db_).file().pool()->DirtyCount();
    const Error err = c.run();
    EXPECT_FALSE(err.ok()) << c.what;
    EXPECT_NE(std::string::npos, err.message().find(c.named)) << c.what << ": " << err.message();
    EXPECT_EQ(mutations, disk_->mutations()) << c.what;
    EXPECT_EQ(dirty, EngineOf(*db_).file().pool()->DirtyCount()) << c.what;
  }
  EXPECT_EQ(1u, table_->TotalRows());
  // A refused CreateTable must not leave the table behind under its name.
  EXPECT_EQ(nullptr, db_->FindTable("T99"));
  auto row = table_->SearchByIndex("pk_id", EncodeKey(1));
  ASSERT_TRUE(row.ok());
  // Still 1 + 20 from the first insert; the refused updates all carried an Age of 1.
  EXPECT_EQ(int16_t{21}, std::get<int16_t>((*row)[2].value));
}

// Every row call tells a missing row (kNotFound) from a missing index
// (kIndexNotFound), through the primary and a secondary index alike, names
// the table and the index, and changes nothing.
TEST_F(TableRows, MissingRowsAndIndexesAreReportedAndChangeNothing) {
  // Created before the insert, so the by_age cases search an index that holds a row, only not one
  // with Age 40.
  ASSERT_TRUE(table_->CreateIndex("by_age", kIndexSecondary, {2}).ok());
  Insert(1);  // Age 21
  ASSERT_TRUE(db_->Commit().ok());
  // Index keys are big-endian, so the two bytes 0 and 40 stand for Age 40.
  const ByteString age40 = {0, 40};
  struct Case {
    const char* what;
    std::function<Error()> run;
    ErrorCode code;
    const char* index;
  } cases[] = {
      {"search, no row", [&] { return table_->SearchByIndex("pk_id", EncodeKey(2)).error(); },
       ErrorCode::kNotFound, "pk_id"},
      {"update, no row", [&] { return table_->UpdateRow("pk_id", EncodeKey(2), User(2, "x", 1)); },
       ErrorCode::kNotFound, "pk_id"},
      {"update to a free key, no row",
       [&] { return table_->UpdateRow("pk_id", EncodeKey(7), User(9, "x", 1)); },
       ErrorCode::kNotFound, "pk_id"},
      {"update keeping the key, no row",
       [&] { return table_->UpdateRow("pk_id", EncodeKey(7), User(0, "x", 1)); },
       ErrorCode::kNotFound, "pk_id"},
      {"delete, no row", [&] { return table_->DeleteRow("pk_id", EncodeKey(2)); },
       ErrorCode::kNotFound, "pk_id"},
      {"secondary search, no row", [&] { return table_->SearchByIndex("by_age", age40).error(); },
       ErrorCode::kNotFound, "by_age"},
      {"secondary update, no row",
       [&] { return table_->UpdateRow("by_age", age40, User(0, "x", 1)); }, ErrorCode::kNotFound,
       "by_age"},
      {"secondary delete, no row", [&] { return table_->DeleteRow("by_age", age40); },
       ErrorCode::kNotFound, "by_age"},
      {"search, no index", [&] { return table_->SearchByIndex("nope", EncodeKey(1)).error(); },
       ErrorCode::kIndexNotFound, "nope"},
      {"update, no index", [&] { return table_->UpdateRow("nope", EncodeKey(1), User(1, "x", 1)); },
       ErrorCode::kIndexNotFound, "nope"},
      {"delete, no index", [&] { return table_->DeleteRow("nope", EncodeKey(1)); },
       ErrorCode::kIndexNotFound, "nope"},
      {"index key, no index", [&] { return table_->IndexKey("nope", {uint64_t{1}}).error(); },
       ErrorCode::kIndexNotFound, "nope"},
      {"scan, no index", [&] { return table_->Scan({.index = "nope"}).error(); },
       ErrorCode::kIndexNotFound, "nope"},
  };
  // One baseline serves the whole loop, since no case may change anything; a case that did would
  // make the later ones fail too.
  const uint64_t mutations = disk_->mutations();
  const int64_t dirty = EngineOf(*db_).file().pool()->DirtyCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = c.run();
    EXPECT_EQ(c.code, err.code()) << err.message();
    EXPECT_NE(std::string::npos, err.message().find("\"Users\"")) << err.message();
    EXPECT_NE(std::string::npos, err.message().find(std::string("\"") + c.index + "\""))
        << err.message();
    if (c.code == ErrorCode::kNotFound) {
      // Position 0 means the message begins with this text, with the table and index names coming
      // after it.
      EXPECT_EQ(0u, err.message().find("key not found"));
    }
    EXPECT_EQ(mutations, disk_->mutations());
    EXPECT_EQ(dirty, EngineOf(*db_).file().pool()->DirtyCount());
    EXPECT_EQ(1u, table_->TotalRows());
  }
  // Nor did the refused updates move the next row id past their keys.
  ASSERT_TRUE(table_->InsertRow(User(0, "next", 1)).ok());
  // Row 1 is the only one, so the new row must get 2. Had the refused move from 7 to 9 counted, it
  // would have got 10.
  EXPECT_TRUE(table_->SearchByIndex("pk_id", EncodeKey(2)).ok());
  EXPECT_TRUE(db_->CheckIntegrity().ok()) << db_->CheckIntegrity().ToString();
}

// A table needs an index that stores rows before it accepts any. The test then tries index
// definitions that must fail, and finally a second row-storing index.
TEST_F(TableRows, RowsNoIndexCanStoreAreRefused) {
  auto bare = db_->CreateTable("Bare", kUsers);
  ASSERT_TRUE(bare.ok());
  auto refused = (*bare)->InsertRow(User(1, "a", 1));
  EXPECT_EQ(ErrorCode::kNoRowStore, refused.error().code());
  EXPECT_EQ(0u, (*bare)->TotalRows());

  // Fields are given by position: ID is 0, Name 1 and Age 2, so position 3 is the first one past
  // the end.
  struct Case {
    const char* what;
    uint8_t kind;
    std::vector<uint8_t> fields;
    ErrorCode want;
    std::string named;
  } cases[] = {
      {"key field past the fields", kIndexPrimary, {3}, ErrorCode::kInvalidArgument, ""},
      {"kind without handler", 9, {0}, ErrorCode::kUnknownIndexType, ""},
      {"no fields", kIndexPrimary, {}, ErrorCode::kIndexFieldCount, ""},
      {"primary key over a string", kIndexPrimary, {1}, ErrorCode::kInvalidArgument, "Name"},
      {"primary key over a 2-byte number", kIndexPrimary, {2}, ErrorCode::kInvalidArgument, "Age"},
  };
  // Every attempt uses the name "idx", so the valid creation after the loop also proves that a
  // failed one does not keep the name.
  for (const Case& c : cases) {
    const Error err = (*bare)->CreateIndex("idx", c.kind, c.fields);
    EXPECT_EQ(c.want, err.code()) << c.what;
    EXPECT_NE(std::string::npos, err.message().find(c.named)) << c.what << ": " << err.message();
  }
  EXPECT_TRUE((*bare)->CreateIndex("idx", kIndexPrimary, {0}).ok()) << "the name is still free";

  // One row-storing index per table: a second would keep a copy of every row
  // that updates and deletes through the first leave stale.
  for (uint8_t kind : {uint8_t{1}, kIndexPrimary}) {
    const Error err = (*bare)->CreateIndex("second", kind, {0});
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.code()) << int{kind};
    // The message must name the index already there, "idx", not the one being refused.
    EXPECT_NE(std::string::npos, err.message().find("idx")) << err.message();
  }
}

// CreateTable refuses a layout whose rows no data page holds; a file written
// before it did may hold such a table, and its rows are refused whole.
TEST_F(TableRows, RowsLargerThanADataPageAreRefusedWhole) {
  // The row comes to 8 + 70 * 256 = 17928 bytes, while no single value is too long for its field.
  std::vector<FieldInfo> wide = {{FieldType_8byte, "ID"}};
  std::vector<FieldValue> values = {{"ID", uint64_t{1}}};
  for (int i = 0; i < 70; ++i) {
    wide.push_back({FieldType_256byte, "f" + std::to_string(i)});
    values.push_back({"f" + std::to_string(i), ByteString(256, 'w')});
  }
  EXPECT_EQ(ErrorCode::kRowTooLarge, db_->CreateTable("Wide", wide).error().code());

  // The same table as an older version made it: created with one-byte
  // fields, then given the wide types in the file.
  std::vector<FieldInfo> narrow = wide;
  // Starts at 1 to leave ID as the 8-byte key the primary index needs. A narrow row is only 8 + 70
  // = 78 bytes, so this layout is accepted.
  for (size_t i = 1; i < narrow.size(); ++i) narrow[i].FieldType = FieldType_1byte;
  auto made = db_->CreateTable("Wide", narrow);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE((*made)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  // Read while the database is open, because the header is reached through db_, which is gone by
  // the time the file is edited.
  const uint32_t catalogPage = EngineOf(*db_).header().TablePage;
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();
  Bytes file = disk_->Contents();
  // A view into the local copy, so the edits below change file and reach the disk only through
  // SetContents.
  MutableByteView page = testing::PageOf(file, catalogPage);
  // The pattern is the length byte, the name and the byte after it, which between neighbours is
  // the next entry's type. Fields are widened in ascending order, so that next type is still
  // FieldType_1byte when searched for: f1 is found while f2 is still narrow.
  for (size_t i = 1; i < narrow.size(); ++i) {
    // A schema entry: type, name length, name.
    const std::string entry = std::string(1, static_cast<char>(narrow[i].FieldName.size())) +
                              narrow[i].FieldName + static_cast<char>(FieldType_1byte);
    const auto at = std::search(page.begin(), page.end(), entry.begin(), entry.end());
    ASSERT_NE(page.end(), at) << narrow[i].FieldName;
    // The type byte lies just before the match; checking its old value guards against changing a
    // chance match elsewhere in the page.
    ASSERT_EQ(FieldType_1byte, *(at - 1));
    *(at - 1) = FieldType_256byte;
  }
  // Restamping has to follow the last edit and come before SetContents, so that the pages OpenDb
  // reads carry stamps made for the widened types.
  testing::RestampPages(file);
  disk_->SetContents(file);
  OpenDb();
  harbor::Table* t = db_->FindTable("Wide");
  ASSERT_NE(nullptr, t);
  const int64_t dirty = EngineOf(*db_).file().pool()->DirtyCount();
  // The table is empty, so when the update further down also gets kRowTooLarge and not kNotFound,
  // the size was checked before the row was sought.
  EXPECT_EQ(ErrorCode::kRowTooLarge, t->InsertRow(values).error().code());
  EXPECT_EQ(0u, t->TotalRows());
  EXPECT_EQ(dirty, EngineOf(*db_).file().pool()->DirtyCount()) << "nothing was written";

  // An update to such a row is refused the same way, before any lookup.
  EXPECT_EQ(ErrorCode::kRowTooLarge, t->UpdateRow("pk", EncodeKey(1), values).code());
}

// The counter and the rows can disagree, and a delete must cope with that without wrapping the
// count.
TEST_F(TableRows, TheRowCounterNeverGoesBelowZero) {
  Insert(1);
  Engine().info.TotalRows = 0;  // a counter that lags its rows, as a damaged record might
  // The row is found through the index, so the delete succeeds although the counter says there are
  // none. Taking one from an unsigned 64-bit 0 would give 18446744073709551615.
  ASSERT_TRUE(table_->DeleteRow("pk_id", EncodeKey(1)).ok());
  EXPECT_EQ(0u, table_->TotalRows());
}

}  // namespace
}  // namespace harbor::core

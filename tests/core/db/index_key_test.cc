// Keys built from typed values (Table::IndexKey): their bytes for each kind
// of key field, what is refused, and that the row operations, scan bounds and
// Seek given such keys reach the rows the values name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace harbor::core {
namespace {

// Rows are numbered i = 1..kRows: ID 100 + i, Name "partNN", Delta 3i - 60
// (negative below i = 20), Level i, Flag i. Every field has an index.
constexpr int kRows = 40;
// The order matters: CreateIndex names a key field by its position here, so ID is field 0 and
// Delta is field 2. SetUp lists its indexes in the same order.
const std::vector<FieldInfo> kParts = {{FieldType_8byte, "ID"},
                                       {FieldType_16byte, "Name"},
                                       {FieldType_4byte, "Delta"},
                                       {FieldType_2byte, "Level"},
                                       {FieldType_1byte, "Flag"}};

// RowNumber undoes this by subtracting 100, so the two must change together.
uint64_t IdOf(int i) { return 100 + static_cast<uint64_t>(i); }
// The zero padding makes byte order follow row order: "part09" sorts before "part10", where
// "part9" would sort after it. The name range scan depends on that.
ByteString NameOf(int i) { return ToBytes((i < 10 ? "part0" : "part") + std::to_string(i)); }
// Row 19 gives -3, row 20 gives 0 and row 21 gives 3, so both signs and zero are stored.
int32_t DeltaOf(int i) { return 3 * i - 60; }

// Level is passed separately so that an update can change it alone and leave the fields behind the
// other indexes as they were.
std::vector<FieldValue> Part(int i, int16_t level) {
  return {{"ID", IdOf(i)},
          {"Name", NameOf(i)},
          {"Delta", DeltaOf(i)},
          {"Level", level},
          {"Flag", static_cast<uint8_t>(i)}};
}

// The result refers into the given row, which must outlive it.
const Value& FieldOf(const std::vector<FieldValue>& row, const std::string& name) {
  for (const FieldValue& f : row) {
    if (f.FieldName == name) return f.value;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned. It is static because the caller receives a reference.
  ADD_FAILURE() << "row has no field " << name;
  static const Value kNone;
  return kNone;
}

// The row number of a row read back.
int RowNumber(const std::vector<FieldValue>& row) {
  return static_cast<int>(std::get<uint64_t>(FieldOf(row, "ID")) - 100);
}

class IndexKeyTest : public testing::SimDbTest {
 protected:
  void SetUp() override {
    OpenDb();
    auto t = db_->CreateTable("Parts", kParts);
    ASSERT_TRUE(t.ok()) << t.error().message();
    table_ = *t;
    const std::vector<std::pair<const char*, uint8_t>> indexes = {{"pk", kIndexPrimary},
                                                                  {"by_name", kIndexSecondary},
                                                                  {"by_delta", kIndexSecondary},
                                                                  {"by_level", kIndexSecondary},
                                                                  {"by_flag", kIndexSecondary}};
    for (size_t f = 0; f < indexes.size(); ++f) {
      // The loop counter is both the index's place in the list and its field's position in kParts:
      // f = 2 puts by_delta on Delta.
      const std::vector<uint8_t> key = {static_cast<uint8_t>(f)};
      ASSERT_TRUE(table_->CreateIndex(indexes[f].first, indexes[f].second, key).ok());
    }
    for (int i = 1; i <= kRows; ++i) {
      auto id = table_->InsertRow(Part(i, static_cast<int16_t>(i)));
      ASSERT_TRUE(id.ok()) << id.error().message();
      // InsertRow hands back the row's ID value, 101 for the first row, not a running count.
      ASSERT_EQ(IdOf(i), *id);
    }
  }

  // A plain pointer obtained from CreateTable and never deleted here. One test still calls through
  // it after closing the database.
  harbor::Table* table_ = nullptr;
};

TEST_F(IndexKeyTest, KeysAreTheKeyFieldsStoredBytes) {
  struct Case {
    const char* index;
    Value value;
    ByteString want;
  };
  // Fills the Name field to its last byte, so the key has no padding or terminator. The refusal
  // test uses 17 bytes, one past this limit.
  const ByteString sixteen = ToBytes("exactly16bytes!!");
  // Integers come out big-endian and signed ones in plain two's complement with no sign
  // adjustment: -2 becomes FF FE, which sorts after 01 02 as bytes. Names shorter than 16 bytes
  // are filled up with zeros.
  const std::vector<Case> cases = {
      {"pk", uint64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"by_name", ToBytes("bolt"), {'b', 'o', 'l', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"by_name", ByteString{}, ByteString(16, 0)},
      {"by_name", sixteen, sixteen},
      {"by_flag", uint8_t{200}, {200}},
      {"by_level", int16_t{0x0102}, {1, 2}},
      {"by_level", int16_t{-2}, {0xFF, 0xFE}},
      {"by_delta", int32_t{0x01020304}, {1, 2, 3, 4}},
      {"by_delta", int32_t{-1}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"by_delta", int32_t{-0x7FFFFFFF - 1}, {0x80, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Several cases share an index name, so the position tells them apart. Subtracting the
    // addresses works only while c is a reference into the vector, not a copy.
    SCOPED_TRACE(std::string(c.index) + " case " + std::to_string(&c - cases.data()));
    auto key = table_->IndexKey(c.index, {c.value});
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(c.want, *key);
  }
}

TEST_F(IndexKeyTest, RefusalsNameTheIndexAndField) {
  struct Case {
    const char* index;
    std::vector<Value> values;
    ErrorCode code;
    std::vector<std::string> named;  // each appears in the message
  };
  // The first two cases give too few and too many values for a one-field key. The integer cases
  // that follow show that a value of another width or signedness is refused, not converted, even
  // when the number would fit.
  const std::vector<Case> cases = {
      {"pk", {}, ErrorCode::kInvalidArgument, {"pk", "ID"}},
      {"pk", {uint64_t{1}, uint64_t{2}}, ErrorCode::kInvalidArgument, {"pk", "ID"}},
      {"pk", {int32_t{1}}, ErrorCode::kInvalidArgument, {"pk", "ID", "uint64_t"}},
      {"by_flag", {int16_t{1}}, ErrorCode::kInvalidArgument, {"by_flag", "Flag", "uint8_t"}},
      {"by_level", {int32_t{1}}, ErrorCode::kInvalidArgument, {"by_level", "Level", "int16_t"}},
      {"by_delta", {int16_t{1}}, ErrorCode::kInvalidArgument, {"by_delta", "Delta", "int32_t"}},
      // The stored bytes themselves are not a value of an integer field.
      {"by_delta", {ByteString{0, 0, 0, 1}}, ErrorCode::kInvalidArgument, {"by_delta", "Delta"}},
      {"by_name", {uint64_t{1}}, ErrorCode::kInvalidArgument, {"by_name", "Name"}},
      {"by_name", {ToBytes("seventeen bytes!!")}, ErrorCode::kInvalidArgument, {"by_name", "Name"}},
      {"nope", {uint64_t{1}}, ErrorCode::kIndexNotFound, {"nope", "Parts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " case " + std::to_string(&c - cases.data()));
    auto key = table_->IndexKey(c.index, c.values);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(c.code, key.error().code()) << key.error().message();
    for (const std::string& name : c.named) {
      EXPECT_NE(std::string::npos, key.error().message().find(name)) << key.error().message();
    }
  }
  // An unknown index is answered as SearchByIndex answers it.
  EXPECT_EQ(ErrorCode::kIndexNotFound, table_->SearchByIndex("nope", EncodeKey(1)).error().code());
}

TEST_F(IndexKeyTest, RefusedForARolledBackTableAndAClosedDatabase) {
  // The table has to be created inside the transaction, so that the rollback takes the table
  // itself away while the pointer to it is still held.
  auto txn = db_->BeginTransaction();
  ASSERT_TRUE(txn.ok()) << txn.error().message();
  auto temp = db_->CreateTable("Temp", kParts);
  ASSERT_TRUE(temp.ok()) << temp.error().message();
  ASSERT_TRUE((*temp)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*txn)->Rollback().ok());
  EXPECT_EQ(ErrorCode::kTableNotFound, (*temp)->IndexKey("pk", {uint64_t{1}}).error().code());

  // Closing comes last because the steps above need an open database.
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(ErrorCode::kClosed, table_->IndexKey("pk", {uint64_t{1}}).error().code());
}

// Through the primary index, a string secondary and a signed integer
// secondary: each operation is given only keys from IndexKey. Negative
// deltas are the ones whose stored order is not their numeric order, so the
// delta index scans a range of them.
TEST_F(IndexKeyTest, KeysFromValuesReachTheRowsTheyName) {
  struct Case {
    const char* index;
    // A plain function pointer is enough because the lambdas capture nothing. Their explicit Value
    // return type is needed to match this signature.
    Value (*keyOf)(int);
    // The cases run against one table and their changes persist, so a row deleted by one case must
    // not be looked up by a later one.
    int found, updated, deleted;  // row numbers, distinct across cases
    int first, last;              // an inclusive range of row numbers
    int seekTo;
  };
  // The by_delta range, rows 5 to 9, covers -45 to -33, stored as FFFFFFD3 to FFFFFFDF. Within one
  // sign the byte order is the numeric order, but a range from -3 to 3 would have its first key
  // above its last.
  const std::vector<Case> cases = {
      {"pk", [](int i) -> Value { return IdOf(i); }, 2, 3, 4, 10, 15, 30},
      {"by_name", [](int i) -> Value { return NameOf(i); }, 12, 13, 14, 11, 25, 31},
      {"by_delta", [](int i) -> Value { return DeltaOf(i); }, 7, 8, 33, 5, 9, 34},
  };
  // The rows expected to remain, carried from case to case: 39, 38, then 37 after the three
  // deletes.
  std::set<int> live;
  for (int i = 1; i <= kRows; ++i) live.insert(i);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Uses EXPECT_TRUE because the ASSERT macros return nothing and cannot be used in a lambda
    // that returns a value. A failed key is recorded and replaced by an empty one.
    const auto key = [&](int i) {
      auto k = table_->IndexKey(c.index, {c.keyOf(i)});
      EXPECT_TRUE(k.ok()) << k.error().message();
      return k.ok() ? *k : ByteString();
    };

    auto row = table_->SearchByIndex(c.index, key(c.found));
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(c.found, RowNumber(*row));

    ASSERT_TRUE(table_->UpdateRow(c.index, key(c.updated), Part(c.updated, -7)).ok());
    // Reads back through the primary index with EncodeKey, so the check does not rest on the key
    // or index under test.
    row = table_->SearchByIndex("pk", EncodeKey(IdOf(c.updated)));
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(Value(int16_t{-7}), FieldOf(*row, "Level"));

    ASSERT_TRUE(table_->DeleteRow(c.index, key(c.deleted)).ok());
    live.erase(c.deleted);
    EXPECT_EQ(ErrorCode::kNotFound,
              table_->SearchByIndex("pk", EncodeKey(IdOf(c.deleted))).error().code());
    EXPECT_EQ(live.size(), table_->TotalRows());

    // Built from an ordered set, so the comparison below checks the scan's order as well as its
    // rows. The by_name range 11 to 25 yields 14 rows, since row 14 has just been deleted.
    std::vector<int> want;
    for (int i : live) {
      if (i >= c.first && i <= c.last) want.push_back(i);
    }
    std::vector<int> got;
    const Error err = table_->Scan({.index = c.index, .first = key(c.first), .last = key(c.last)},
                                   [&](const Row& r) {
                                     got.push_back(RowNumber(r.fields));
                                     // Rebuilds the key from the row number pushed just above, so
                                     // the push must come first.
                                     EXPECT_EQ(key(got.back()), r.key);
                                     return true;
                                   });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(want, got);

    auto it = table_->Scan({.index = c.index});
    ASSERT_TRUE(it.ok()) << it.error().message();
    ASSERT_TRUE((*it)->Seek(key(c.seekTo)).ok());
    // The first Next after Seek must give the sought row itself, not the one after it.
    auto next = (*it)->Next();
    ASSERT_TRUE(next.ok() && *next) << next.error().message();
    EXPECT_EQ(c.seekTo, RowNumber((*next)->fields));
  }
}

}  // namespace
}  // namespace harbor::core

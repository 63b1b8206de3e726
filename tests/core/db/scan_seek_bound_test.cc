// A Seek below a scan's first bound lands on the bound: through the primary
// index and through a secondary one, the rows below the range never come
// back, however the iterator is moved.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/db/database.h"
#include "support/users_table.h"

namespace harbor::core {
namespace {

class ScanSeekBoundTest : public testing::UsersTableTest {};

TEST_F(ScanSeekBoundTest, SeekBelowTheFirstBoundStartsAtTheBound) {
  ASSERT_TRUE(table_->CreateIndex("by_age", kIndexSecondary, {2}).ok());
  // Row id and age are equal, so both key orders list the same rows.
  for (uint64_t id = 1; id <= 60; ++id) {
    ASSERT_TRUE(table_->InsertRow(testing::User(id, "u", static_cast<int16_t>(id))).ok());
  }
  const auto age = [](uint16_t a) {
    return ByteString{static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a & 0xFF)};
  };
  struct Case {
    const char* index;
    ByteString first, last, below, inside;
  } cases[] = {
      {"", EncodeKey(20), EncodeKey(30), EncodeKey(5), EncodeKey(25)},
      {"by_age", age(20), age(30), age(5), age(25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto it = table_->Scan({.index = c.index, .first = c.first, .last = c.last});
    ASSERT_TRUE(it.ok()) << it.error().message();
    const auto ids = [&]() {
      std::vector<uint64_t> got;
      for (;;) {
        Result<std::optional<Row>> row = (*it)->Next();
        EXPECT_TRUE(row.ok()) << row.error().message();
        if (!row.ok() || !*row) return got;
        got.push_back((*row)->rowID);
      }
    };
    std::vector<uint64_t> range;
    for (uint64_t id = 20; id <= 30; ++id) range.push_back(id);
    // Before the first row, after some rows and after the last one.
    ASSERT_TRUE((*it)->Seek(c.below).ok());
    EXPECT_EQ(range, ids());
    ASSERT_TRUE((*it)->Seek(c.inside).ok());
    EXPECT_EQ(25u, (*it)->Next().value()->rowID);
    ASSERT_TRUE((*it)->Seek(c.below).ok());
    EXPECT_EQ(range, ids());
  }
}

}  // namespace
}  // namespace harbor::core

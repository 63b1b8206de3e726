// The table "Users" (an 8-byte ID, a 32-byte Name and a 2-byte Age) in a
// database on a simulated disk, as the tests of rows through the public
// interface use it, and helpers to compare its rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/db_fixture.h"

namespace harbor::core::testing {

inline const std::vector<FieldInfo> kUsers = {
    {FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};

inline std::vector<FieldValue> User(uint64_t id, const std::string& name, int16_t age) {
  return {{"ID", id}, {"Name", ToBytes(name)}, {"Age", age}};
}

// The rows of a Users table as tests compare them: id -> (name, age).
using UserRows = std::map<uint64_t, std::pair<std::string, int16_t>>;

// The key of a name in an index on Name: its stored bytes, the name
// zero-padded to the field's 32.
inline ByteString NameKey(const std::string& name) {
  ByteString k(32, 0);
  std::copy(name.begin(), name.end(), k.begin());
  return k;
}

// A string field's value as text.
inline std::string Text(const Value& v) {
  const ByteString& b = std::get<ByteString>(v);
  return std::string(b.begin(), b.end());
}

// Every row of a Users table, by a scan in row-id order.
inline UserRows ScanUsers(harbor::Table& table) {
  UserRows rows;
  const Error err = table.Scan({}, [&](const Row& r) {
    rows[r.rowID] = {Text(r.fields.at(1).value), std::get<int16_t>(r.fields.at(2).value)};
    return true;
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return rows;
}

class UsersTableTest : public SimDbTest {
 protected:
  void SetUp() override { Open(); }

  // Opens the database (again) and finds "Users". A new file gets the table,
  // with the indexes `indexes` makes on it: by default a primary index
  // "pk_id" on ID.
  void Open(const std::function<void(harbor::Table&)>& indexes = nullptr) {
    table_ = nullptr;
    OpenDb();
    if (db_ == nullptr) return;
    table_ = db_->FindTable("Users");
    if (table_ != nullptr) return;
    auto t = db_->CreateTable("Users", kUsers);
    ASSERT_TRUE(t.ok());
    table_ = *t;
    if (indexes) return indexes(*table_);
    ASSERT_TRUE(table_->CreateIndex("pk_id", kIndexPrimary, {0}).ok());
  }

  harbor::Table* table_ = nullptr;
};

}  // namespace harbor::core::testing

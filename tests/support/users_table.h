// The table "Users" (an 8-byte ID, a 32-byte Name and a 2-byte Age) in a
// database on a simulated disk, as the tests of rows through the public
// interface use it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace harbor::core::testing {

inline const std::vector<FieldInfo> kUsers = {
    {FieldType_8byte, "ID"}, {FieldType_32byte, "Name"}, {FieldType_2byte, "Age"}};

inline std::vector<FieldValue> User(uint64_t id, const std::string& name, int16_t age) {
  return {{"ID", id}, {"Name", ToBytes(name)}, {"Age", age}};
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

// The tables the upgrade and recovery tests fill: one whose rows live in a
// primary tree and one whose rows live in a time index, each with a
// secondary B-tree beside it; and every row of a database, read back through
// the public interface with its row id.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "harbor/db.h"

namespace harbor::core::testing {

inline const std::vector<FieldInfo> kItemFields = {
    {FieldType_8byte, "ID"}, {FieldType_16byte, "Name"}, {FieldType_4byte, "Qty"}};
inline const std::vector<FieldInfo> kEventFields = {
    {FieldType_8byte, "Time"}, {FieldType_8byte, "Code"}, {FieldType_32byte, "Note"}};

// "Items" (primary "pk" on ID, secondary "by_name") with rows 1..items, and
// "Events" (time index "by_time", secondary "by_code") with `events` rows.
inline void FillSampleTables(harbor::DB& db, uint64_t items, uint64_t events) {
  auto it = db.CreateTable("Items", kItemFields);
  ASSERT_TRUE(it.ok()) << it.error().message();
  ASSERT_TRUE((*it)->CreateIndex("pk", kIndexPrimary, {0}).ok());
  ASSERT_TRUE((*it)->CreateIndex("by_name", kIndexSecondary, {1}).ok());
  for (uint64_t id = 1; id <= items; ++id) {
    auto r = (*it)->InsertRow({{"ID", id},
                               {"Name", ToBytes("item" + std::to_string(id))},
                               {"Qty", static_cast<int32_t>(id % 97) - 40}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  auto ev = db.CreateTable("Events", kEventFields);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  ASSERT_TRUE((*ev)->CreateIndex("by_time", kIndexTime, {0}).ok());
  ASSERT_TRUE((*ev)->CreateIndex("by_code", kIndexSecondary, {1}).ok());
  for (uint64_t n = 1; n <= events; ++n) {
    auto r = (*ev)->InsertRow({{"Time", 1000 + 10 * n},
                               {"Code", n * 7919 % 100003},
                               {"Note", ToBytes("event " + std::to_string(n))}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

// A row as the tests compare it: each field's value, in field order.
inline std::string RowText(const Row& row) {
  std::string out;
  for (const FieldValue& f : row.fields) {
    out += f.FieldName + "=";
    std::visit(
        [&out](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ByteString>) {
            for (uint8_t b : v) {
              if (b != 0) out.push_back(static_cast<char>(b));
            }
          } else {
            out += std::to_string(v);
          }
        },
        f.value);
    out += ' ';
  }
  return out;
}

// Table name -> row id -> row. A table is read by its default scan, in
// row-id order through the index that stores its rows.
using AllRowsMap = std::map<std::string, std::map<uint64_t, std::string>>;
inline AllRowsMap AllRows(harbor::DB& db) {
  AllRowsMap out;
  auto tables = db.Tables();
  EXPECT_TRUE(tables.ok()) << tables.error().message();
  if (!tables.ok()) return out;
  for (const TableDescription& t : *tables) {
    auto& rows = out[t.name];
    const Error err = db.FindTable(t.name)->Scan({}, [&](const Row& row) {
      EXPECT_TRUE(rows.emplace(row.rowID, RowText(row)).second)
          << t.name << " row " << row.rowID << " twice";
      return true;
    });
    EXPECT_TRUE(err.ok()) << t.name << ": " << err.message();
    EXPECT_EQ(rows.size(), t.rows) << t.name << ": rows read and rows counted differ";
  }
  return out;
}

}  // namespace harbor::core::testing

// A database's tables, schemas, indexes and rows as one text, read only
// through the public interface: two states are the same when their texts
// are. Every secondary index is read through a scan of its own, so an index
// that lost or kept an entry it should not shows up.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "harbor/db.h"

namespace harbor::core::testing {

inline std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ByteString>) {
          std::string s;
          for (uint8_t b : x) s += b == 0 ? std::string("~") : std::string(1, static_cast<char>(b));
          return "'" + s + "'";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

inline std::string RowText(const std::vector<FieldValue>& fields) {
  std::string out;
  for (const FieldValue& f : fields) out += f.FieldName + "=" + ValueText(f.value) + " ";
  return out;
}

inline std::string DescribeDb(harbor::DB& db) {
  auto tables = db.Tables();
  if (!tables.ok()) return "Tables() failed: " + tables.error().message();
  std::string out;
  for (const TableDescription& t : *tables) {
    out += "table " + t.name + " rows " + std::to_string(t.rows) + " fields";
    for (const FieldInfo& f : t.fields)
      out += " " + f.FieldName + ":" + std::to_string(f.FieldType);
    out += "\n";
    harbor::Table* table = db.FindTable(t.name);
    if (table == nullptr) return out + "FindTable failed\n";
    for (const IndexDescription& i : t.indexes) {
      out += " index " + i.name + " kind " + std::to_string(i.kind) + ":";
      if (i.kind == kIndexPrimary || i.kind == kIndexTime) {
        out += "\n";
        continue;
      }
      const Error err = table->Scan(ScanOptions{.index = i.name}, [&](const Row& r) {
        out += " " + std::to_string(r.rowID);
        return true;
      });
      out += err.ok() ? "\n" : " scan failed: " + err.message() + "\n";
    }
    const Error err = table->Scan(ScanOptions{}, [&](const Row& r) {
      out += " row " + std::to_string(r.rowID) + ": " + RowText(r.fields) + "\n";
      return true;
    });
    if (!err.ok()) out += " scan failed: " + err.message() + "\n";
  }
  return out;
}

}  // namespace harbor::core::testing

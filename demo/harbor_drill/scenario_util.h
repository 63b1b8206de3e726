// What the scenarios share: the database file, the Users rows and keys, and
// the lines that report a lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harbor/db.h"

namespace harbor::drill {

inline constexpr const char* kDrillDB = "harbor_drill.db";

// A name as its 32-byte zero-padded field value (cut to 32 bytes).
ByteString NameBytes(const std::string& name);
// A Users row: ID as u64, Name as a 32-byte zero-padded string, Age as i16.
std::vector<FieldValue> UserRow(uint64_t id, const std::string& name, int16_t age);
// The 8-byte big-endian key of an ID.
ByteString KeyOf(uint64_t id);

// A returned value as text: a byte string without its trailing zero bytes,
// an integer in decimal.
std::string formatValue(const Value& value);

// Prints `what`, a blank and the error's message on one line.
void PrintError(const char* what, const Error& err);

// Looks the row up through "pk_id" and prints it, or the failure.
void verifyQuery(Table& table, const std::string& label, uint64_t id);
// Looks the row up and reports that it is absent.
void verifyQueryNotExist(Table& table, const std::string& label, uint64_t id);

}  // namespace harbor::drill

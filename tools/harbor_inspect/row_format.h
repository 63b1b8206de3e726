// How harbor_inspect writes rows: CSV (RFC 4180, a header line of field names)
// or JSON Lines (one object per row). Integers are written in decimal. A byte
// string is written as text when, with the zero bytes that pad it to its
// field cut off, it is UTF-8 without control characters; any other byte
// string is written in hex: "0x…" in CSV, {"hex":"…"} in JSON.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "harbor/field.h"

namespace harbor::inspect {

enum class RowFormat { kCsv, kJsonl };

// The header line of a CSV dump; nothing for JSON Lines.
void WriteHeader(std::ostream& out, RowFormat format, const std::vector<FieldInfo>& fields);
void WriteRow(std::ostream& out, RowFormat format, const std::vector<FieldValue>& row);

// A byte string as text, when it reads as text (see above).
bool AsText(const ByteString& bytes, std::string* text);

}  // namespace harbor::inspect

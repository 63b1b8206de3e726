/*
 * Renders rows as CSV or JSON Lines. WriteRow formats each field with csvValue or jsonValue; both
 * ask AsText whether a byte string reads as text and fall back to hex when it does not, while
 * integers look the same in either format. Quoting and escaping come last, on text that AsText has
 * already trimmed and validated. Nothing is remembered between calls, so the caller has to write
 * the header before the first row.
 */
#include "row_format.h"

#include <cstdio>
#include <variant>

namespace harbor::inspect {
namespace {

// Length of the UTF-8 sequence that starts with `b`, 0 for a byte that
// starts none.
size_t utf8Length(unsigned char b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, so they are left out here and give 0, as do
  // continuation bytes and everything above 0xF4.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = utf8Length(b);
    // The length is tested before the continuation bytes are read, so a sequence cut off at the
    // end, such as a lone 0xC3, is refused without reading past the string.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // Overlong forms and surrogates.
    const auto c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
    // The second byte settles what the first leaves open: E0 80 and F0 80 would be overlong, ED A0
    // begins the surrogates, and F4 90 lies above U+10FFFF.
    if ((b == 0xE0 && c1 < 0xA0) || (b == 0xED && c1 >= 0xA0) || (b == 0xF0 && c1 < 0x90) ||
        (b == 0xF4 && c1 >= 0x90)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string hex(const ByteString& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half comes first, so 0x2F gives "2f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string csvField(const std::string& s) {
  // Quotes are added only where a comma, quote or line break needs them. Inner quotes are doubled:
  // a"b becomes "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string csvValue(const Value& v) {
  if (const auto* bytes = std::get_if<ByteString>(&v)) {
    std::string text;
    return AsText(*bytes, &text) ? csvField(text) : "0x" + hex(*bytes);
  }
  return std::visit(
      [](const auto& n) -> std::string {
        // Byte strings have returned above, but the visitor must compile for each type in the
        // variant and to_string takes no ByteString. Without this branch the code would not build.
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, ByteString>) {
          return "";
        } else {
          return std::to_string(n);
        }
      },
      v);
}

std::string jsonValue(const Value& v) {
  if (const auto* bytes = std::get_if<ByteString>(&v)) {
    std::string text;
    return AsText(*bytes, &text) ? jsonString(text) : "{\"hex\":\"" + hex(*bytes) + "\"}";
  }
  return csvValue(v);
}

}  // namespace

bool AsText(const ByteString& bytes, std::string* text) {
  // Only zeros at the end are cut; one in the middle stays and fails the control test below, so
  // the value is then written in hex with its padding. A field of nothing but zeros becomes the
  // empty text.
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) --end;
  std::string s(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  // `text` is assigned only once all tests have passed, so it keeps its old value when the result
  // is false.
  if (!validUtf8(s)) return false;
  *text = std::move(s);
  return true;
}

void WriteHeader(std::ostream& out, RowFormat format, const std::vector<FieldInfo>& fields) {
  if (format != RowFormat::kCsv) return;
  for (size_t i = 0; i < fields.size(); ++i) {
    out << (i == 0 ? "" : ",") << csvField(fields[i].FieldName);
  }
  out << '\n';
}

// CSV rows carry no names, so their values have to come in the same order as the fields given to
// WriteHeader. JSON takes each name from the row itself and needs no header.
void WriteRow(std::ostream& out, RowFormat format, const std::vector<FieldValue>& row) {
  if (format == RowFormat::kCsv) {
    for (size_t i = 0; i < row.size(); ++i) out << (i == 0 ? "" : ",") << csvValue(row[i].value);
  } else {
    out << '{';
    for (size_t i = 0; i < row.size(); ++i) {
      out << (i == 0 ? "" : ",") << jsonString(row[i].FieldName) << ':' << jsonValue(row[i].value);
    }
    out << '}';
  }
  out << '\n';
}

}  // namespace harbor::inspect

// The rows of a row-storing index as the check reads them: the data pages
// that hold them (the primary and the time index keep rows alike) and each
// stored row against its table's schema.
#include <algorithm>

#include "core/index/check/index_check.h"
#include "core/index/datapage/data_page.h"
#include "core/row/field_type.h"

namespace harbor::core {
namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

}  // namespace

// Returns nullopt only when the page cannot be read, is not a data page or has a UseSize out of
// bounds. Later findings are reported and the rows gathered so far still come back, so a result
// does not mean the page had no problems.
std::optional<PageRows> CheckDataPage(IndexCheck& c, uint32_t dp) {
  Bytes image = NewPageBuffer();
  const std::string what = c.owner + " data";
  if (!c.check.Read(dp, image, what)) return std::nullopt;
  const PageHdr h = PageHdr::Read(image);
  const std::string where = what + " " + P(dp);
  if (h.Type != DataIndex || h.PageID != dp) {
    c.check.Problem(where + " has type " + std::to_string(h.Type) + " and number " +
                    std::to_string(h.PageID) + ": it is not a data page");
    return std::nullopt;
  }
  const uint32_t dataEnd = h.UseSize;
  // UseSize is an offset from the start of the page, so a page without rows has exactly kSlots.
  // Both bounds must hold before the slot walk and the tail scan below use it as their limit.
  if (dataEnd < dphdr::kSlots || dataEnd > kPageSize) {
    c.check.Problem(where + ": UseSize " + std::to_string(dataEnd) + " lies outside the page");
    return std::nullopt;
  }
  const uint32_t count = LoadLE32(image, dphdr::kRowCount);
  const uint64_t minKey = LoadBE64(image, dphdr::kMinKey), maxKey = LoadBE64(image, dphdr::kMaxKey);
  PageRows rows;
  uint32_t off = dphdr::kSlots;
  bool whole = true;  // every slot the count promises lies below UseSize
  for (uint32_t i = 0; i < count; ++i) {
    DataSlot s;
    if (!NextDataSlot(image, dataEnd, off, &s)) {
      c.check.Problem(where + ": slot " + std::to_string(i) + " of " + std::to_string(count) +
                      " runs past UseSize " + std::to_string(dataEnd));
      whole = false;
      break;
    }
    // Moved on before the row is looked at, so that each continue below goes to the next slot.
    off = s.next();
    const std::string row = where + " slot " + std::to_string(i);
    // Without 8 bytes of row, the id load would take in bytes that follow this row.
    if (s.rowLen < 8) {
      c.check.Problem(row + " is too short for a row id");
      continue;
    }
    const uint64_t id = LoadBE64(image, s.rowStart);
    // Ids of deleted rows and ids outside the page's range go in too; live takes only rows not
    // marked deleted.
    rows.all.insert(id);
    if (id < minKey || id > maxKey) {
      c.check.Problem(row + ": row id " + std::to_string(id) + " outside the page's range " +
                      std::to_string(minKey) + ".." + std::to_string(maxKey));
    }
    if (s.deleted) continue;
    rows.live.push_back(id);
    CheckStoredRow(c, ByteView(image).subspan(s.rowStart, s.rowLen),
                   row + " (row " + std::to_string(id) + ")");
  }
  // After a slot that ran past UseSize, off still stands at that slot, and comparing it would
  // report the same damage twice.
  if (whole && off != dataEnd) {
    c.check.Problem(where + ": slots end at " + std::to_string(off) + ", UseSize says " +
                    std::to_string(dataEnd));
  }
  if (!std::all_of(image.begin() + dataEnd, image.end(), [](uint8_t b) { return b == 0; })) {
    c.check.Problem(where + " holds bytes past UseSize");
  }
  return rows;
}

bool CheckStoredRow(IndexCheck& c, ByteView storedRow, const std::string& where) {
  if (c.schema.versions.empty()) return true;  // the schema itself was reported
  // 8 bytes of row id and the schema version byte, which is read as image[0] below.
  if (storedRow.size() < 9) {
    c.check.Problem(where + " is " + std::to_string(storedRow.size()) +
                    " bytes, too short for a row id and a row");
    return false;
  }
  const ByteView image = storedRow.subspan(8);
  const SchemaVersion* v = c.schema.version(image[0]);
  if (v == nullptr) {
    c.check.Problem(where + " has schema version " + std::to_string(image[0]) +
                    ", which the table does not have");
    return false;
  }
  // Starts at 1 for the version byte: fields of 4 and 8 bytes need 13, or 21 with the row id. A
  // longer row passes.
  uint64_t need = 1;
  for (uint8_t p : v->FieldIndices) {
    if (p < c.schema.fields.size()) need += getFieldSize(c.schema.fields[p].FieldType);
  }
  if (image.size() < need) {
    c.check.Problem(where + " holds " + std::to_string(image.size()) + " bytes of row, version " +
                    std::to_string(image[0]) + " needs " + std::to_string(need));
    return false;
  }
  return true;
}

}  // namespace harbor::core

// The integrity check: a walk of every structure of a database file from the
// header down, reading raw pages and trusting none of them. Every page a
// structure uses is claimed by it; a page claimed twice is doubly used, a
// page claimed by nothing and not on the free list is leaked. Walks are
// bounded (claims stop loops, descents stop at the tree depth limit) and the
// findings are capped, so a damaged file gives a report, never a crash or a
// hang.
//
// Index kinds are walked by their own walkers, found by kind code in one
// table (FindIndexWalker, integrity_indexes.cc): a new kind adds its walker
// there. A walker claims the pages of its index, checks their shape and the
// index's entries against the rows, and reports how many live rows a
// row-storing kind holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/index/index_meta_page.h"
#include "core/page/page.h"
#include "core/row/row_codec.h"
#include "core/storage/header_page.h"
#include "harbor/integrity.h"

namespace harbor::core {

class IntegrityCheck {
 public:
  IntegrityCheck(const HandleDb& pages, const HeaderPage& header, IntegrityReport& report);

  const HandleDb& pages() const { return pages_; }
  const HeaderPage& header() const { return header_; }

  // Records that `owner` uses `page`. False when the walk must not go on
  // into the page: it lies outside the pages the header counts, or another
  // owner has it (both reported), or this owner has it already.
  bool Claim(uint32_t page, const std::string& owner);
  // Reads a page; false, reported as `what`, when it cannot be read.
  bool Read(uint32_t page, MutableByteView buf, const std::string& what);
  void Problem(std::string text);

  // Lists the pages nobody claimed; call once every structure is walked.
  void Finish();

  IntegrityReport& report() { return report_; }

 private:
  const HandleDb& pages_;
  const HeaderPage& header_;
  IntegrityReport& report_;
  std::unordered_map<uint32_t, std::string> owners_;
  uint64_t dropped_ = 0;  // findings past the cap
};

// What an index walker is given: its table as the catalog describes it, the
// index's record, and the owner name its pages are claimed under.
struct IndexCheck {
  IntegrityCheck& check;
  std::string table;
  const RowSchema& schema;  // no versions when the schema could not be read
  const IndexMeta& meta;
  std::string owner;
  // Set by kinds that store rows: how many live rows the index holds.
  std::optional<uint64_t> liveRows;
};
using IndexWalker = void (*)(IndexCheck&);

// The walker of an index kind; nullptr for a kind the check cannot walk.
IndexWalker FindIndexWalker(uint8_t indexType);

// Walkers, one per kind (integrity_*.cc).
void CheckPrimaryIndex(IndexCheck& c);

// Checks a stored row (8-byte row id, then a row image) against its
// table's schema: its version must be known and the image long enough for
// every slot of it. Reports under `where`; false when it does not decode.
bool CheckStoredRow(IndexCheck& c, ByteView storedRow, const std::string& where);

// Everything the check needs of an open database.
struct IntegrityInput {
  HandleDb pages;                     // reads see the database as it stands
  HeaderPage header;                  // the header as it stands
  std::vector<uint32_t> pendingFree;  // given back, free from the next commit
  uint64_t fileSize = 0;
  // Pages past the header's that the file may hold: a commit's log lies
  // there until the next open cuts it off.
  uint32_t fileEndPage = 0;
};

IntegrityReport RunIntegrityCheck(const IntegrityInput& in);

}  // namespace harbor::core

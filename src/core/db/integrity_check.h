// The integrity check: a walk of every structure of a database file from the
// header down, reading raw pages and trusting none of them. Every page a
// structure uses is claimed by it; a page claimed twice is doubly used, a
// page claimed by nothing and not on the free list is leaked. Walks are
// bounded (claims stop loops, descents stop at the tree depth limit) and the
// findings are capped, so a damaged file gives a report, never a crash or a
// hang.
//
// Each index is walked by its kind's handler, found in the index registry
// (IndexHandler::CheckIndex; the walks kinds share are in core/index/check/).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/index/check/index_check.h"
#include "core/page/page.h"
#include "core/storage/header_page.h"
#include "harbor/integrity.h"

namespace harbor::core {

// Page number -> the structure using it, as the check names it: "the free
// list", "table T primary index \"id\"" and so on.
using PageOwners = std::unordered_map<uint32_t, std::string>;

class IntegrityCheck final : public PageClaims {
 public:
  IntegrityCheck(const HandleDb& pages, const HeaderPage& header, IntegrityReport& report);

  const HandleDb& pages() const override { return pages_; }
  const HeaderPage& header() const { return header_; }

  // A page outside the pages the header counts is reported and not entered.
  bool Claim(uint32_t page, const std::string& owner) override;
  bool Read(uint32_t page, MutableByteView buf, const std::string& what) override;
  void Problem(std::string text) override;

  // Lists the pages nobody claimed; call once every structure is walked.
  void Finish();

  // Who claimed each page (the first claim of a page used twice).
  const PageOwners& owners() const { return owners_; }

  IntegrityReport& report() { return report_; }

 private:
  const HandleDb& pages_;
  const HeaderPage& header_;
  IntegrityReport& report_;
  PageOwners owners_;
  uint64_t dropped_ = 0;  // findings past the cap
};

// Everything the check needs of an open database.
struct IntegrityInput {
  HandleDb pages;                     // reads see the database as it stands
  HeaderPage header;                  // the header as it stands
  std::vector<uint32_t> pendingFree;  // given back, free from the next commit
  uint64_t fileSize = 0;
  // Pages past the header's that the file may hold: a commit's log lies
  // there until the next open cuts it off.
  uint32_t fileEndPage = 0;
  // Damage found before the walk (by a read-only open that read past it).
  std::vector<std::string> damage;
};

// Runs the check; with `owners`, also says who uses each page.
IntegrityReport RunIntegrityCheck(const IntegrityInput& in, PageOwners* owners = nullptr);

// The pages one structure uses, found by the very walk the check makes of it,
// so a structure given back returns exactly the pages the check would claim
// for it: the table whose record lies at `off` of the catalog page image
// `catalogPage` (its own pages, schema heap pages, index catalog and every
// index), or one index of a table. Sorted. Whatever the walk finds wrong is
// returned as damage (kCorrupt): pages of a structure that does not walk
// cleanly are not known well enough to be given back.
Result<std::vector<uint32_t>> TablePages(const HandleDb& pages, const HeaderPage& header,
                                         ByteView catalogPage, uint32_t catalogPageID,
                                         uint32_t off);
Result<std::vector<uint32_t>> IndexPages(const HandleDb& pages, const HeaderPage& header,
                                         std::string_view table, const RowSchema& schema,
                                         const IndexMeta& meta);

}  // namespace harbor::core

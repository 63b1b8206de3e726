/*
 * Claims each page under the name of the structure that uses it, then works out from those claims
 * which pages are used twice or by nothing. RunIntegrityCheck goes through the header, the free
 * list and the table catalog, and each live table leads on to its data, heap and overflow pages,
 * its schema and its indexes. One IntegrityCheck is shared by all these walks and by the index
 * handlers: it holds the page owners and passes findings to the report. Finish must come last,
 * because a page not yet claimed would count as leaked. TablePages and IndexPages run a single
 * walk on a fresh IntegrityCheck and return the pages it claimed.
 */
#include "core/db/integrity_check.h"

#include <algorithm>
#include <set>

#include "core/index/registry/index_handler.h"
#include "core/page/page_checksum.h"
#include "core/row/field_type.h"
#include "core/storage/file.h"
#include "core/table/schema_area.h"
#include "core/table/table_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// Problems past this number are only counted, and Finish turns that count into one closing line.
constexpr size_t kMaxProblems = 1000;
// Bounds the list of leaked page numbers only; leakedPageCount still covers every leaked page.
constexpr size_t kMaxListed = 1000;

std::string P(uint32_t page) { return "page " + std::to_string(page); }

}  // namespace

// All three arguments are kept as references, so they must outlive this object.
IntegrityCheck::IntegrityCheck(const HandleDb& pages, const HeaderPage& header,
                               IntegrityReport& report)
    : pages_(pages), header_(header), report_(report) {}

void IntegrityCheck::Problem(std::string text) {
  if (report_.problems.size() < kMaxProblems) {
    report_.problems.push_back(std::move(text));
  } else {
    ++dropped_;
  }
}

// Returns true only for the first claim of a page, so walkers read on only after true, and a chain
// that loops stops at the first page it meets again. A repeated claim by the same owner is refused
// without a problem, which lets a table name one page as both its first and last overflow page.
// Only a claim under a different owner name makes the page doubly used, so the wording of owner
// names matters.
bool IntegrityCheck::Claim(uint32_t page, const std::string& owner) {
  if (!header_.IsAllocated(page)) {
    Problem(owner + " names " + P(page) + ", outside the pages the header counts (2.." +
            std::to_string(header_.NextFreePage) + ")");
    return false;
  }
  auto [it, fresh] = owners_.try_emplace(page, owner);
  if (fresh) return true;
  if (it->second != owner) {
    Problem(P(page) + " is used twice: by " + it->second + " and by " + owner);
    report_.doublyUsedPages.push_back(page);
  }
  return false;
}

// Reading claims nothing; callers claim the page themselves. After false the problem is already
// recorded and the buffer must not be used.
bool IntegrityCheck::Read(uint32_t page, MutableByteView buf, const std::string& what) {
  if (Error err = pages_.ReadPage(page, buf); !err.ok()) {
    Problem(what + " " + P(page) + " cannot be read: " + err.message());
    return false;
  }
  return true;
}

void IntegrityCheck::Finish() {
  // The owners map has no order, while the gap walk below needs ascending page numbers.
  std::vector<uint32_t> claimed;
  claimed.reserve(owners_.size());
  for (const auto& [page, owner] : owners_) claimed.push_back(page);
  std::sort(claimed.begin(), claimed.end());
  std::sort(report_.doublyUsedPages.begin(), report_.doublyUsedPages.end());
  // A page claimed by three owners was pushed twice; unique removes only neighbours, so the sort
  // has to come first.
  report_.doublyUsedPages.erase(
      std::unique(report_.doublyUsedPages.begin(), report_.doublyUsedPages.end()),
      report_.doublyUsedPages.end());
  // The gaps between claimed pages are the leaks; walked by range so that a
  // header counting billions of pages costs nothing.
  std::string ranges;
  // Pages are numbered from 2. With pages 2, 3 and 7 claimed and NextFreePage 10, the gaps are [4,
  // 7) and [8, 10): five leaked pages, written as "4-6, 8-9".
  uint64_t next = 2;
  const auto gap = [&](uint64_t from, uint64_t to) {  // [from, to)
    if (from >= to) return;
    report_.leakedPageCount += to - from;
    for (uint64_t p = from; p < to && report_.leakedPages.size() < kMaxListed; ++p) {
      report_.leakedPages.push_back(static_cast<uint32_t>(p));
    }
    // Keeps the message short: once the text reaches 200 characters no further range is added,
    // though the count goes on.
    if (ranges.size() < 200) {
      // Appended piece by piece: g++ -O3 misreads `"-" + std::to_string(n)`
      // as a copy of impossible length.
      if (!ranges.empty()) ranges += ", ";
      ranges += std::to_string(from);
      if (to - from > 1) ranges.append(1, '-').append(std::to_string(to - 1));
    }
  };
  for (uint32_t p : claimed) {
    gap(next, p);
    // Widened before the addition, since the highest 32-bit page number plus one would wrap to 0.
    next = uint64_t{p} + 1;
  }
  // The last gap runs from the last claimed page up to the first page number the header has not
  // handed out.
  gap(next, header_.NextFreePage);
  if (report_.leakedPageCount > 0) {
    Problem(std::to_string(report_.leakedPageCount) +
            " pages are neither used nor free (leaked): " + ranges);
  }
  if (dropped_ > 0) {
    // Pushed directly, because Problem would drop this line too once the list is full. It follows
    // the leak message so that a dropped leak message is counted as well.
    report_.problems.push_back("... and " + std::to_string(dropped_) + " more problems");
  }
}

namespace {

void checkHeader(IntegrityCheck& k, const IntegrityInput& in) {
  // Damage found earlier goes in first, so that later findings cannot use up the cap before it.
  for (const std::string& d : in.damage) k.Problem(d);
  const HeaderPage& h = in.header;
  if (Error err = ValidateHeader(h); !err.ok()) k.Problem("header: " + err.message());
  if (h.FirstWALPage != 0 || h.LastWALPage != 0) {
    k.Problem("header names a log at pages " + std::to_string(h.FirstWALPage) + ".." +
              std::to_string(h.LastWALPage) + " that nothing has settled");
  }
  // The file ends where the page after its last one would begin (page 1,
  // at least: the header region alone).
  const uint64_t expected = *PageOffset(std::max({h.NextFreePage, in.fileEndPage, 1u}));
  if (in.fileSize > expected) {
    k.Problem("the file is " + std::to_string(in.fileSize) + " bytes, longer than the " +
              std::to_string(expected) + " its pages take");
  }
}

// Follows the links from FreePageStart, claiming each page before reading it. The loop step takes
// the next link from the first four bytes of the buffer, so a page that cannot be read must end
// the walk, or an old link would be followed.
void checkFreeList(IntegrityCheck& k, const IntegrityInput& in) {
  uint64_t length = 0;
  Bytes page = NewPageBuffer();
  for (uint32_t p = in.header.FreePageStart; p != 0; p = LoadBE32(page, 0)) {
    if (!k.Claim(p, "the free list")) break;  // a loop, or a page in use
    if (!k.Read(p, page, "free")) break;
    ++length;
    if (!IsFreePageImage(p, page, in.header.HasPageChecksums())) {
      k.Problem("free " + P(p) + " holds data past its link: it is not a free-page image");
    }
  }
  // Only pages on the list are compared with the header; those given back since the last commit
  // are not in its count yet.
  if (length != in.header.FreePageCount) {
    k.Problem("header counts " + std::to_string(in.header.FreePageCount) +
              " free pages, the free list holds " + std::to_string(length));
  }
  // Claimed under a name of their own, so that a page both pending and already on the free list is
  // reported as used twice.
  for (uint32_t p : in.pendingFree) k.Claim(p, "the pages given back since the last commit");
  k.report().freePages = length + in.pendingFree.size();
}

// A page a table record names, of the kind it must be.
void checkTablePage(IntegrityCheck& k, uint32_t page, const std::string& owner, uint8_t type) {
  // Page 0 means the table has no such page. A page claimed before is not read again.
  if (page == 0 || !k.Claim(page, owner)) return;
  Bytes image = NewPageBuffer();
  if (!k.Read(page, image, owner)) return;
  const PageHdr hdr = PageHdr::Read(image);
  if (hdr.Type != type || hdr.PageID != page) {
    k.Problem(owner + " " + P(page) + " has type " + std::to_string(hdr.Type) + " and number " +
              std::to_string(hdr.PageID) + ", not type " + std::to_string(type));
  }
}

// What the schema versions must be: the record counts the field list, new
// rows are written in a version the table has, and that version holds no
// dropped field (older versions may: their rows still carry its slot).
void checkSchemaVersions(IntegrityCheck& k, const std::string& owner, const TableInfo& info,
                         const Schema& s) {
  if (info.FieldCount != s.fields.size()) {
    k.Problem(owner + " record counts " + std::to_string(info.FieldCount) +
              " fields, its schema lists " + std::to_string(s.fields.size()));
  }
  // An unknown active version ends the checks here, as there are no field indices to look at.
  RowSchema rows{s.fields, s.activeVersion, s.versions};
  const SchemaVersion* active = rows.version(s.activeVersion);
  if (active == nullptr) {
    k.Problem(owner + " writes rows in schema version " + std::to_string(s.activeVersion) +
              ", which it does not have");
    return;
  }
  for (uint8_t p : active->FieldIndices) {
    // The high bit of FieldType marks a dropped field. The range test comes first because the
    // index is read from the file and may lie past the field list.
    if (p < s.fields.size() && IsHighBitSet(s.fields[p].FieldType)) {
      k.Problem(owner + " schema version " + std::to_string(s.activeVersion) + " holds field " +
                s.fields[p].FieldName + ", which was dropped");
    }
  }
  for (size_t i = 0; i < s.versions.size(); ++i) {
    // Each version is compared with those before it, so a pair is reported once.
    for (size_t j = 0; j < i; ++j) {
      if (s.versions[j].Version == s.versions[i].Version) {
        k.Problem(owner + " has schema version " + std::to_string(s.versions[i].Version) +
                  " twice");
      }
    }
  }
}

// One live table: its own pages, its schema, its index catalog and, through
// the walkers, its indexes. Returns the live rows its row-storing indexes
// hold, when one could count them.
void checkTable(IntegrityCheck& k, ByteView catalogPage, uint32_t catalogPageID, uint32_t off,
                const TableInfo& info) {
  const std::string name(info.name());
  const std::string owner = "table " + name;
  checkTablePage(k, info.FirstData, owner + " data page", DataIndex);
  // A table with a single data page names it twice; checking it once is enough.
  if (info.LastData != info.FirstData)
    checkTablePage(k, info.LastData, owner + " data page", DataIndex);
  // Heap pages chain through NextPage once a schema outgrows its area: every
  // page of the chain is the table's.
  uint32_t lastHeap = 0;
  Bytes heap = NewPageBuffer();
  for (uint32_t p = info.FirstHeap; p != 0; p = PageHdr::Read(heap).NextPage) {
    if (!k.Claim(p, owner + " heap page") || !k.Read(p, heap, owner + " heap page")) break;
    // Stays 0 when there is no chain or its first page cannot be claimed and read, and then the
    // comparison with LastHeap is skipped.
    lastHeap = p;
    const PageHdr hdr = PageHdr::Read(heap);
    if (hdr.Type != HeapIndex || hdr.PageID != p) {
      k.Problem(owner + " heap page " + P(p) + " has type " + std::to_string(hdr.Type) +
                " and number " + std::to_string(hdr.PageID) + ", not type " +
                std::to_string(HeapIndex));
      break;
    }
  }
  if (lastHeap != 0 && info.LastHeap != lastHeap) {
    k.Problem(owner + " names heap " + P(info.LastHeap) + " as its last, the chain ends at " +
              P(lastHeap));
  }
  // These pages are claimed but not read, so their contents are not checked here.
  for (uint32_t p : {info.FirstOverflow, info.LastOverflow}) {
    if (p != 0) k.Claim(p, owner + " overflow page");
  }

  // The schema, claiming the heap pages its continuation reads.
  std::vector<uint32_t> heapRead;
  // A copy of the handle whose ReadPage notes each page number before passing the read on. It lets
  // readSchema show which pages it used without knowing about claims.
  HandleDb recording = k.pages();
  recording.ReadPage = [&](uint32_t n, MutableByteView b) {
    heapRead.push_back(n);
    return k.pages().ReadPage(n, b);
  };
  Result<Schema> schema =
      readSchema(recording, catalogPage, off + TableInfo::kSize, info.FieldAllocateSize);
  // Done before the result is looked at, so that pages read for a damaged schema are still
  // claimed. Those the chain walk above already claimed have the same owner name and raise no
  // problem.
  for (uint32_t p : heapRead) k.Claim(p, owner + " heap page");
  // Stays empty when the schema cannot be read; checks that would then blame the table for missing
  // fields are guarded by schema.ok().
  Schema fields;
  if (schema.ok()) {
    fields = std::move(schema).value();
  } else {
    k.Problem(owner + " (catalog " + P(catalogPageID) + "): " + schema.error().message());
  }
  const RowSchema rows{fields.fields, fields.activeVersion, fields.versions};
  if (schema.ok()) checkSchemaVersions(k, owner, info, fields);

  // The index catalog chain, then each index.
  std::vector<IndexMeta> metas;
  // The catalog page last read, compared below with the one the table names as its last; a
  // LastIndexID of 0 is not compared.
  uint32_t last = 0;
  Bytes page = NewPageBuffer();
  for (uint32_t p = info.FirstIndexID; p != 0; p = PageHdr::Read(page).NextPage) {
    if (!k.Claim(p, owner + " index catalog")) break;
    if (!k.Read(p, page, owner + " index catalog")) break;
    last = p;
    if (Error err = LoadIndexRecords(page, p, &metas); !err.ok()) {
      k.Problem(owner + ": " + err.message());
      break;
    }
  }
  if (last != 0 && info.LastIndexID != 0 && last != info.LastIndexID) {
    k.Problem(owner + " names index catalog " + P(info.LastIndexID) +
              " as its last, the chain ends at " + P(last));
  }

  std::optional<uint64_t> live;
  bool uncounted = false;  // a row-storing index no walker could count
  // The row-storing indexes go first: the others' entries must name their
  // rows. Entries are matched against the first of them, the one lookups
  // resolve through.
  std::optional<TableRows> tableRows;
  // Turns false when a row-storing index of unknown kind comes before any rows were gathered. The
  // other indexes then get a null tableRows rather than an empty set, which would make each of
  // their entries look like it names a missing row.
  bool rowsKnown = true;
  for (const bool rowStores : {true, false}) {
    for (const IndexMeta& meta : metas) {
      if (isPrimaryLike(meta.IndexType) != rowStores) continue;
      const std::string index = owner + " index " + std::string(meta.Name());
      for (uint8_t f : meta.Fields()) {
        if (f < fields.fields.size() && IsHighBitSet(fields.fields[f].FieldType)) {
          k.Problem(index + " uses field " + fields.fields[f].FieldName + ", which was dropped");
        }
      }
      // Needs a readable schema: with an empty field list, every keyed index would be reported.
      if (!meta.Fields().empty() && meta.Fields()[0] >= fields.fields.size() && schema.ok()) {
        k.Problem(index + " is keyed by field " + std::to_string(meta.Fields()[0]) +
                  ", which the table does not have");
      }
      const IndexHandler* kind = Compose().GetHandler(meta.IndexType);
      if (kind == nullptr) {
        // An index without an entry page has no pages to lose, so its unknown kind is not a
        // problem.
        if (meta.EntryPage != 0) {
          k.Problem(index + " is of kind " + std::to_string(meta.IndexType) +
                    ", which this check cannot walk: its pages count as leaked");
        }
        uncounted |= rowStores;
        if (rowStores && !tableRows) rowsKnown = false;
        continue;
      }
      // With no row-storing index the table holds no rows for certain, so the empty set is right
      // and an entry of another index that names a row is wrong.
      if (!rowStores && !tableRows && rowsKnown) tableRows.emplace();  // no row store at all
      IndexCheck c{k, name, rows, meta, index, tableRows ? &*tableRows : nullptr, std::nullopt, {}};
      kind->CheckIndex(c);
      // Only the first row store supplies the rows; a later one does not replace it.
      if (rowStores && rowsKnown && !tableRows) tableRows = std::move(c.stored);
      // The handler leaves this unset when it has no row count to give.
      if (!c.liveRows) continue;
      if (*c.liveRows != info.TotalRows) {
        k.Problem(owner + " counts " + std::to_string(info.TotalRows) + " rows, " + index +
                  " holds " + std::to_string(*c.liveRows) + " live rows");
      }
      live = *c.liveRows;
    }
  }
  // Silent when a row-storing index exists but could not be counted, since its rows may well be
  // there.
  if (!live && !uncounted && info.TotalRows != 0) {
    k.Problem(owner + " counts " + std::to_string(info.TotalRows) +
              " rows but has no index that stores rows");
  }
  // Added once per table, so a table with two row-storing indexes does not count its rows twice.
  k.report().rows += live.value_or(0);
}

void checkTables(IntegrityCheck& k, const IntegrityInput& in) {
  uint64_t tables = 0;
  Bytes page = NewPageBuffer();
  for (uint32_t p = in.header.TablePage; p != 0; p = PageHdr::Read(page).NextPage) {
    if (!k.Claim(p, "the table catalog")) break;
    if (!k.Read(p, page, "table catalog")) break;
    Error err = ForEachTableRecord(page, p, [&](uint32_t off, const TableInfo& info) {
      // A deleted record is neither counted nor walked, so a page that only it names shows up as
      // leaked. Returning an empty Error moves on to the next record.
      if (info.IsDeleted()) return Error();
      ++tables;
      // The walk of the table reads into buffers of its own, because this catalog image is still
      // needed for the records after it and for NextPage.
      checkTable(k, page, p, off, info);
      return Error();
    });
    if (!err.ok()) {
      // NextPage is followed only when the page really is a table catalog page; in a page of
      // another type that field could lead anywhere.
      k.Problem(err.message());
      // A damaged record loses the rest of its page, not the pages after it.
      if (PageHdr::Read(page).Type != TableIndex) break;
    }
  }
  if (in.header.TablePage == 0) k.Problem("header names no table catalog page");
  if (tables != in.header.TableCount) {
    k.Problem("header counts " + std::to_string(in.header.TableCount) +
              " tables, the catalog holds " + std::to_string(tables));
  }
  k.report().tables = tables;
}

Result<std::vector<uint32_t>> claimedPages(const IntegrityCheck& k, const IntegrityReport& report,
                                           const std::string& what) {
  // A single problem of whatever kind withholds the whole list: a page freed by mistake could be
  // handed out again while still in use.
  if (!report.problems.empty()) {
    return CorruptError(what + " does not walk cleanly, so its pages are not given back: " +
                        report.problems.front());
  }
  std::vector<uint32_t> out;
  out.reserve(k.owners().size());
  for (const auto& [page, owner] : k.owners()) out.push_back(page);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Finish is left out on purpose: with only one table walked, the pages of all other structures
// would count as leaked, and that problem would refuse the result. For the same reason, pages
// shared with another structure go unnoticed here.
Result<std::vector<uint32_t>> TablePages(const HandleDb& pages, const HeaderPage& header,
                                         ByteView catalogPage, uint32_t catalogPageID,
                                         uint32_t off) {
  IntegrityReport report;
  IntegrityCheck k(pages, header, report);
  const TableInfo info = TableInfo::Decode(catalogPage.subspan(off, TableInfo::kSize));
  checkTable(k, catalogPage, catalogPageID, off, info);
  return claimedPages(k, report, "table " + std::string(info.name()));
}

// An index with no entry page gives an empty list. The walk gets no table rows, so its entries are
// not matched against them.
Result<std::vector<uint32_t>> IndexPages(const HandleDb& pages, const HeaderPage& header,
                                         std::string_view table, const RowSchema& schema,
                                         const IndexMeta& meta) {
  IntegrityReport report;
  IntegrityCheck k(pages, header, report);
  const std::string owner = "table " + std::string(table) + " index " + std::string(meta.Name());
  if (meta.EntryPage != 0) {
    const IndexHandler* kind = Compose().GetHandler(meta.IndexType);
    if (kind == nullptr) {
      return CorruptError(owner + " is of kind " + std::to_string(meta.IndexType) +
                          ", whose pages this build cannot find");
    }
    IndexCheck c{k, std::string(table), schema, meta, owner, nullptr, std::nullopt, {}};
    kind->CheckIndex(c);
  }
  return claimedPages(k, report, owner);
}

IntegrityReport RunIntegrityCheck(const IntegrityInput& in, PageOwners* owners) {
  IntegrityReport report;
  // Page numbers start at 2, so NextFreePage 10 means 8 pages. The test keeps a damaged value of 0
  // or 1 from wrapping around to a huge count.
  report.pages = in.header.NextFreePage >= 2 ? in.header.NextFreePage - 2 : 0;
  IntegrityCheck k(in.pages, in.header, report);
  checkHeader(k, in);
  // Goes before the tables, so a page both free and in use is recorded as the free list's, and the
  // table's claim is the one reported as the second use.
  checkFreeList(k, in);
  checkTables(k, in);
  k.Finish();
  if (owners != nullptr) *owners = k.owners();
  return report;
}

}  // namespace harbor::core

namespace harbor {

// Gives "ok" without a line end when nothing was found, otherwise one line per problem, each ended
// by a newline.
std::string IntegrityReport::ToString() const {
  if (problems.empty()) return "ok";
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

}  // namespace harbor

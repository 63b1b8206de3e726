/*
 * Turns the integrity check's map of page owners into a table of space use, one line per
 * structure. PrintStats first lays out the lines from the table descriptions and maps each
 * expected owner name to a line and a page kind, then walks the owned pages, reads those that are
 * not free and adds PageUseOf's byte counts to the matching line. Tree depth comes separately,
 * from a descent through the index nodes. Owner names are matched as exact text, so the strings
 * built here must stay equal to those the check produces.
 */
#include "stats.h"

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "core/db/integrity_check.h"
#include "core/index/btree/bt_node.h"
#include "core/index/catalog/index_meta_page.h"
#include "core/index/datapage/data_page.h"
#include "core/page/page.h"
#include "core/table/table.h"

namespace harbor::inspect {

const char* const kStatsHelp =
    "Prints how full each structure of the file is, one line each: the table\n"
    "catalog, each table's own pages (its index catalog and schema pages), and\n"
    "each of its indexes. The pages are those the integrity check finds each\n"
    "structure using. Columns:\n"
    "  depth     levels of the index's tree, 1 when its root is a leaf (the data\n"
    "            pages below a primary tree not counted); 0 for an index with no\n"
    "            pages yet; - for what is no tree\n"
    "  pages     every page the structure uses, then the same pages by kind:\n"
    "  inner     tree nodes above the leaves\n"
    "  leaf      tree leaves\n"
    "  data      data pages, which hold the rows\n"
    "  entry     entry pages of a chain or time index\n"
    "  other     catalog and schema pages\n"
    "  fill      live bytes over the bytes of those pages; a deleted row counts\n"
    "            as free space, though a data page never reuses it\n"
    "  del-rows  deleted rows still on data pages\n"
    "  del-bytes the bytes those rows hold, slot headers included\n"
    "  structure what the line is about, with the index's kind\n"
    "A last line gives the file's pages, its free pages, those neither used nor\n"
    "free, and the fill of the pages in use. Low fill, many deleted bytes or many\n"
    "free pages say that compacting the file would give space back. Exit status\n"
    "1 when the file is not sound: the figures then cover only what could be\n"
    "read.\n";

// Two codes share the name "secondary B-tree", so the text cannot be turned back into a code. A
// code outside the list still gets a printable name.
const char* IndexKindName(uint8_t kind) {
  switch (kind) {
    case core::IndexTypeTime:
      return "time index";
    case core::IndexTypePrimary:
      return "primary";
    case core::IndexTypeStr:
    case core::IndexTypeBTree:
      return "secondary B-tree";
    case core::IndexTypeCompose:
      return "compose chain";
    default:
      return "unknown kind";
  }
}

PageUse PageUseOf(core::ByteView image) {
  PageUse use;
  if (image.size() < core::PageHdrSize) return use;
  // UseSize comes from the page itself and may be larger than the buffer, so it is capped: 5000 in
  // a 4096-byte image counts as 4096.
  const uint32_t used =
      std::min<uint32_t>(core::PageHdr::Read(image).UseSize, static_cast<uint32_t>(image.size()));
  use.live = used;
  // Only data pages have row slots; for other kinds, or an image too short to hold slots, all used
  // bytes count as live.
  if (image[core::hdr::kType] != core::DataIndex || image.size() < core::dphdr::kSlots) return use;
  // The slot walk stops at the first slot that does not lie wholly below
  // UseSize, so its sum never exceeds `used`.
  for (const core::DataSlot& s : core::DataSlots(image)) {
    if (!s.deleted) continue;
    use.deleted += core::DataSlotHeaderSize + s.rowLen;
    ++use.deletedRows;
  }
  // With 1000 bytes used and 300 in deleted slots, 700 are live. The min keeps the unsigned
  // subtraction from wrapping.
  use.live = used - std::min(use.deleted, used);
  return use;
}

namespace {

// The figures of one structure.
struct Figures {
  std::string name;
  int depth = -1;  // -1: no tree, or none could be followed
  uint64_t pages = 0, inner = 0, leaves = 0, data = 0, entry = 0, other = 0;
  uint64_t unreadable = 0;  // counted in pages, but not in any kind nor in fill
  uint64_t live = 0, deleted = 0, deletedRows = 0;
};

// What an owner's pages are, told by the last words of the owner name the
// check gives them.
enum class Part { kNode, kData, kEntry, kOther };

// The levels of the tree under `root`, down its first children; -1 when a
// node on the way cannot be read as one, or the descent goes deeper than any
// tree can.
int treeDepth(const core::HandleDb& pages, uint32_t root) {
  if (root == 0) return 0;
  uint32_t pid = root;
  // The bound also ends the descent when damaged child links form a cycle.
  for (size_t depth = 1; depth <= core::btMaxDepth; ++depth) {
    Result<core::btNode> node = core::btLoad(pages, pid, 0);
    if (!node.ok()) return -1;
    if (node->isLeaf()) return static_cast<int>(depth);
    // An inner node without entries has no first child to follow, so this must come before pid(0).
    if (node->count() == 0) return -1;
    pid = node->pid(0);
  }
  return -1;
}

// A zero whole gives "-" rather than a division by zero; 1 of 3 gives "33.3%".
std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << 100.0 * static_cast<double>(part) / whole << '%';
  return s.str();
}

// The column widths repeat those of the heading in PrintStats, so both must change together.
// Unreadable pages are taken out of the fill's divisor, since they added no live bytes: with 10
// pages, 2 of them unreadable, fill is measured over 8.
void printLine(std::ostream& out, const Figures& f) {
  const auto n = [&](uint64_t v) { return std::to_string(v); };
  out << std::right << std::setw(5) << (f.depth < 0 ? "-" : std::to_string(f.depth)) << std::setw(7)
      << n(f.pages) << std::setw(7) << n(f.inner) << std::setw(7) << n(f.leaves) << std::setw(7)
      << n(f.data) << std::setw(7) << n(f.entry) << std::setw(7) << n(f.other) << std::setw(8)
      << percent(f.live, (f.pages - f.unreadable) * core::kPageSize) << std::setw(9)
      << n(f.deletedRows) << std::setw(11) << n(f.deleted) << "  " << f.name;
  if (f.unreadable > 0) out << " (" << f.unreadable << " unreadable)";
  out << '\n';
}

}  // namespace

int PrintStats(const std::string& path, harbor::DB& db, core::DB& engine, std::ostream& out,
               std::ostream& err) {
  Result<std::vector<TableDescription>> tables = db.Tables();
  if (!tables.ok()) {
    err << "harbor_inspect stats: " << tables.error().message() << '\n';
    return kExitFailed;
  }
  core::PageOwners owners;
  // The result is not acted on until the end, so a damaged file still gets its figures printed.
  const IntegrityReport report = engine.CheckIntegrity(&owners);
  const core::HandleDb& pages = engine.handle();

  // Every owner name the check gives a structure's pages, mapped to the
  // structure's line and what the pages are.
  std::vector<Figures> lines(1);
  lines[0].name = "table catalog";
  std::map<std::string, std::pair<size_t, Part>> byOwner{{"the table catalog", {0, Part::kOther}}};
  for (const TableDescription& t : *tables) {
    const std::string table = "table " + t.name;
    const size_t own = lines.size();
    lines.push_back({.name = table});
    for (const char* what : {" data page", " heap page", " overflow page", " index catalog"}) {
      byOwner[table + what] = {own,
                               std::string_view(what) == " data page" ? Part::kData : Part::kOther};
    }
    const core::Table* engineTable = engine.FindTable(t.name);
    for (const IndexDescription& ix : t.indexes) {
      const std::string index = table + " index " + ix.name;
      Figures f{.name = index + " (" + IndexKindName(ix.kind) + ")"};
      // Time and compose indexes keep depth -1 and print "-", as does a tree index whose engine
      // table or metadata is not found.
      if (engineTable != nullptr && engineTable->indexMeta != nullptr &&
          (ix.kind == core::IndexTypePrimary || ix.kind == core::IndexTypeStr ||
           ix.kind == core::IndexTypeBTree)) {
        for (const core::IndexMeta& meta : engineTable->indexMeta->metas()) {
          if (meta.Name() == ix.name) f.depth = treeDepth(pages, meta.EntryPage);
        }
      }
      // Here lines.size() is the position the push_back below will give this index, so the three
      // entries must be made before it.
      byOwner[index + " tree node"] = {lines.size(), Part::kNode};
      byOwner[index + " data page"] = {lines.size(), Part::kData};
      byOwner[index + " entry page"] = {lines.size(), Part::kEntry};
      lines.push_back(std::move(f));
    }
  }

  uint64_t free = 0;
  std::map<std::string, size_t> unknownOwners;  // owners the names above miss
  std::vector<uint32_t> sorted;
  sorted.reserve(owners.size());
  for (const auto& [page, owner] : owners) sorted.push_back(page);
  // Ascending page order makes the order of lines added for unlisted owners repeatable, whatever
  // order the owner map iterates in.
  std::sort(sorted.begin(), sorted.end());
  core::Bytes image = core::NewPageBuffer();
  for (uint32_t page : sorted) {
    const std::string& owner = owners.at(page);
    // Free pages are counted by owner name alone and never read, so they enter no structure's
    // pages or fill.
    if (owner == "the free list" || owner == "the pages given back since the last commit") {
      ++free;
      continue;
    }
    size_t line;
    Part part = Part::kOther;
    if (const auto known = byOwner.find(owner); known != byOwner.end()) {
      std::tie(line, part) = known->second;
    } else if (const auto seen = unknownOwners.find(owner); seen != unknownOwners.end()) {
      line = seen->second;
    } else {
      // The first page of an unlisted owner opens a new line, and later pages find it through
      // unknownOwners. Their kind stays kOther.
      line = unknownOwners[owner] = lines.size();
      lines.push_back({.name = owner});
    }
    // Taken only after any push_back above, which could have left the reference dangling.
    Figures& f = lines[line];
    ++f.pages;
    if (!pages.ReadPage(page, image).ok()) {
      ++f.unreadable;
      continue;
    }
    switch (part) {
      case Part::kNode:
        // Any flag value other than 1 counts as an inner node.
        ++(image[core::hdr::kIsLeaf] == 1 ? f.leaves : f.inner);
        break;
      case Part::kData:
        ++f.data;
        break;
      case Part::kEntry:
        ++f.entry;
        break;
      case Part::kOther:
        ++f.other;
        break;
    }
    const PageUse use = PageUseOf(image);
    f.live += use.live;
    f.deleted += use.deleted;
    f.deletedRows += use.deletedRows;
  }

  out << std::right << std::setw(5) << "depth" << std::setw(7) << "pages" << std::setw(7) << "inner"
      << std::setw(7) << "leaf" << std::setw(7) << "data" << std::setw(7) << "entry" << std::setw(7)
      << "other" << std::setw(8) << "fill" << std::setw(9) << "del-rows" << std::setw(11)
      << "del-bytes"
      << "  structure\n";
  uint64_t used = 0, readable = 0, live = 0;
  for (const Figures& f : lines) {
    printLine(out, f);
    used += f.pages;
    readable += f.pages - f.unreadable;
    live += f.live;
  }
  // Page numbers below 2 are left out of the count: a NextFreePage of 12 means 10 pages. The test
  // keeps a value of 0 or 1 from wrapping to a huge number.
  const uint64_t handedOut =
      engine.header().NextFreePage >= 2 ? engine.header().NextFreePage - 2 : 0;
  // The two percentages have different bases: fill is live bytes over the readable pages in use,
  // while the free share is over all pages handed out.
  out << "file: " << handedOut << " pages, " << used << " in use (fill "
      << percent(live, readable * core::kPageSize) << "), " << free << " free ("
      << percent(free, handedOut) << ")";
  if (report.leakedPageCount > 0) out << ", " << report.leakedPageCount << " neither used nor free";
  out << '\n';
  // The warning goes to err, so out holds nothing but the figures even when the exit status is a
  // failure.
  if (!report.ok()) {
    err << "harbor_inspect stats: " << path << " is not sound (" << report.problems.size()
        << " problems): the figures cover only what could be read; 'harbor_inspect check " << path
        << "' lists the problems\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace harbor::inspect

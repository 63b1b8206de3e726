// The integrity walkers of the indexes that map keys to row ids: the
// secondary B-tree (kinds 3 and 5) and the compose chain (kind 4). Both end
// in the same check against the table's rows: every entry names a row of the
// table (a deleted one is allowed), and every live row has the entry of its
// key and row id.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/index/btree/chain_util.h"
#include "core/index/check/index_check.h"
#include "core/index/compose/compose_entry_page.h"
#include "core/index/datapage/data_page.h"
#include "core/index/secondary/secondary.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

std::string P(uint32_t page) { return "page " + std::to_string(page); }

using Entry = std::pair<Bytes, uint64_t>;  // key, row id
// By key (btCmp's order), then row id. Bytes' own operator< inlines to a
// memcmp that g++ -O3 misjudges as overreading.
struct EntryLess {
  bool operator()(const Entry& a, const Entry& b) const {
    const int c = btCmp(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  }
};
using Entries = std::set<Entry, EntryLess>;
struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return btCmp(a, b) < 0; }
};

// The width of the index's key field in rows of the active version; none
// when the schema is unknown or has no such field.
std::optional<uint32_t> keyWidth(const IndexCheck& c) {
  if (c.schema.versions.empty() || c.meta.Fields().empty()) return std::nullopt;
  const std::optional<FieldSlot> slot =
      findFieldSlot(c.schema, c.schema.activeVersion, c.meta.Fields()[0]);
  if (!slot) return std::nullopt;
  return slot->size;
}

// Every entry names a row of the table (a deleted one is allowed).
void checkEntryNamesRow(IndexCheck& c, uint64_t id) {
  if (c.tableRows != nullptr && c.tableRows->ids.count(id) == 0) {
    c.check.Problem(c.owner + ": an entry names row " + std::to_string(id) +
                    ", which the table does not hold");
  }
}

// Every live row of the table whose version has the key field has the entry
// of its key and row id: `has` says whether the index holds that entry, or
// why it cannot tell (reported once, and no row after it is asked about).
void checkRowsHaveEntries(IndexCheck& c,
                          const std::function<Result<bool>(ByteView key, uint64_t id)>& has,
                          const std::string& where = "") {
  if (c.tableRows == nullptr) return;  // the row store could not be walked
  if (c.schema.versions.empty() || c.meta.Fields().empty()) return;
  // A unique index: the first row met with each key.
  const bool unique = IsUniqueIndex(c.meta);
  std::map<Bytes, uint64_t, KeyLess> keyHolders;
  Bytes image = NewPageBuffer();
  for (uint32_t dp : c.tableRows->dataPages) {
    // Read and checked by the row store's walker already.
    if (!c.check.pages().ReadPage(dp, image).ok()) continue;
    for (const DataSlot& s : DataSlots(image)) {
      if (s.deleted || s.rowLen <= kRowIDSize) continue;
      const uint64_t id = LoadBE64(image, s.rowStart);
      const ByteView row = ByteView(image).subspan(s.rowStart + kRowIDSize, s.rowLen - kRowIDSize);
      const std::optional<FieldSlot> slot = findFieldSlot(c.schema, row[0], c.meta.Fields()[0]);
      if (!slot || uint64_t{slot->offset} + slot->size > row.size()) continue;  // no key: no entry
      const ByteView key = row.subspan(slot->offset, slot->size);
      if (unique) {
        const auto [holder, first] = keyHolders.emplace(Bytes(key.begin(), key.end()), id);
        if (!first) {
          c.check.Problem(c.owner + ": rows " + std::to_string(holder->second) + " and " +
                          std::to_string(id) + " share a key, and the index is unique");
        }
      }
      const Result<bool> found = has(key, id);
      if (!found.ok()) {
        c.check.Problem(c.owner + ": the entry of row " + std::to_string(id) +
                        " cannot be looked up: " + found.error().message());
        return;
      }
      if (!*found) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " on " + P(dp) +
                        " has no entry for its key" + where);
      }
    }
  }
}

// Matches the index's entries, all in hand, against the rows of its table.
void checkEntriesAgainstRows(IndexCheck& c, const Entries& entries) {
  if (c.tableRows == nullptr) return;
  for (const auto& [key, id] : entries) checkEntryNamesRow(c, id);
  checkRowsHaveEntries(c, [&](ByteView key, uint64_t id) -> Result<bool> {
    return entries.count(Entry(Bytes(key.begin(), key.end()), id)) != 0;
  });
}

// The order of a marked secondary tree as the check reads it: leaf entries
// whole (key, then row id big-endian), parents' key areas (key, then row-id
// code), and a leaf entry against a parent's key by its point (sbtPoint). An
// entry is at or past an exact key equal to its point; against an odd key
// (a split inside one key and code) the entries of that key and code count
// as equal: they may lie on both sides of it.
int sbtEntryOrder(ByteView a, ByteView b) {
  if (a.size() == b.size()) return sbtCmp(a, b);
  if (a.size() < b.size()) return -sbtEntryOrder(b, a);
  const size_t k = b.size() - sbtCodeSize;
  const Bytes point = sbtPoint(a.first(k), LoadBE64(a, k));
  const int o = sbtCmp(point, b);
  if (o == 0) return 1;
  if (std::equal(b.begin(), b.begin() + k, point.begin()) &&
      LoadBE32(b, k) == LoadBE32(point, k) + 1) {
    return 0;
  }
  return o;
}

}  // namespace

void CheckEntryLen(IndexCheck& c, uint32_t entryLen, uint32_t tail) {
  const std::optional<uint32_t> width = keyWidth(c);
  if (width && entryLen != *width + tail) {
    c.check.Problem(c.owner + ": entries of " + std::to_string(entryLen) +
                    " bytes, the key field takes " + std::to_string(*width) + " and " +
                    std::to_string(tail) + " more make " + std::to_string(*width + tail));
  }
}

void CheckSecondaryTree(IndexCheck& c) {
  Entries entries;
  bool ordered = false;
  if (c.meta.EntryPage != 0) {
    // The root gives the entry length and the order; every node must share
    // them.
    const HandleDb& pages = c.check.pages();
    const Result<btNode> root = btLoad(pages, c.meta.EntryPage, 0);
    if (root.ok() && root->entryLen() > sbtPKIDSize && root->entryLen() <= sbtMaxEntryLen) {
      const uint16_t el = root->entryLen();
      const uint8_t marks = sbtMarks(*root);
      ordered = sbtOrdered(*root);
      CheckEntryLen(c, el, sbtPKIDSize);
      const TreeKind kind{
          .load = [&pages, el, marks](uint32_t pid) { return sbtLoad(pages, pid, el, marks); },
          .refused =
              "is not a node of a secondary tree with " + std::to_string(el) + "-byte entries",
          .indexType = IndexTypeBTree,
          .cmp = ordered ? sbtEntryOrder : sbtCmp,
          .repeats = true,
          .leavesStrict = ordered,
          .leafKey =
              ordered ? [](const btNode& leaf, uint32_t i) { return leaf.entry(i); } : sbtLeafKey,
      };
      Bytes last;  // a marked tree's last entry walked
      WalkTree(c, c.meta.EntryPage, kind, [&](const btNode& leaf) {
        for (uint32_t i = 0; i < leaf.count(); ++i) {
          const ByteView k = sbtLeafKey(leaf, i);
          const uint64_t id = sbtPKID(leaf, i);
          // A marked tree's entries ascend (the walk holds them to it), so
          // an entry there twice is one next to itself.
          const bool twice = ordered ? std::equal(last.begin(), last.end(), leaf.entry(i).begin(),
                                                  leaf.entry(i).end())
                                     : !entries.emplace(Bytes(k.begin(), k.end()), id).second;
          if (twice) {
            c.check.Problem(c.owner + ": node " + std::to_string(leaf.pageID()) + " entry " +
                            std::to_string(i) + ": the entry of row " + std::to_string(id) +
                            " for this key is there twice");
          }
          if (ordered) {
            last.assign(leaf.entry(i).begin(), leaf.entry(i).end());
            checkEntryNamesRow(c, id);
          }
        }
      });
    } else if (c.check.Claim(c.meta.EntryPage, c.owner + " tree node")) {
      c.check.Problem(
          c.owner + ": root " + P(c.meta.EntryPage) + " is not a node of a secondary tree" +
          (root.ok() ? "" : " (" + RefusalReason(root.error(), c.meta.EntryPage) + ")"));
    }
  }
  if (!ordered) return checkEntriesAgainstRows(c, entries);
  // Each row's entry is looked up as the tree's own operations find it: one
  // descent to the one leaf that may hold it.
  checkRowsHaveEntries(
      c,
      [&](ByteView key, uint64_t id) {
        return SBTHasEntry(c.meta.EntryPage, key, id, c.check.pages());
      },
      " where the tree leads to it");
}

void WalkEntryChain(IndexCheck& c, uint16_t minEntryLen,
                    const std::function<void(const btNode&)>& visit) {
  const std::string owner = c.owner + " entry page";
  std::unordered_set<uint32_t> walked;
  uint16_t el = 0;  // the first page's entry length, every page's
  for (uint32_t pid = c.meta.EntryPage; pid != 0;) {
    if (!walked.insert(pid).second) {
      c.check.Problem(c.owner + ": the chain comes back to " + P(pid));
      return;
    }
    if (!c.check.Claim(pid, owner)) return;
    const Result<btNode> page = chainLoad(c.check.pages(), pid, el);
    if (!page.ok() || page->entryLen() < minEntryLen) {
      c.check.Problem(c.owner + ": " + P(pid) + " is not an entry page" +
                      (el != 0 ? " with " + std::to_string(el) + "-byte entries" : "") +
                      (page.ok() ? "" : " (" + RefusalReason(page.error(), pid) + ")"));
      return;
    }
    el = page->entryLen();
    visit(*page);
    pid = page->nextPage();
  }
}

void CheckComposeChain(IndexCheck& c) {
  Entries entries;
  bool first = true;
  WalkEntryChain(c, composePKIDSize + 1, [&](const btNode& page) {
    const uint16_t el = page.entryLen();
    if (first) CheckEntryLen(c, el, composePKIDSize);
    first = false;
    const uint32_t keyLen = el - composePKIDSize;
    for (uint32_t i = 0; i < page.count(); ++i) {
      const ByteView e = page.entry(i);
      const std::string at = c.owner + ": " + P(page.pageID()) + " entry " + std::to_string(i);
      if (i > 0 && compareEntryKeys(page.entry(i - 1), e, keyLen) > 0) {
        c.check.Problem(at + ": keys out of order");
      }
      const uint64_t id = LoadBE64(e, keyLen);
      if (!entries.emplace(Bytes(e.begin(), e.begin() + keyLen), id).second) {
        c.check.Problem(at + ": the entry of row " + std::to_string(id) +
                        " for this key is there twice");
      }
    }
  });
  checkEntriesAgainstRows(c, entries);
}

}  // namespace harbor::core

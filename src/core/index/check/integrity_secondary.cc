// The integrity walkers of the indexes that map keys to row ids: the
// secondary B-tree (kinds 3 and 5) and the compose chain (kind 4). Both end
// in the same check against the table's rows: every entry names a row of the
// table (a deleted one is allowed), and every live row has the entry of its
// key and row id.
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

// Matches the index's entries against the rows of its table.
void checkEntriesAgainstRows(IndexCheck& c, const Entries& entries) {
  if (c.tableRows == nullptr) return;  // the row store could not be walked
  for (const auto& [key, id] : entries) {
    if (c.tableRows->ids.count(id) == 0) {
      c.check.Problem(c.owner + ": an entry names row " + std::to_string(id) +
                      ", which the table does not hold");
    }
  }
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
      if (entries.count(Entry(Bytes(key.begin(), key.end()), id)) == 0) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " on " + P(dp) +
                        " has no entry for its key");
      }
    }
  }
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
  if (c.meta.EntryPage != 0) {
    // The root gives the entry length; every node must share it.
    const HandleDb& pages = c.check.pages();
    const Result<btNode> root = btLoad(pages, c.meta.EntryPage, 0);
    if (root.ok() && root->entryLen() > sbtPKIDSize && root->entryLen() <= sbtMaxEntryLen) {
      const uint16_t el = root->entryLen();
      CheckEntryLen(c, el, sbtPKIDSize);
      const TreeKind kind{
          .load = [&pages, el](uint32_t pid) { return sbtLoad(pages, pid, el); },
          .refused =
              "is not a node of a secondary tree with " + std::to_string(el) + "-byte entries",
          .indexType = IndexTypeBTree,
          .cmp = sbtCmp,
          .repeats = true,
          .leafKey = sbtLeafKey,
      };
      WalkTree(c, c.meta.EntryPage, kind, [&](const btNode& leaf) {
        for (uint32_t i = 0; i < leaf.count(); ++i) {
          const ByteView k = sbtLeafKey(leaf, i);
          if (!entries.emplace(Bytes(k.begin(), k.end()), sbtPKID(leaf, i)).second) {
            c.check.Problem(c.owner + ": node " + std::to_string(leaf.pageID()) + " entry " +
                            std::to_string(i) + ": the entry of row " +
                            std::to_string(sbtPKID(leaf, i)) + " for this key is there twice");
          }
        }
      });
    } else if (c.check.Claim(c.meta.EntryPage, c.owner + " tree node")) {
      c.check.Problem(
          c.owner + ": root " + P(c.meta.EntryPage) + " is not a node of a secondary tree" +
          (root.ok() ? "" : " (" + RefusalReason(root.error(), c.meta.EntryPage) + ")"));
    }
  }
  checkEntriesAgainstRows(c, entries);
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

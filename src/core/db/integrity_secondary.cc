// The integrity walkers of the indexes that map keys to row ids: the
// secondary B-tree (kinds 3 and 5) and the compose chain (kind 4). Both end
// in the same check against the table's rows: every entry names a row of the
// table (a deleted one is allowed), and every live row has the entry of its
// key and row id.
#include <set>
#include <unordered_set>
#include <utility>

#include "core/db/integrity_check.h"
#include "core/index/btree/secondary.h"
#include "core/index/chain_util.h"
#include "core/index/composepage/compose_entry_page.h"
#include "core/index/datapage/data_page.h"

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
      if (entries.count(Entry(Bytes(key.begin(), key.end()), id)) == 0) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " on " + P(dp) +
                        " has no entry for its key");
      }
    }
  }
}

// A walk of the secondary B-tree from its root: node shapes, key order along
// the leaves and against the parents' keys, uniform depth, and the entries.
struct SecondaryTreeWalk {
  explicit SecondaryTreeWalk(IndexCheck& check) : c(check), nodes(check.owner + " tree node") {}

  IndexCheck& c;
  std::string nodes;  // owner name of the tree's nodes
  uint16_t el = 0;    // the root's entry length, every node's
  TreeLeaves leaves;
  Entries entries;
  std::optional<Bytes> lastKey;         // the last leaf key walked, in key order
  std::unordered_set<uint32_t> walked;  // a node reached again is a loop

  std::string at(uint32_t pid, uint32_t i) const {
    return c.owner + ": node " + std::to_string(pid) + " entry " + std::to_string(i);
  }

  // Every key below node `pid` lies in [lo, hi]: leaves split without regard
  // for equal keys, so a run of one key may reach both sides of a parent's
  // key. Entry 0 of an internal node also routes keys below its own, so only
  // the later entries are bounded below.
  void node(uint32_t pid, const std::optional<Bytes>& lo, const std::optional<Bytes>& hi,
            size_t depth) {
    if (!EnterTreeNode(c, walked, pid, depth, nodes)) return;
    std::optional<btNode> n = sbtLoad(c.check.pages(), pid, el);
    if (!n) {
      c.check.Problem(c.owner + ": " + P(pid) + " is not a node of a secondary tree with " +
                      std::to_string(el) + "-byte entries");
      return;
    }
    const auto bounded = [&](uint32_t i, ByteView k) {
      if ((n->isLeaf() || i > 0) && lo && sbtCmp(k, *lo) < 0) {
        c.check.Problem(at(pid, i) + ": key below its parent's");
      }
      if (hi && sbtCmp(k, *hi) > 0) {
        c.check.Problem(at(pid, i) + ": key above the next key of its parent");
      }
    };
    if (n->isLeaf()) {
      leaves.Add(c, *n, depth);
      for (uint32_t i = 0; i < n->count(); ++i) {
        const ByteView k = sbtLeafKey(*n, i);
        if (lastKey && sbtCmp(*lastKey, k) > 0) c.check.Problem(at(pid, i) + ": keys out of order");
        bounded(i, k);
        lastKey.emplace(k.begin(), k.end());
        if (!entries.emplace(*lastKey, sbtPKID(*n, i)).second) {
          c.check.Problem(at(pid, i) + ": the entry of row " + std::to_string(sbtPKID(*n, i)) +
                          " for this key is there twice");
        }
      }
      return;
    }
    if (n->count() == 0) {
      c.check.Problem(c.owner + ": internal node " + std::to_string(pid) + " is empty");
      return;
    }
    if (n->prePage() != 0 || n->nextPage() != 0) {
      c.check.Problem(c.owner + ": internal node " + std::to_string(pid) + " has leaf links");
    }
    for (uint32_t i = 0; i < n->count(); ++i) {
      if (i > 0 && sbtCmp(n->key(i - 1), n->key(i)) > 0) {
        c.check.Problem(at(pid, i) + ": keys out of order");
        return;
      }
      bounded(i, n->key(i));
    }
    for (uint32_t i = 0; i < n->count(); ++i) {
      const std::optional<Bytes> clo =
          i == 0 ? lo : std::optional<Bytes>(Bytes(n->key(i).begin(), n->key(i).end()));
      const std::optional<Bytes> chi =
          i + 1 < n->count()
              ? std::optional<Bytes>(Bytes(n->key(i + 1).begin(), n->key(i + 1).end()))
              : hi;
      node(n->pid(i), clo, chi, depth + 1);
    }
  }
};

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
  SecondaryTreeWalk tree(c);
  if (c.meta.EntryPage != 0) {
    // The root gives the entry length; every node must share it.
    const std::optional<btNode> root = btLoad(c.check.pages(), c.meta.EntryPage, 0);
    if (root && root->entryLen() > sbtPKIDSize && root->entryLen() <= sbtMaxEntryLen) {
      tree.el = root->entryLen();
      CheckEntryLen(c, tree.el, sbtPKIDSize);
      tree.node(c.meta.EntryPage, std::nullopt, std::nullopt, 0);
      tree.leaves.CheckLinks(c);
    } else if (c.check.Claim(c.meta.EntryPage, tree.nodes)) {
      c.check.Problem(c.owner + ": root " + P(c.meta.EntryPage) +
                      " is not a node of a secondary tree");
    }
  }
  checkEntriesAgainstRows(c, tree.entries);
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
    const std::optional<btNode> page = chainLoad(c.check.pages(), pid, el);
    if (!page || page->entryLen() < minEntryLen) {
      c.check.Problem(c.owner + ": " + P(pid) + " is not an entry page" +
                      (el != 0 ? " with " + std::to_string(el) + "-byte entries" : ""));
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

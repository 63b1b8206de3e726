// The secondary B-tree's part of the integrity check (kinds 3 and 5): its
// nodes walked as a tree whose keys repeat, each entry matched against the
// table's rows.
#include <algorithm>
#include <utility>

#include "core/index/check/index_check.h"
#include "core/index/secondary/btree_handler.h"
#include "core/index/secondary/secondary.h"

namespace harbor::core {
namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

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

void BTreeHandler::CheckIndex(IndexCheck& c) const {
  KeyedEntries entries;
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
            CheckEntryNamesRow(c, id);
          }
        }
      });
    } else if (c.check.Claim(c.meta.EntryPage, c.owner + " tree node")) {
      c.check.Problem(
          c.owner + ": root " + P(c.meta.EntryPage) + " is not a node of a secondary tree" +
          (root.ok() ? "" : " (" + RefusalReason(root.error(), c.meta.EntryPage) + ")"));
    }
  }
  if (!ordered) return CheckEntriesAgainstRows(c, entries);
  // Each row's entry is looked up as the tree's own operations find it: one
  // descent to the one leaf that may hold it.
  CheckRowsHaveEntries(
      c,
      [&](ByteView key, uint64_t id) {
        return SBTHasEntry(c.meta.EntryPage, key, id, c.check.pages());
      },
      " where the tree leads to it");
}

}  // namespace harbor::core

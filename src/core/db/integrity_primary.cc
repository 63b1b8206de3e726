// The integrity walker of the primary index: a B-tree of row id -> data page
// over the data pages that hold the table's rows.
#include <map>
#include <set>

#include "core/db/integrity_check.h"
#include "core/index/btree/bt_node.h"
#include "core/index/datapage/data_page.h"

namespace harbor::core {
namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

struct TreeWalk {
  explicit TreeWalk(IndexCheck& check) : c(check), nodes(check.owner + " tree node") {}

  IndexCheck& c;
  std::string nodes;  // owner name of the tree's nodes
  int leafDepth = -1;
  struct Leaf {
    uint32_t page, pre, next;
  };
  std::vector<Leaf> leaves;
  std::map<uint64_t, uint32_t> entries;  // row id -> data page, from the leaves

  // Every key of node `pid` lies in [lo, hi); entry 0 of an internal node
  // also routes keys below its own, so only the later entries are bounded
  // below.
  void node(uint32_t pid, std::optional<uint64_t> lo, std::optional<uint64_t> hi, size_t depth) {
    if (depth >= btMaxDepth) {
      c.check.Problem(c.owner + ": the tree is deeper than " + std::to_string(btMaxDepth) +
                      " levels at " + P(pid));
      return;
    }
    if (!c.check.Claim(pid, nodes)) return;
    std::optional<btNode> n = btLoad(c.check.pages(), pid, btPKEntryLen);
    if (!n || n->image()[hdr::kIndexType] != IndexTypePrimary) {
      c.check.Problem(c.owner + ": " + P(pid) + " is not a node of a primary tree");
      return;
    }
    const auto at = [&](uint32_t i) {
      return c.owner + ": node " + std::to_string(pid) + " entry " + std::to_string(i);
    };
    for (uint32_t i = 0; i < n->count(); ++i) {
      const uint64_t k = LoadBE64(n->key(i), 0);
      if (i > 0 && LoadBE64(n->key(i - 1), 0) >= k) {
        c.check.Problem(at(i) + ": keys out of order");
        return;
      }
      if ((n->isLeaf() || i > 0) && lo && k < *lo)
        c.check.Problem(at(i) + ": key below its parent's");
      if (hi && k >= *hi) c.check.Problem(at(i) + ": key not below the next key of its parent");
    }
    if (n->isLeaf()) {
      if (leafDepth < 0) leafDepth = static_cast<int>(depth);
      if (static_cast<int>(depth) != leafDepth) {
        c.check.Problem(c.owner + ": leaf " + std::to_string(pid) + " lies at depth " +
                        std::to_string(depth) + ", others at " + std::to_string(leafDepth));
      }
      leaves.push_back({pid, n->prePage(), n->nextPage()});
      for (uint32_t i = 0; i < n->count(); ++i) {
        if (!entries.emplace(LoadBE64(n->key(i), 0), n->pid(i)).second) {
          c.check.Problem(at(i) + ": row id in two leaves");
        }
      }
      return;
    }
    if (n->count() == 0)
      c.check.Problem(c.owner + ": internal node " + std::to_string(pid) + " is empty");
    if (n->prePage() != 0 || n->nextPage() != 0) {
      c.check.Problem(c.owner + ": internal node " + std::to_string(pid) + " has leaf links");
    }
    for (uint32_t i = 0; i < n->count(); ++i) {
      const std::optional<uint64_t> clo =
          i == 0 ? lo : std::optional<uint64_t>(LoadBE64(n->key(i), 0));
      const std::optional<uint64_t> chi =
          i + 1 < n->count() ? std::optional<uint64_t>(LoadBE64(n->key(i + 1), 0)) : hi;
      node(n->pid(i), clo, chi, depth + 1);
    }
  }

  void leafLinks() {
    for (size_t i = 0; i < leaves.size(); ++i) {
      const uint32_t wantPre = i == 0 ? 0 : leaves[i - 1].page;
      const uint32_t wantNext = i + 1 == leaves.size() ? 0 : leaves[i + 1].page;
      if (leaves[i].pre != wantPre || leaves[i].next != wantNext) {
        c.check.Problem(c.owner + ": leaf " + std::to_string(leaves[i].page) + " links to " +
                        std::to_string(leaves[i].pre) + " and " + std::to_string(leaves[i].next) +
                        ", its neighbours are " + std::to_string(wantPre) + " and " +
                        std::to_string(wantNext));
      }
    }
  }
};

// The row ids a data page holds: every slot's, and the live ones'.
struct PageRows {
  std::set<uint64_t> all;
  std::vector<uint64_t> live;
};

// Checks the shape of data page `dp` and each live row on it.
std::optional<PageRows> checkDataPage(IndexCheck& c, uint32_t dp) {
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
    off = s.next();
    const std::string row = where + " slot " + std::to_string(i);
    if (s.rowLen < 8) {
      c.check.Problem(row + " is too short for a row id");
      continue;
    }
    const uint64_t id = LoadBE64(image, s.rowStart);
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
  if (whole && off != dataEnd) {
    c.check.Problem(where + ": slots end at " + std::to_string(off) + ", UseSize says " +
                    std::to_string(dataEnd));
  }
  if (!std::all_of(image.begin() + dataEnd, image.end(), [](uint8_t b) { return b == 0; })) {
    c.check.Problem(where + " holds bytes past UseSize");
  }
  return rows;
}

}  // namespace

void CheckPrimaryIndex(IndexCheck& c) {
  TreeWalk tree(c);
  if (c.meta.EntryPage != 0) {
    tree.node(c.meta.EntryPage, std::nullopt, std::nullopt, 0);
    tree.leafLinks();
  }

  // Every data page the leaves name, once: one owner however many entries
  // name it.
  std::map<uint32_t, PageRows> pages;
  for (const auto& [id, dp] : tree.entries) {
    if (pages.count(dp) != 0) continue;
    PageRows& rows = pages[dp];
    if (!c.check.Claim(dp, c.owner + " data page")) continue;
    if (std::optional<PageRows> found = checkDataPage(c, dp)) rows = std::move(*found);
  }
  // Each entry names a row on its page (a deleted one is fine: deletes
  // leave entries behind), and each live row has the entry naming its page.
  for (const auto& [id, dp] : tree.entries) {
    if (pages[dp].all.count(id) == 0) {
      c.check.Problem(c.owner + ": the entry for row " + std::to_string(id) + " names " + P(dp) +
                      ", which holds no such row");
    }
  }
  uint64_t live = 0;
  std::set<uint64_t> seen;
  for (const auto& [dp, rows] : pages) {
    for (uint64_t id : rows.live) {
      ++live;
      if (!seen.insert(id).second) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " is live twice");
      }
      auto it = tree.entries.find(id);
      if (it == tree.entries.end() || it->second != dp) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " on " + P(dp) +
                        " has no entry naming that page");
      }
    }
  }
  c.liveRows = live;
}

}  // namespace harbor::core

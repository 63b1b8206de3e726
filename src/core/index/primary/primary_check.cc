// The primary index's part of the integrity check: a B-tree of row id ->
// data page over the data pages that hold the table's rows.
#include <map>
#include <set>

#include "core/index/btree/bt_node.h"
#include "core/index/check/index_check.h"
#include "core/index/primary/primary_handler.h"

namespace harbor::core {
namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

}  // namespace

void PrimaryHandler::CheckIndex(IndexCheck& c) const {
  std::map<uint64_t, uint32_t> entries;  // row id -> data page, from the leaves
  if (c.meta.EntryPage != 0) {
    const HandleDb& pages = c.check.pages();
    const TreeKind kind{
        .load = [&](uint32_t pid) { return btLoad(pages, pid, btPKEntryLen); },
        .refused = "is not a node of a primary tree",
        .indexType = IndexTypePrimary,
        .cmp = btCmp,
        .repeats = false,
        .leafKey = [](const btNode& leaf, uint32_t i) { return leaf.key(i); },
    };
    WalkTree(c, c.meta.EntryPage, kind, [&](const btNode& leaf) {
      for (uint32_t i = 0; i < leaf.count(); ++i) {
        if (!entries.emplace(LoadBE64(leaf.key(i), 0), leaf.pid(i)).second) {
          c.check.Problem(c.owner + ": node " + std::to_string(leaf.pageID()) + " entry " +
                          std::to_string(i) + ": row id in two leaves");
        }
      }
    });
  }

  // Every data page the leaves name, once: one owner however many entries
  // name it.
  std::map<uint32_t, PageRows> pages;
  for (const auto& [id, dp] : entries) {
    if (pages.count(dp) != 0) continue;
    PageRows& rows = pages[dp];
    if (!c.check.Claim(dp, c.owner + " data page")) continue;
    if (std::optional<PageRows> found = CheckDataPage(c, dp)) {
      rows = std::move(*found);
      c.stored.dataPages.push_back(dp);
      c.stored.ids.insert(rows.all.begin(), rows.all.end());
    }
  }
  // Each entry names a row on its page (a deleted one is fine: deletes
  // leave entries behind), and each live row has the entry naming its page.
  for (const auto& [id, dp] : entries) {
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
      auto it = entries.find(id);
      if (it == entries.end() || it->second != dp) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " on " + P(dp) +
                        " has no entry naming that page");
      }
    }
  }
  c.liveRows = live;
}

}  // namespace harbor::core

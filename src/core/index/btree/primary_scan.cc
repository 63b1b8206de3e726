// Walks over the leaf chain: where a new row goes, the list of data pages, and
// the fall-back scans that look for a row on every data page the tree names.
#include <unordered_set>

#include "core/index/btree/primary.h"
#include "core/index/btree/primary_key.h"
#include "core/util/errors.h"

namespace harbor::core {

namespace {

// Calls visit(leaf) for each leaf from the leftmost one along NextPage. The
// walk ends at link 0, at a page that is unreadable or not a leaf, at a leaf
// already visited (a damaged chain that loops), or when visit returns false.
template <typename Visit>
void walkLeaves(const HandleDb& handle, uint32_t rootPID, Visit visit) {
  std::optional<btNode> leaf = btLeftmostLeaf(handle, rootPID);
  std::unordered_set<uint32_t> seen;
  while (leaf && leaf->isLeaf() && seen.insert(leaf->pageID()).second) {
    if (!visit(*leaf)) return;
    leaf = btLoad(handle, leaf->nextPage());
  }
}

// Calls visit(page) once for every distinct data page the leaves name, in leaf
// order, until it returns true. Pages that cannot be read or are not data
// pages are passed over: they cannot hold the row.
template <typename Visit>
void forEachDataPage(const HandleDb& handle, uint32_t rootPID, Visit visit) {
  std::unordered_set<uint32_t> tried;
  walkLeaves(handle, rootPID, [&](const btNode& leaf) {
    for (uint32_t i = 0; i < leaf.count(); ++i) {
      const uint32_t dp = leaf.pid(i);
      if (!tried.insert(dp).second) continue;
      Result<DataPage> page = DataPage::Load(handle, dp);
      if (!page.ok() || !page->IsDataPage()) continue;
      if (visit(*page)) return false;
    }
    return true;
  });
}

}  // namespace

std::optional<DataPage> FindLastLeafDP(const HandleDb& handle, uint32_t rootPID, uint32_t rowSize,
                                       ByteView key) {
  const BTKey8 k(key);
  const std::optional<btNode> leaf = btFindLeaf(handle, rootPID, k.view());
  if (!leaf || leaf->count() == 0) return std::nullopt;
  Result<DataPage> page = DataPage::Load(handle, leaf->pid(leaf->count() - 1));
  // Rows are about to be appended to this page: a link to anything but a data
  // page counts as no page at all.
  if (!page.ok() || !page->IsDataPage() || page->IsFull(rowSize)) return std::nullopt;
  return std::move(page).value();
}

std::vector<uint32_t> GetDataPageIDs(const HandleDb& handle, uint32_t rootPID) {
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  walkLeaves(handle, rootPID, [&](const btNode& leaf) {
    for (uint32_t i = 0; i < leaf.count(); ++i) {
      if (seen.insert(leaf.pid(i)).second) ids.push_back(leaf.pid(i));
    }
    return true;
  });
  return ids;
}

Result<ScanHit> ScanAndDelete(uint32_t rootPID, const HandleDb& handle, ByteView indexKey,
                              uint32_t storedOffset, uint32_t width, ByteView pkKeyBE) {
  std::optional<ScanHit> hit;
  forEachDataPage(handle, rootPID, [&](DataPage& page) {
    if (std::optional<uint64_t> id = page.DeleteByIndexKey(indexKey, storedOffset, width)) {
      hit = ScanHit{std::move(page), *id};
    } else if (page.DeleteByPK(pkKeyBE)) {
      hit = ScanHit{std::move(page), LoadBE64(pkKeyBE, 0)};
    }
    return hit.has_value();
  });
  if (!hit) return ErrNotFound;
  return std::move(*hit);
}

Result<ScanHit> ScanAndDeleteByPK(uint32_t rootPID, const HandleDb& handle, ByteView pkKeyBE) {
  std::optional<ScanHit> hit;
  forEachDataPage(handle, rootPID, [&](DataPage& page) {
    if (page.DeleteByPK(pkKeyBE)) hit = ScanHit{std::move(page), LoadBE64(pkKeyBE, 0)};
    return hit.has_value();
  });
  if (!hit) return ErrNotFound;
  return std::move(*hit);
}

Error ScanAndUpdate(uint32_t rootPID, const HandleDb& handle, ByteView pkKeyBE,
                    ByteView storeRowData) {
  Error result = ErrNotFound;
  forEachDataPage(handle, rootPID, [&](DataPage& page) {
    Error err = page.UpdateByPK(pkKeyBE, storeRowData);
    // A page without the row, or whose slot is too short for the
    // replacement, is passed over; anything else (done, or a failed save)
    // ends the scan.
    if (err == errNotFound || err == errRowTooLarge) return false;
    result = std::move(err);
    return true;
  });
  return result;
}

}  // namespace harbor::core

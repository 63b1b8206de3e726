// Walks over the leaf chain: where a new row goes, the list of data pages, and
// the largest key.
#include <unordered_set>

#include "core/index/primary/primary.h"
#include "core/index/primary/primary_key.h"
#include "core/util/errors.h"

namespace harbor::core {

namespace {

// Calls visit(leaf) for each leaf from the leftmost one along NextPage, until
// link 0 or visit returns false. A page that cannot be read or is not a leaf,
// and a leaf already visited (a damaged chain that loops), end the walk with
// an error.
template <typename Visit>
Error walkLeaves(const HandleDb& handle, uint32_t rootPID, Visit visit) {
  Result<btNode> leaf = btLeftmostLeaf(handle, rootPID);
  std::unordered_set<uint32_t> seen;
  for (;;) {
    if (!leaf.ok()) return leaf.error();
    if (!leaf->isLeaf()) return btBadNode(leaf->pageID(), "leaf chain names an internal node");
    if (!seen.insert(leaf->pageID()).second) {
      return CorruptPage(leaf->pageID(), "leaf chain comes back to this page");
    }
    if (!visit(*leaf) || leaf->nextPage() == 0) return Error();
    leaf = btLoad(handle, leaf->nextPage());
  }
}

}  // namespace

std::optional<DataPage> FindLastLeafDP(const HandleDb& handle, uint32_t rootPID, uint32_t rowSize,
                                       ByteView key) {
  const BTKey8 k(key);
  const Result<btNode> leaf = btFindLeaf(handle, rootPID, k.view());
  if (!leaf.ok()) return std::nullopt;
  return FindLastLeafDP(handle, *leaf, rowSize);
}

std::optional<DataPage> FindLastLeafDP(const HandleDb& handle, const btNode& leaf,
                                       uint32_t rowSize) {
  if (!leaf.isLeaf() || leaf.count() == 0) return std::nullopt;
  Result<DataPage> page = DataPage::Load(handle, leaf.pid(leaf.count() - 1));
  // Rows are about to be appended to this page: a link to anything but a data
  // page counts as no page at all.
  if (!page.ok() || !page->IsDataPage() || page->IsFull(rowSize)) return std::nullopt;
  return std::move(page).value();
}

Result<std::vector<uint32_t>> GetDataPageIDs(const HandleDb& handle, uint32_t rootPID) {
  std::vector<uint32_t> ids;
  if (rootPID == 0) return ids;
  std::unordered_set<uint32_t> seen;
  if (Error err = walkLeaves(handle, rootPID,
                             [&](const btNode& leaf) {
                               for (uint32_t i = 0; i < leaf.count(); ++i) {
                                 if (seen.insert(leaf.pid(i)).second) ids.push_back(leaf.pid(i));
                               }
                               return true;
                             });
      !err.ok()) {
    return err;
  }
  return ids;
}

Result<std::optional<uint64_t>> BTreePKMaxKey(uint32_t rootPID, const HandleDb& handle) {
  if (rootPID == 0) return std::optional<uint64_t>();
  // The greatest possible key routes through the last entry at every level.
  const Bytes top(8, 0xFF);
  Result<btNode> leaf = btFindLeaf(handle, rootPID, top);
  std::unordered_set<uint32_t> seen;
  for (;;) {
    if (!leaf.ok()) return leaf.error();
    if (!leaf->isLeaf() || !seen.insert(leaf->pageID()).second) {
      return CorruptPage(leaf->pageID(), "leaf chain is broken");
    }
    if (leaf->count() > 0)
      return std::optional<uint64_t>(LoadBE64(leaf->key(leaf->count() - 1), 0));
    if (leaf->prePage() == 0) return std::optional<uint64_t>();
    leaf = btLoad(handle, leaf->prePage());
  }
}

}  // namespace harbor::core

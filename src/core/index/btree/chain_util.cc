/*
 * Builds and edits chains of entry pages on top of the B-tree node layer. Loading and walking
 * check each page before use, and a chain grows by saving a new page and then linking it from the
 * old tail. The in-page helpers only change memory, so saving is left to their callers.
 */
#include "core/index/btree/chain_util.h"

#include <algorithm>
#include <cstring>

namespace harbor::core {

Result<btNode> chainLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen) {
  Result<btNode> page = btLoad(handle, pid, entryLen);
  if (page.ok() && !page->isLeaf()) return btBadNode(pid, "not an index entry page");
  return page;
}

Error chainPageError(uint32_t pid) {
  return CorruptPage(pid, "index entry page is damaged or repeats in its chain");
}

Result<uint32_t> chainLastPage(const HandleDb& handle, uint32_t first, uint16_t entryLen) {
  // Stays 0 when first is 0, so an empty chain gives page 0 and no error.
  uint32_t last = 0;
  Result<bool> walked = walkChain(handle, first, entryLen, [&](btNode& page) {
    last = page.pageID();
    return false;
  });
  if (!walked.ok()) return walked.error();
  return last;
}

Error writeToNewIndexPage(const HandleDb& handle, uint32_t& entryPage, ByteView entry,
                          uint32_t lastIdxPageID) {
  if (entry.size() <= 4 || entry.size() > btEntryArea) {
    return InvalidArgument("index entry of " + std::to_string(entry.size()) + " bytes");
  }
  std::optional<btNode> last;
  if (entryPage != 0) {
    // Checked before a page is taken, so a failure leaves nothing behind.
    Result<btNode> tail = chainLoad(handle, lastIdxPageID, static_cast<uint16_t>(entry.size()));
    if (!tail.ok()) return tail.error();
    // Linking after a page that already has a successor would cut the rest of the chain off.
    if (tail->nextPage() != 0) return chainPageError(lastIdxPageID);
    last = std::move(tail).value();
  }
  btNode page = btNew(handle, /*isLeaf=*/true, static_cast<uint16_t>(entry.size()), 0);
  btInsEntry(page, entry, 0);
  // The new page is saved before anything refers to it, so a failure here leaves both the chain
  // and entryPage as they were.
  if (Error err = btSave(handle, page); !err.ok()) {
    if (handle.FreePage) handle.FreePage(page.pageID());
    return err;
  }
  if (!last) {
    entryPage = page.pageID();
    return Error();
  }
  last->setNextPage(page.pageID());
  if (Error err = btSave(handle, *last); !err.ok()) {
    if (handle.FreePage) handle.FreePage(page.pageID());
    return err;
  }
  return Error();
}

int compareEntryKeys(ByteView a, ByteView b, size_t n) {
  n = std::min({n, a.size(), b.size()});
  if (n == 0) return 0;
  const int c = std::memcmp(a.data(), b.data(), n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Binary search for the lower bound, so the page must already be sorted. With keys 10, 20, 20, 30
// and a new 20, hi drops to 2 and then 1, lo rises to 1, and the entry goes in at index 1.
bool insertEntrySorted(btNode& page, ByteView entry) {
  const size_t keyLen = page.entryLen() - 4u;
  uint32_t lo = 0, hi = page.count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (compareEntryKeys(page.entry(mid), entry, keyLen) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return btInsEntry(page, entry, lo);
}

void removeAreaEntry(MutableByteView area, uint32_t entryLen, uint32_t idx) {
  const size_t n = area.size() / entryLen;
  if (idx >= n) return;
  uint8_t* slot = area.data() + size_t{idx} * entryLen;
  // Source and target overlap, hence memmove. Removing index 1 of 4 moves two entries down and
  // clears slot 3.
  std::memmove(slot, slot + entryLen, (n - idx - 1) * size_t{entryLen});
  std::memset(area.data() + (n - 1) * size_t{entryLen}, 0, entryLen);
}

}  // namespace harbor::core

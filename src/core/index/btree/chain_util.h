// Entry pages of the chain-based index kinds (the compose chain and the time
// index). An entry page is an index page (type 5) laid out like a B-tree leaf:
// IndexHead with IndexType 0 and IsLeaf 1, then Count entries of EntryLen
// bytes from offset 32, UseSize = 32 + Count * EntryLen. The pages of one
// index form a chain through NextPage (PrePage stays 0); the chain grows only
// at its end and never loses a page. The node layer of the B-trees serves
// them: btNode is the page object and its entry operations apply unchanged.
//
// A chain read from the file is outside input: a page that fails the node
// checks, or a chain that comes back to a page already walked, ends a walk
// with an error instead of leading it on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/index/btree/bt_node.h"
#include "core/page/page.h"
#include "core/util/bytes.h"
#include "core/util/errors.h"
#include "harbor/error.h"

namespace harbor::core {

// Reads entry page `pid`: btLoad's checks for an entry length of `entryLen`
// (its own number, type 5, Count entries inside the page and UseSize in step),
// and IsLeaf 1. The read's error, or a kCorrupt one naming the page when it
// is not such a page.
Result<btNode> chainLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen);

// The error that ends a walk at page `pid`.
Error chainPageError(uint32_t pid);

// Walks the chain from `first` and calls visit(page) (a btNode&, the caller's
// to change and save) for each page in order until visit returns true.
// Returns whether visit stopped the walk, or the error that ended it early:
// a page that cannot be read or is damaged, or a chain that loops.
template <typename Visit>
Result<bool> walkChain(const HandleDb& handle, uint32_t first, uint16_t entryLen, Visit&& visit) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t pid = first; pid != 0;) {
    if (!seen.insert(pid).second) return chainPageError(pid);
    Result<btNode> page = chainLoad(handle, pid, entryLen);
    if (!page.ok()) return page.error();
    if (visit(*page)) return true;
    pid = page->nextPage();
  }
  return false;
}

// The last page of the chain from `first` (its NextPage is 0); the walk's
// error when it cannot be reached.
Result<uint32_t> chainLastPage(const HandleDb& handle, uint32_t first, uint16_t entryLen);

// Starts a new entry page holding `entry` alone (EntryLen = its length). With
// entryPage 0 the chain starts there and entryPage is set to it; otherwise it
// is linked after lastIdxPageID, which must be the chain's last page. When
// the link cannot be made the new page is given back and the error returned,
// so no entry the page would hold is left where no walk finds it.
Error writeToNewIndexPage(const HandleDb& handle, uint32_t& entryPage, ByteView entry,
                          uint32_t lastIdxPageID);

// Unsigned byte order of the first `n` bytes of two entries.
int compareEntryKeys(ByteView a, ByteView b, size_t n);

// Places `entry` on the page before the first entry whose first EntryLen - 4
// bytes are not smaller (so before equal keys). False, page unchanged, when
// the page has no room. The caller saves the page.
bool insertEntrySorted(btNode& page, ByteView entry);

// Takes entry `idx` out of a packed entry area: the entries after it move
// down and the last slot becomes zeros. The caller lowers the page's Count.
void removeAreaEntry(MutableByteView area, uint32_t entryLen, uint32_t idx);

}  // namespace harbor::core

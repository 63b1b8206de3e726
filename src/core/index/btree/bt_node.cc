/*
 * Searches, fills and splits B-tree nodes held as page images. A page read by btLoad or btViewLeaf
 * passes btImageFault before its entries are used, and descents then pick one child per level by
 * binary search. An insert changes the leaf in memory and saves it; when the leaf is too full, its
 * entries are divided with a new right leaf and btPromoteIn carries the new key up the recorded
 * path, splitting parents on the way. Changes reach the handle only through btSave, and the root
 * number returned by an insert may be a new one, which the caller must use from then on.
 */
#include "core/index/btree/bt_node.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/util/errors.h"

namespace harbor::core {

// Entry bytes are not touched: after growing the count the caller must fill the new slots. The
// entry length comes from the image, so the head has to be written first. Three 12-byte entries
// give a used size of 32 + 36 = 68.
void btNode::setCount(uint32_t c) {
  StoreLE32(buf_, hdr::kCount, c);
  StoreLE32(buf_, hdr::kUseSize, IndexHeadSize + c * entryLen());
}

// There is no bounds check here; the run must end inside the page. The early return keeps memcpy
// away from an empty view's pointer, which may be null.
void btNode::putEntries(uint32_t from, ByteView run) {
  if (run.empty()) return;
  std::memcpy(buf_.data() + entryOff(from), run.data(), run.size());
}

int btCmp(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

const char* btImageFault(ByteView image, uint32_t pid, uint16_t entryLen) {
  if (image.size() < IndexHeadSize) return "short image";
  const IndexHead h = IndexHead::Read(image);
  if (h.Hdr.Type != IndexDataIndex) return "not an index node";
  if (h.Hdr.PageID != pid) return "carries another page's number";
  if (h.IsLeaf > 1) return "leaf mark is neither 0 nor 1";
  if (entryLen != 0 ? h.EntryLen != entryLen : h.EntryLen <= 4) {
    return "entry length does not fit its index";
  }
  // Multiplied in 64 bits because a damaged count could wrap: 0x80000000 entries of 12 bytes come
  // to 0 in 32 bits and would pass as an empty node.
  const uint64_t bytes = uint64_t{h.Count} * h.EntryLen;
  if (bytes > btEntryArea || h.Hdr.UseSize != IndexHeadSize + bytes ||
      IndexHeadSize + bytes > image.size()) {
    return "entry count and used size disagree";
  }
  // An internal node splits before it fills the page.
  if (h.IsLeaf == 0 && bytes + h.EntryLen > btEntryArea) return "internal node overfull";
  return nullptr;
}

// Page 0 cannot be blamed for its own content, so the fault text is dropped for it; callers that
// know the number is 0 pass an empty one.
Error btBadNode(uint32_t pid, const char* fault) {
  if (pid == 0) return CorruptError("an index link names page 0");
  return CorruptPage(pid, fault);
}

Result<btNode> btLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen) {
  if (pid == 0) return btBadNode(0, "");
  Bytes buf = NewPageBuffer();
  if (Error err = handle.ReadPage(pid, buf); !err.ok()) return err;
  if (const char* fault = btImageFault(buf, pid, entryLen)) return btBadNode(pid, fault);
  return btNode(std::move(buf));
}

Result<uint32_t> btViewLeaf(const HandleDb& handle, uint32_t nodePID, ByteView key,
                            FunctionRef<void(const btNode&)> atLeaf, uint16_t entryLen) {
  uint32_t pid = nodePID;
  // Up to 32 internal nodes and then a leaf are allowed, the same limit as in btFindLeaf.
  for (size_t depth = 0; depth <= btMaxDepth; ++depth) {
    uint32_t next = 0;
    bool leaf = false;
    const char* fault = nullptr;
    // The callback only notes the outcome in locals; the next node is viewed after this view has
    // ended, so views are not nested.
    Error err = ViewPageOf(handle, pid, [&](ByteView image) {
      fault = btImageFault(image, pid, entryLen);
      if (fault != nullptr) return;
      const btNode n = btNode::View(image);
      if (n.isLeaf()) {
        leaf = true;
        atLeaf(n);
      } else {
        next = btRoute(n, key);
      }
    });
    if (!err.ok()) return err;
    if (fault != nullptr) return btBadNode(pid, fault);
    if (leaf) return pid;
    // btRoute also gives 0 for an internal node without entries, so that case ends here too.
    if (next == 0) return btBadNode(0, "");
    pid = next;
  }
  return btTooDeep(nodePID);
}

btNode btNew(const HandleDb& handle, bool isLeaf, uint16_t entryLen, uint8_t indexType,
             uint8_t nodeMarks) {
  const uint32_t pid = handle.NewPage();
  Bytes buf = NewPageBuffer();
  IndexHead h;
  h.Hdr = {.Type = IndexDataIndex, .PageID = pid, .UseSize = IndexHeadSize};
  h.IndexType = indexType;
  h.EntryLen = entryLen;
  h.Count = 0;
  h.IsLeaf = isLeaf ? 1 : 0;
  h.Write(buf);
  // Set after the head is written, so that nothing in h.Write can replace it.
  buf[hdr::kNodeMarks] = nodeMarks;
  return btNode(std::move(buf));
}

Error btSave(const HandleDb& handle, const btNode& n) {
  return handle.SavePage(n.pageID(), n.image());
}

bool btInsEntry(btNode& n, ByteView entry, uint32_t pos) {
  const uint32_t count = n.count();
  if (pos > count || !n.hasRoom()) return false;
  const uint16_t el = n.entryLen();
  // Shift the tail up one entry (memmove copes with the overlap), then write.
  const ByteView tail = n.entries(pos, count - pos);
  // The tail view was taken with the old count and stays valid, since only header fields change
  // here. Inserting at 1 into three 12-byte entries moves 24 bytes from offset 44 to 56. The new
  // entry must not view this node's own tail, which is shifted before the entry is copied.
  n.setCount(count + 1);
  MutableByteView slot = n.entry(pos);
  if (!tail.empty()) std::memmove(slot.data() + el, tail.data(), tail.size());
  const size_t k = std::min<size_t>(entry.size(), el);
  std::memcpy(slot.data(), entry.data(), k);
  std::memset(slot.data() + k, 0, el - k);
  return true;
}

void btRmEntry(btNode& n, uint32_t pos) {
  const uint32_t count = n.count();
  if (pos >= count) return;
  if (pos + 1 < count) {
    const ByteView tail = n.entries(pos + 1, count - pos - 1);
    std::memmove(n.entry(pos).data(), tail.data(), tail.size());
  }
  // The bytes of the former last entry stay in the page beyond the used size, so nothing may read
  // past the count.
  n.setCount(count - 1);
}

uint32_t btChildIdx(const btNode& n, ByteView key, btCmpFn cmp) {
  // Upper bound by binary search over the keys routing reads, minus one.
  const uint32_t first = btFirstReadKey(n);
  // With internal keys 9, 20, 30 the search covers entries 1 and 2: key 25 ends at lo = 2 and
  // gives entry 1, while key 5 ends at lo = 1 and gives entry 0, although 9 is greater than 5.
  uint32_t lo = first, hi = n.count();
  if (hi <= lo) return 0;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (cmp(n.key(mid), key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

uint32_t btRoute(const btNode& n, ByteView key, btCmpFn cmp) {
  if (n.count() == 0) return 0;
  return n.pid(btChildIdx(n, key, cmp));
}

// Leaves are sorted, so the linear scans of "first equal" and "first not
// smaller" reduce to one lower-bound search.
uint32_t btLeafPos(const btNode& n, ByteView key) {
  // Entries before lo are smaller than the key and those from hi on are not, so duplicates resolve
  // to the first: for keys 3, 5, 5, 8 and key 5, hi drops to 2 and then 1, lo rises to 1, and the
  // result is 1.
  uint32_t lo = 0, hi = n.count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (btCmp(n.key(mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<uint32_t> btLeafFind(const btNode& n, ByteView key) {
  const uint32_t pos = btLeafPos(n, key);
  if (pos < n.count() && btCmp(n.key(pos), key) == 0) return pos;
  return std::nullopt;
}

Error btTooDeep(uint32_t rootPID) {
  return CorruptError("index tree from page " + std::to_string(rootPID) +
                      " is deeper than any tree grows: its links loop");
}

// Routes by btCmp, so it suits only trees kept in plain byte order. An internal node without
// entries routes to page 0, which btLoad refuses.
Result<btNode> btFindLeaf(const HandleDb& handle, uint32_t nodePID, ByteView key,
                          uint16_t entryLen) {
  Result<btNode> n = btLoad(handle, nodePID, entryLen);
  for (size_t depth = 0; n.ok() && !n->isLeaf(); ++depth) {
    if (depth >= btMaxDepth) return btTooDeep(nodePID);
    n = btLoad(handle, btRoute(*n, key), entryLen);
  }
  return n;
}

Result<btNode> btLeftmostLeaf(const HandleDb& handle, uint32_t nodePID, uint16_t entryLen) {
  Result<btNode> n = btLoad(handle, nodePID, entryLen);
  for (size_t depth = 0; n.ok() && !n->isLeaf(); ++depth) {
    if (depth >= btMaxDepth) return btTooDeep(nodePID);
    // Checked before pid(0), which would otherwise take leftover bytes past the count for a page
    // number.
    if (n->count() == 0) return btBadNode(n->pageID(), "internal node is empty");
    n = btLoad(handle, n->pid(0), entryLen);
  }
  return n;
}

Result<Bytes> btLeftmostKey(const HandleDb& handle, uint32_t nodePID, uint16_t entryLen) {
  const Result<btNode> leaf = btLeftmostLeaf(handle, nodePID, entryLen);
  if (!leaf.ok()) return leaf.error();
  if (leaf->count() == 0) return Bytes();
  const ByteView k = leaf->key(0);
  return Bytes(k.begin(), k.end());
}

// The entry length must be above 4, or the subtraction wraps. With length 12 and child 258 the key
// fills bytes 0 to 7 and the last four are 0, 0, 1, 2.
Bytes btInternalEntry(ByteView keyArea, uint32_t child, uint16_t entryLen) {
  Bytes e(entryLen, 0);
  std::memcpy(e.data(), keyArea.data(), std::min<size_t>(keyArea.size(), entryLen - 4u));
  StoreBE32(e, entryLen - 4u, child);
  return e;
}

Result<uint32_t> btPromoteIn(const HandleDb& handle, const btTreeKind& kind, uint32_t rootPID,
                             BTPath& path, uint32_t leftPID, ByteView promoKey, uint32_t rightPID) {
  const uint16_t el = kind.entryLen;
  Bytes key(promoKey.begin(), promoKey.end());
  while (!path.empty()) {
    btNode& parent = path.back().node;
    uint32_t pos = path.back().childIdx + 1;
    while (pos < parent.count() && kind.cmp(parent.key(pos), key) < 0) ++pos;
    // btLoad only accepts internal nodes with room for one more entry, so
    // this fails only for an image that did not come through it.
    if (!btInsEntry(parent, btInternalEntry(key, rightPID, el), pos)) return kind.parentLoadFailed;
    // Tested after the insert and with one more entry counted in, so a parent saved without a
    // split still has the spare room that btImageFault demands of internal nodes.
    if (parent.useSize() + el <= btSplitThreshold()) {
      if (Error err = btSave(handle, parent); !err.ok()) return err;
      return rootPID;
    }
    // Split: the upper half moves to a new internal node whose first key
    // goes up a level and also stays in it.
    const uint32_t count = parent.count();
    // An odd count leaves the extra entry on the right: of 5 entries, 2 stay and 3 move.
    const uint32_t half = count / 2;
    btNode rn = btNew(handle, /*isLeaf=*/false, el, kind.indexType, kind.nodeMarks);
    rn.setCount(count - half);
    rn.putEntries(0, parent.entries(half, count - half));
    parent.setCount(half);
    if (Error err = btSave(handle, parent); !err.ok()) return err;
    if (Error err = btSave(handle, rn); !err.ok()) return err;
    key.assign(rn.key(0).begin(), rn.key(0).end());
    // Both numbers are read before pop_back, which destroys the node that parent refers to. The
    // key was copied for the same reason: rn ends with this pass of the loop.
    leftPID = parent.pageID();
    rightPID = rn.pageID();
    path.pop_back();
  }

  // The root itself split: a new root names both halves.
  btNode nr = btNew(handle, /*isLeaf=*/false, el, kind.indexType, kind.nodeMarks);
  // Looked up through the handle by page number, so the left node must already be saved; the
  // splits here and in btInsertInLeaf save it first.
  Result<Bytes> leftKey = kind.leftmostKey(handle, leftPID, el);
  if (!leftKey.ok()) return leftKey.error();
  btInsEntry(nr, btInternalEntry(*leftKey, leftPID, el), 0);
  btInsEntry(nr, btInternalEntry(key, rightPID, el), 1);
  if (Error err = btSave(handle, nr); !err.ok()) return err;
  return nr.pageID();
}

// With 10 entries in the last leaf and the new one at 10, n is 11 and the result 10: the old ten
// stay and the new one moves alone. At position 3 the result is 5, so 5 stay and 6 move.
uint32_t btFillSplitPoint(const btSplitView& s) {
  const uint32_t count = s.n - 1;
  if (s.ip == count && s.rightmost) return count;
  return s.n / 2;
}

// The position must not exceed the leaf's count and must keep the key order, as neither is checked
// here. The path must hold the ancestors of this leaf as last read; a split changes their images
// and shortens the path, so it cannot be reused afterwards.
Result<uint32_t> btInsertInLeaf(const HandleDb& handle, const btTreeKind& kind, uint32_t rootPID,
                                BTPath& path, btNode& leaf, ByteView entry, uint32_t ip) {
  const uint16_t el = kind.entryLen;
  if (leaf.useSize() + el <= btSplitThreshold()) {
    btInsEntry(leaf, entry, ip);
    if (Error err = btSave(handle, leaf); !err.ok()) return err;
    return rootPID;
  }

  // The count + 1 entries in order; built once per split, which is rare.
  const uint32_t count = leaf.count();
  Bytes all(size_t{count + 1} * el);
  const ByteView before = leaf.entries(0, ip), after = leaf.entries(ip, count - ip);
  std::copy(before.begin(), before.end(), all.begin());
  std::copy_n(entry.begin(), std::min<size_t>(entry.size(), el), all.begin() + before.size());
  std::copy(after.begin(), after.end(), all.begin() + before.size() + el);
  // Whether the leaf is the last is read from its next link, so the view has to be built before
  // the relinking below.
  const btSplitView view{all, count + 1, ip, leaf.nextPage() == 0, el};
  // The clamp leaves at least one entry on each side, whatever the kind's function answers.
  const uint32_t mid = std::clamp<uint32_t>(kind.splitAt(view), 1, count);

  btNode right = btNew(handle, /*isLeaf=*/true, el, kind.indexType, kind.nodeMarks);
  right.setCount(count + 1 - mid);
  right.putEntries(0, ByteView(all).subspan(size_t{mid} * el));
  // The old next link is handed to the new leaf before the old leaf is pointed at it; in the other
  // order the rest of the chain would be lost.
  right.setNextPage(leaf.nextPage());
  right.setPrePage(leaf.pageID());
  leaf.setNextPage(right.pageID());
  leaf.setCount(mid);
  leaf.putEntries(0, ByteView(all).first(size_t{mid} * el));
  if (Error err = btSave(handle, leaf); !err.ok()) return err;
  if (Error err = btSave(handle, right); !err.ok()) return err;
  if (right.nextPage() != 0) {
    // The back link only serves walks from the right; a neighbour that
    // cannot be read keeps its old one, and the check reports it.
    Result<btNode> next = btLoad(handle, right.nextPage(), el);
    if (next.ok() && next->isLeaf()) {
      next->setPrePage(right.pageID());
      if (Error err = btSave(handle, *next); !err.ok()) return err;
    }
  }
  // The view reads the separate buffer, so it still shows all the entries in order although the
  // leaf has been cut.
  const Bytes promoKey = kind.separator(view, mid);
  return btPromoteIn(handle, kind, rootPID, path, leaf.pageID(), promoKey, right.pageID());
}

}  // namespace harbor::core

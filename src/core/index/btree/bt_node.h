// B-tree nodes: index pages (type 5) holding fixed-length entries sorted by
// key. The primary tree uses 12-byte entries (8-byte big-endian row id, then a
// 4-byte big-endian data page number); the secondary tree reuses this layer
// with its own entry length and index kind.
//
// Node image: IndexHead (32 bytes), then Count entries of EntryLen bytes. Every
// entry carries a page number in its last 4 bytes, so there is no separate
// leftmost child: an internal entry's key is a lower bound of the keys below it,
// and a key smaller than every key of an internal node goes through entry 0.
// Leaves are chained both ways through PrePage / NextPage; internal nodes keep
// both links 0. UseSize is always 32 + Count * EntryLen.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/page/page.h"
#include "core/util/bytes.h"

namespace harbor::core {

inline constexpr uint16_t btPKEntryLen = 12;  // primary tree: 8-byte key + page number
inline constexpr uint32_t btEntryArea = kPageSize - IndexHeadSize;
// No tree this store can grow comes near this height (every level needs a full
// root split); a descent that gets this deep is following a damaged link.
inline constexpr size_t btMaxDepth = 32;

// One node: its own copy of the image, or (Over) a page image that lies
// elsewhere, such as the pool's, which then changes in place. Accessors assume
// the image passed btLoad's checks (btValidImage) or came from btNew, so entry
// i < Count always lies inside the page.
class btNode {
 public:
  explicit btNode(Bytes image) : own_(std::move(image)), buf_(own_) {}
  // A node on an image it does not own; the image must outlive it.
  static btNode Over(MutableByteView image) { return btNode(image); }
  // The same for reading only: the const node never writes the image.
  static const btNode View(ByteView image) {
    return btNode(MutableByteView(const_cast<uint8_t*>(image.data()), image.size()));
  }
  btNode(const btNode& o) : own_(o.own_), buf_(o.owns() ? MutableByteView(own_) : o.buf_) {}
  btNode(btNode&& o) noexcept
      : own_(std::move(o.own_)), buf_(o.owns() ? MutableByteView(own_) : o.buf_) {}
  btNode& operator=(btNode o) noexcept {
    const bool owned = o.owns();
    own_.swap(o.own_);
    buf_ = owned ? MutableByteView(own_) : o.buf_;
    return *this;
  }
  ~btNode() = default;

  ByteView image() const { return buf_; }
  uint32_t pageID() const { return LoadLE32(buf_, hdr::kPageID); }
  bool isLeaf() const { return buf_[hdr::kIsLeaf] == 1; }
  uint16_t entryLen() const { return LoadLE16(buf_, hdr::kEntryLen); }
  uint32_t count() const { return LoadLE32(buf_, hdr::kCount); }
  uint32_t useSize() const { return LoadLE32(buf_, hdr::kUseSize); }
  uint32_t prePage() const { return LoadLE32(buf_, hdr::kPrePage); }
  uint32_t nextPage() const { return LoadLE32(buf_, hdr::kNextPage); }
  void setPrePage(uint32_t p) { StoreLE32(buf_, hdr::kPrePage, p); }
  void setNextPage(uint32_t p) { StoreLE32(buf_, hdr::kNextPage, p); }
  // Count and UseSize change together so the two never disagree.
  void setCount(uint32_t c);

  // Room for one more entry inside the page.
  bool hasRoom() const { return (uint64_t{count()} + 1) * entryLen() <= btEntryArea; }

  ByteView entry(uint32_t i) const { return ByteView(buf_).subspan(entryOff(i), entryLen()); }
  MutableByteView entry(uint32_t i) {
    return MutableByteView(buf_).subspan(entryOff(i), entryLen());
  }
  // All but the last 4 bytes of entry i.
  ByteView key(uint32_t i) const { return entry(i).first(entryLen() - 4u); }
  // The page number in the last 4 bytes of entry i.
  uint32_t pid(uint32_t i) const { return LoadBE32(buf_, entryOff(i) + entryLen() - 4u); }
  void setPID(uint32_t i, uint32_t p) { StoreBE32(buf_, entryOff(i) + entryLen() - 4u, p); }

  // Raw view of entries [from, from + n), for moving runs between nodes.
  ByteView entries(uint32_t from, uint32_t n) const {
    return ByteView(buf_).subspan(entryOff(from), size_t{n} * entryLen());
  }
  MutableByteView entries(uint32_t from, uint32_t n) {
    return MutableByteView(buf_).subspan(entryOff(from), size_t{n} * entryLen());
  }
  // Overwrites entries [from, from + run/EntryLen) with a run of whole entries.
  void putEntries(uint32_t from, ByteView run);

 private:
  explicit btNode(MutableByteView image) : buf_(image) {}
  bool owns() const { return !own_.empty() && buf_.data() == own_.data(); }
  size_t entryOff(uint32_t i) const { return IndexHeadSize + size_t{i} * entryLen(); }
  Bytes own_;  // empty for a node Over an image
  MutableByteView buf_;
};

// One internal node passed on the way down, the entry taken in it, and its
// image as read then: nothing below changes an ancestor's page, so the image
// stays valid for promotion and merging without a second read.
struct btPathEntry {
  uint32_t nodePID = 0;
  uint32_t childIdx = 0;
  btNode node;
};
using BTPath = std::vector<btPathEntry>;

// Unsigned byte order up to the shorter length; a proper prefix sorts first.
int btCmp(ByteView a, ByteView b);
// A key order over node keys; each tree kind routes with its own.
using btCmpFn = int (*)(ByteView, ByteView);

// BTreeFillFactor, clamped to 50..100, as a byte threshold.
inline uint32_t btSplitThreshold() { return BTreeSplitThreshold(); }

// Reads node `pid`: the read's error as is, and a kCorrupt error naming the
// page when it is page 0 or an image that is not a node of this shape: type
// 5, its own number in PageID, the expected EntryLen (entryLen 0 accepts any
// length above 4), IsLeaf 0 or 1, Count entries inside the page with UseSize
// = 32 + Count * EntryLen, and, for an internal node, room for one more entry
// (an internal node splits before it fills the page).
Result<btNode> btLoad(const HandleDb& handle, uint32_t pid, uint16_t entryLen = btPKEntryLen);
// Those checks on an image that claims to be node `pid`: what is wrong with
// it, or nullptr when nothing is.
const char* btImageFault(ByteView image, uint32_t pid, uint16_t entryLen = btPKEntryLen);
inline bool btValidImage(ByteView image, uint32_t pid, uint16_t entryLen = btPKEntryLen) {
  return btImageFault(image, pid, entryLen) == nullptr;
}
// The error for node `pid` failing those checks.
Error btBadNode(uint32_t pid, const char* fault);
// The error for a descent from rootPID that went deeper than btMaxDepth.
Error btTooDeep(uint32_t rootPID);

// The leaf `key` routes to from nodePID, each node read where it lies (no
// copy): `atLeaf` sees the leaf, which must not outlive the call. Returns the
// leaf's page number; a kCorrupt error when a node on the way is damaged or
// the descent goes too deep (atLeaf is then not called); a read error as is.
Result<uint32_t> btViewLeaf(const HandleDb& handle, uint32_t nodePID, ByteView key,
                            FunctionRef<void(const btNode&)> atLeaf,
                            uint16_t entryLen = btPKEntryLen);
// A full leaf about to split: its entries with the new one at ip, `n` of
// them (the leaf's count + 1) of `el` bytes each.
struct btSplitView {
  ByteView all;
  uint32_t n = 0;
  uint32_t ip = 0;
  bool rightmost = false;  // the leaf is the last of its tree
  uint16_t el = 0;
  ByteView entry(uint32_t i) const { return all.subspan(size_t{i} * el, el); }
};

// What inserting into and growing a tree needs to know of its kind: the
// entry length, the index type and node marks its new nodes carry, its key
// order, how it finds the smallest key below a node, the error for a parent
// that cannot take an entry, where a full leaf splits (entries [0, mid) stay,
// [mid, n) move to a new right leaf; 1 <= mid < n) and the key the parent
// gets for the new leaf.
struct btTreeKind {
  uint16_t entryLen = btPKEntryLen;
  uint8_t indexType = IndexTypePrimary;
  uint8_t nodeMarks = 0;
  btCmpFn cmp = btCmp;
  Result<Bytes> (*leftmostKey)(const HandleDb&, uint32_t nodePID, uint16_t entryLen) = nullptr;
  Error parentLoadFailed;
  uint32_t (*splitAt)(const btSplitView& s) = nullptr;
  Bytes (*separator)(const btSplitView& s, uint32_t mid) = nullptr;
};

// Where a leaf splits when the new entry lands past the end of the last leaf
// of a tree: alone into the new leaf, so that keys arriving in ascending
// order leave every leaf full, where halving would leave each one half empty
// for good. Otherwise halfway. Both trees start from this.
uint32_t btFillSplitPoint(const btSplitView& s);

// Puts `entry` at ip of `leaf` (reached through `path`) and saves it; a leaf
// without room splits where the kind says, the new right leaf is linked in
// after it and named in the parent, splitting upwards as needed. Returns the
// root.
Result<uint32_t> btInsertInLeaf(const HandleDb& handle, const btTreeKind& kind, uint32_t rootPID,
                                BTPath& path, btNode& leaf, ByteView entry, uint32_t ip);

// An internal entry: the key area (cut or zero-padded to entryLen - 4
// bytes), then the child's page number.
Bytes btInternalEntry(ByteView keyArea, uint32_t child, uint16_t entryLen);

// Names rightPID (whose smallest key is promoKey) in the parent at the end of
// `path`, using the parent image kept there; splits the parent when no
// further entry would fit and continues upwards. With an empty path leftPID
// was the root and a new root names both. Returns the root.
Result<uint32_t> btPromoteIn(const HandleDb& handle, const btTreeKind& kind, uint32_t rootPID,
                             BTPath& path, uint32_t leftPID, ByteView promoKey, uint32_t rightPID);

// A new empty node on a number from NewPage; written by the first btSave.
btNode btNew(const HandleDb& handle, bool isLeaf, uint16_t entryLen,
             uint8_t indexType = IndexTypePrimary, uint8_t nodeMarks = 0);
Error btSave(const HandleDb& handle, const btNode& n);

// Inserts an entry at pos (a shorter entry is zero-padded, a longer one cut).
// False, with the node unchanged, when pos > Count or the page is full.
bool btInsEntry(btNode& n, ByteView entry, uint32_t pos);
// Removes entry pos; nothing for pos >= Count.
void btRmEntry(btNode& n, uint32_t pos);

// The first entry whose key the tree reads. An internal node sends every key
// below entry 1's through entry 0, so routing never reads entry 0's key, and
// a promotion that puts smaller keys below that entry leaves its key as it
// was: out of date, possibly above the node's other keys or its parent's
// next key. In a leaf every key is a row's. Routing and the integrity check
// both start here, so what the check holds to an order is what routing
// relies on.
inline uint32_t btFirstReadKey(const btNode& n) { return n.isLeaf() ? 0 : 1; }

// The last entry whose key is not greater than `key`, among the keys from
// btFirstReadKey on; 0 when every one of them is greater, or the node is
// empty.
uint32_t btChildIdx(const btNode& n, ByteView key, btCmpFn cmp = btCmp);
// The page number of that entry; 0 for an empty node.
uint32_t btRoute(const btNode& n, ByteView key, btCmpFn cmp = btCmp);

// The first leaf entry whose key equals `key` (whole-key comparison).
std::optional<uint32_t> btLeafFind(const btNode& n, ByteView key);
// The first leaf entry whose key is not smaller than `key`; Count if none.
uint32_t btLeafPos(const btNode& n, ByteView key);

// The leaf that `key` routes to from nodePID (btRoute at every level); the
// error of a node on the way that cannot be loaded, or of a descent that goes
// too deep.
Result<btNode> btFindLeaf(const HandleDb& handle, uint32_t nodePID, ByteView key,
                          uint16_t entryLen = btPKEntryLen);
// The leftmost leaf below nodePID, reached through entry 0 at every level.
Result<btNode> btLeftmostLeaf(const HandleDb& handle, uint32_t nodePID,
                              uint16_t entryLen = btPKEntryLen);
// A copy of that leaf's first key; empty when the leaf is empty.
Result<Bytes> btLeftmostKey(const HandleDb& handle, uint32_t nodePID,
                            uint16_t entryLen = btPKEntryLen);

}  // namespace harbor::core

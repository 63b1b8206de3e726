// What an index kind's part of the integrity check works with. The check of
// a database file walks every structure from the header down; each index is
// walked by its kind's handler (IndexHandler::CheckIndex, defined beside the
// kind's own page code), found in the handler registry by kind code. A kind
// checks itself: the walk above knows no kind by name. A walker claims the
// pages of its index, checks their shape and the index's entries against the
// rows, and reports how many live rows a row-storing kind holds.
//
// The walkers see the whole-file check only through PageClaims, so that they
// live with the index code they read and know nothing of the file above it.
// The walks several kinds share (a B-tree's nodes, a chain of entry pages,
// data pages of rows, entries matched against rows) live here, below the
// kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/index/catalog/index_meta_page.h"
#include "core/page/page.h"
#include "core/row/row_codec.h"

namespace harbor::core {

// The whole-file walk an index walker reports to. Every page a structure
// uses is claimed by it; a page claimed twice is doubly used, a page claimed
// by nothing and not on the free list is leaked.
class PageClaims {
 public:
  virtual const HandleDb& pages() const = 0;
  // Records that `owner` uses `page`. False when the walk must not go on
  // into the page: it is not a page the file can hold, or another owner has
  // it (both reported), or this owner has it already.
  virtual bool Claim(uint32_t page, const std::string& owner) = 0;
  // Reads a page; false, reported as `what`, when it cannot be read.
  virtual bool Read(uint32_t page, MutableByteView buf, const std::string& what) = 0;
  virtual void Problem(std::string text) = 0;

 protected:
  ~PageClaims() = default;
};

// The rows of a table as a row-storing index holds them: what the entries of
// the table's other indexes must name.
struct TableRows {
  std::vector<uint32_t> dataPages;   // the index's data pages that could be read
  std::unordered_set<uint64_t> ids;  // the row id of every slot, deleted rows' included
};

// What an index walker is given: its table as the catalog describes it, the
// index's record, and the owner name its pages are claimed under.
struct IndexCheck {
  PageClaims& check;
  std::string table;
  const RowSchema& schema;  // no versions when the schema could not be read
  const IndexMeta& meta;
  std::string owner;
  // For kinds that map keys to row ids: the rows of the table's first
  // row-storing index (empty when it has none), or nullptr when that index
  // could not be walked, so entries cannot be matched against rows.
  const TableRows* tableRows = nullptr;
  // Set by kinds that store rows: how many live rows the index holds, and
  // the rows themselves.
  std::optional<uint64_t> liveRows;
  TableRows stored;
};

// The row ids a data page holds: every slot's, and the live ones'.
struct PageRows {
  std::set<uint64_t> all;
  std::vector<uint64_t> live;
};
// Checks the shape of data page `dp` of a row-storing index and each live
// row on it (the caller has claimed it); none when it cannot be read or is
// not a data page.
std::optional<PageRows> CheckDataPage(IndexCheck& c, uint32_t dp);

// What is wrong with a node the trees' own reader refused, for a finding
// that already names the page: the reader's words without the page.
std::string RefusalReason(const Error& err, uint32_t pid);

// A B-tree kind as the check walks it: the node reader its own operations
// use, and the order of its keys.
struct TreeKind {
  // Reads node `pid` (of the tree's entry length) as the tree's operations
  // read it; their error for a node they refuse.
  std::function<Result<btNode>(uint32_t pid)> load;
  std::string refused;  // the finding for a refused node: "is not a node of ..."
  // The index type its nodes carry. A node the reader takes with another is
  // reported and walked all the same, as the tree's operations use it.
  uint8_t indexType = IndexTypePrimary;
  btCmpFn cmp = btCmp;
  // Keys repeat (a secondary tree): leaves split without regard for equal
  // keys, so a run of one key may reach both sides of a parent's key. Equal
  // neighbours are then sound and a parent's next key bounds the keys below
  // inclusively; otherwise keys strictly ascend and that bound is exclusive.
  bool repeats = false;
  // With repeats: the keys of leaves (as leafKey gives them) still strictly
  // ascend, within and across leaves; only the parents' keys repeat.
  bool leavesStrict = false;
  // The key of leaf entry i as `cmp` compares it with node keys.
  ByteView (*leafKey)(const btNode& leaf, uint32_t i) = nullptr;
};

// Walks the tree from `root`, claiming each node as "<owner> tree node":
// every node must load, leaves lie at one depth and link to their
// neighbours, and each key the tree reads (btFirstReadKey on) keeps the
// order within its node, along the leaves, and against the keys of the
// nodes above it. Calls visitLeaf for each leaf, in key order. A finding in
// one node is reported and the walk goes on with the others; it only stays
// out of a node it cannot read or has walked before, and stops at the depth
// no tree reaches.
void WalkTree(IndexCheck& c, uint32_t root, const TreeKind& kind,
              const std::function<void(const btNode& leaf)>& visitLeaf);

// Reports entries of `entryLen` bytes that do not hold the index's key field
// (as rows of the active version hold it) and `tail` bytes more.
void CheckEntryLen(IndexCheck& c, uint32_t entryLen, uint32_t tail);

// Walks the chain of entry pages from the index's EntryPage, claiming each
// as "<owner> entry page", and calls visit(page) for each one that reads as
// an entry page with the first page's entry length (at least minEntryLen).
// A loop, or a page that is not such a page, is reported and ends the walk.
void WalkEntryChain(IndexCheck& c, uint16_t minEntryLen,
                    const std::function<void(const btNode&)>& visit);

// Checks a stored row (8-byte row id, then a row image) against its
// table's schema: its version must be known and the image long enough for
// every slot of it. Reports under `where`; false when it does not decode.
bool CheckStoredRow(IndexCheck& c, ByteView storedRow, const std::string& where);

// An entry of an index that maps keys to row ids: key, row id.
using KeyedEntry = std::pair<Bytes, uint64_t>;
// By key (btCmp's order), then row id. Bytes' own operator< inlines to a
// memcmp that g++ -O3 misjudges as overreading.
struct KeyedEntryLess {
  bool operator()(const KeyedEntry& a, const KeyedEntry& b) const {
    const int c = btCmp(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  }
};
using KeyedEntries = std::set<KeyedEntry, KeyedEntryLess>;

// Reports an entry naming row `id` when the table holds no such row (a
// deleted one is allowed). Nothing when the rows are unknown.
void CheckEntryNamesRow(IndexCheck& c, uint64_t id);

// Every live row of the table whose version has the key field has the entry
// of its key and row id: `has` says whether the index holds that entry, or
// why it cannot tell (reported once, and no row after it is asked about).
// `where` ends the finding of a missing entry. A unique index also has each
// key on one live row only.
void CheckRowsHaveEntries(IndexCheck& c,
                          const std::function<Result<bool>(ByteView key, uint64_t id)>& has,
                          const std::string& where = "");

// Matches an index's entries, all in hand, against the rows of its table:
// both checks above.
void CheckEntriesAgainstRows(IndexCheck& c, const KeyedEntries& entries);

}  // namespace harbor::core

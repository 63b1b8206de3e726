// Index kinds are pluggable: a process-wide registry maps each one-byte index
// kind code to the handler that drives indexes of that kind, and chain-based
// kinds also to an entry codec that yields their page-level codec. Handlers
// and codecs carry no state; everything an index owns lives in its pages and
// in the EntryPage of its catalog record.
//
// The registry is built once, on first use, and only read afterwards. A code
// without a handler is a kind this build does not drive: the row operations
// skip such indexes and a lookup through one finds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

// Where an index's key field lies in a stored row (8-byte row id, then the row
// image) and how wide it is. A width of 0 means the field is not in the
// table's active schema version: such a key matches no row.
struct KeyField {
  uint32_t storedOffset = 0;
  uint32_t width = 0;

  bool operator==(const KeyField&) const = default;
};

class SecondaryIndexHandler;
class PrimaryHandler;
class TimeIndexHandler;
struct IndexCheck;  // check/index_check.h

// The operations of one index kind. `entryPage` is the first page of the
// index's own structure (a B-tree root, a first entry page; 0 for an empty
// index). Where it is passed by reference the handler may replace it and the
// caller stores the new value in the index's catalog record.
class IndexHandler {
 public:
  virtual ~IndexHandler() = default;

  // Removes the entry of the row whose indexed field equals `indexKey`.
  virtual Error Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                       KeyField field) const = 0;
  // Adds the entries of a new row: `rowData` is its row image, `indexKey` the
  // key cut from it. Returns the index's first page afterwards (also written
  // to entryPage).
  virtual Result<uint32_t> Insert(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                                  uint64_t pkID, ByteView rowData, KeyField field) const = 0;
  // Row-storing kinds return the stored row; the others a byte string whose
  // first 8 bytes are the big-endian row id of the row. None when no row has
  // the key; the error of a page that cannot be read or is damaged where the
  // row could lie.
  virtual Result<std::optional<Bytes>> Search(const HandleDb& handle, uint32_t entryPage,
                                              ByteView indexKey, KeyField field) const = 0;
  // Brings the index up to date for a changed row whose new image is
  // `rowData`; `oldKey` is what the kind locates the row or entry by.
  virtual Error Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey,
                       ByteView rowData, uint64_t pkID, KeyField field) const = 0;

  // The kind's part of the integrity check: walks the index `c` describes,
  // claims its pages, reports what is wrong with them and with its entries
  // against the table's rows, and for a row-storing kind counts its live
  // rows (see check/index_check.h). Each kind defines it beside its own page
  // code, so the whole-file check reaches every kind through the registry
  // and a new kind brings its check along.
  virtual void CheckIndex(IndexCheck& c) const = 0;

  // The handler as the interface of its kind, for the row operations that
  // drive some kinds by more than the operations above: nullptr unless the
  // handler is one. A kind answers for itself, so a registry lookup needs no
  // cast to reach it.
  virtual const SecondaryIndexHandler* asSecondary() const { return nullptr; }
  virtual const PrimaryHandler* asPrimary() const { return nullptr; }
  virtual const TimeIndexHandler* asTime() const { return nullptr; }
};

// The operations of a kind that maps keys to row ids rather than storing rows.
// Several rows may share a key, so an entry that belongs to one row is
// removed by the exact (key, row id) pair.
class SecondaryIndexHandler : public IndexHandler {
 public:
  // Removes the entry (indexKey, pkID). ErrNotFound when the index has none.
  virtual Error DeleteEntry(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                            uint64_t pkID, KeyField field) const = 0;

  const SecondaryIndexHandler* asSecondary() const final { return this; }

  // Whether an index of this kind can be kept unique: it lists every row id
  // under a key (RowIDsWithKey) in one lookup, so a write can be refused
  // before it changes a page.
  virtual bool KeepsUniqueKeys() const { return false; }
  // The row ids of every entry whose key equals `indexKey`, ascending;
  // empty when there is none. An argument error for a kind that cannot keep
  // unique keys.
  virtual Result<std::vector<uint64_t>> RowIDsWithKey(const HandleDb& handle, uint32_t entryPage,
                                                      ByteView indexKey, KeyField field) const;
};

// The page-level codec of a chain-based kind. `indexEntries` is the packed
// entry area of one entry page (the bytes from offset 32), `entryLen` the
// page's EntryLen. A codec works inside the area it is given; the entry
// page's Count and UseSize are the caller's to keep.
class IDateEntry {
 public:
  virtual ~IDateEntry() = default;

  // Starts a new data page holding the row (row id `pkID`); returns its
  // number.
  virtual Result<uint32_t> CreateDataPage(const HandleDb& handle, ByteView key, uint64_t pkID,
                                          ByteView rowData) const = 0;
  // Removes what `key` leads to. True when an entry was taken out of the area
  // (the entries after it moved down and the last slot was zeroed): the
  // caller then lowers Count by one. `indexEntries` covers the page's entries.
  virtual Result<bool> Delete(const HandleDb& handle, MutableByteView indexEntries,
                              uint32_t entryLen, ByteView key, KeyField field) const = 0;
  // `indexEntries` covers `count` + 1 entries, so that one more entry fits.
  // Returns the number of a new data page that needs an entry of its own
  // (the caller places it), or 0 when none does.
  virtual Result<uint32_t> Insert(const HandleDb& handle, MutableByteView indexEntries,
                                  uint32_t entryLen, uint32_t count, ByteView key, uint64_t pkID,
                                  ByteView rowData) const = 0;
  // `indexEntries` covers exactly the page's entries.
  virtual Result<std::optional<Bytes>> Search(const HandleDb& handle, ByteView indexEntries,
                                              uint32_t entryLen, ByteView key,
                                              KeyField field) const = 0;
  virtual Error Update(const HandleDb& handle, ByteView indexEntries, uint32_t entryLen,
                       ByteView key, uint64_t pkID, ByteView rowData, KeyField field) const = 0;
};

// The entry codec of a kind: the way to its page-level codec. Codecs hold
// nothing between calls, so one object serves every caller.
class IEntry {
 public:
  virtual ~IEntry() = default;
  virtual const IDateEntry& DataEntry() const = 0;
};

// The registry: handlers and entry codecs by index kind code, in dense tables
// since a code is one byte. A later registration for a code replaces an
// earlier one. Handler objects may serve several codes.
class ComposeType {
 public:
  void registerEntry(uint8_t indexType, std::shared_ptr<const IEntry> entry);
  void RegisterHandler(uint8_t indexType, std::shared_ptr<const IndexHandler> handler);

  // nullptr when the code has none.
  const IndexHandler* GetHandler(uint8_t t) const { return handlers_[t].get(); }
  const IEntry* GetEntryHandler(uint8_t t) const { return entries_[t].get(); }

 private:
  std::array<std::shared_ptr<const IndexHandler>, 256> handlers_{};
  std::array<std::shared_ptr<const IEntry>, 256> entries_{};
};

// Fills a registry with every index kind this build drives. Defined above the
// kinds (rows/index_kinds.cc), the one place that knows them all.
void registerIndexKinds(ComposeType& registry);

// The process-wide registry, filled by registerIndexKinds on first use (the
// first use may come from any thread) and read-only afterwards.
const ComposeType& Compose();

}  // namespace harbor::core

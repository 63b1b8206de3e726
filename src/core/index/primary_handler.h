// The primary index (kind 2): stores a table's rows in data pages and finds
// them through the primary B-tree, which maps each row id to the data page
// holding the row. A stored row is the 8-byte big-endian row id followed by
// the row image.
//
// Lookups and deletes by index key act on the row whose indexed field equals
// the key. The tree, keyed by row id, is the fast path for the usual table
// whose indexed field holds the row's own id; a row it leads to counts only
// when its field equals the key, and otherwise every data page the tree names
// is scanned for the first live row whose field does.
//
// A data page whose last live row is deleted is freed, and first every tree
// entry that still names it (those of rows deleted from it earlier included)
// is removed, so that no entry leads to the page once it is reused.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/index_handler.h"

namespace harbor::core {

class PrimaryHandler final : public IndexHandler {
 public:
  // Deletes the row Search would find. ErrNotFound when the index is empty or
  // no live row has that field value.
  Error Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
               KeyField field) const override;
  // Stores the row (row id `pkID` + `rowData`); `indexKey` and `field` are not
  // needed: the row goes where its row id routes it.
  Result<uint32_t> Insert(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, KeyField field) const override;
  // The stored row of the first live row whose indexed field equals
  // `indexKey`. A key that is not exactly the field's width finds nothing.
  std::optional<Bytes> Search(const HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                              KeyField field) const override;
  // Rewrites the stored row of row id `pkID` in place with `rowData`.
  // ErrNotFound when no live row has that id; errRowTooLarge when the new
  // stored row is longer than the one it replaces. The tree never changes.
  Error Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID, KeyField field) const override;

  // Appends an already built stored row to the data page named by the last
  // entry of the leaf `indexKey` routes to, or to a new data page when that
  // one has no room, then enters indexKey -> page into the tree. A key already
  // in the tree gets no second entry; the row is still stored. Refuses a row
  // no page can hold (errRowTooLarge). When the tree insert fails nothing is
  // stored. Returns the tree's root, also written to entryPage.
  Result<uint32_t> insertPrebuilt(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                                  ByteView storeRowData) const;

  // Delete, returning the stored row it deleted.
  Result<Bytes> deleteByIndexKey(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                                 KeyField field) const;

  // Deletes the first live row with row id `pkID`. ErrNotFound when there is
  // none.
  Error DeleteByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID) const;
};

}  // namespace harbor::core

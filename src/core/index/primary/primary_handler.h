// The primary index (kind 2): stores a table's rows in data pages and finds
// them through the primary B-tree, which maps each row id to the data page
// holding the row. A stored row is the 8-byte big-endian row id followed by
// the row image. The index's key field holds the row id itself (the table
// makes it so), so a key is an 8-byte row id and every lookup, update and
// delete is one descent of the tree to one data page, whatever order the rows
// arrived in.
//
// Row ids are unique among live rows. A delete only marks its row; the tree
// entry stays and names a page without that live row, which reads as
// absent. An insert of such a key re-points the entry to the page that takes
// the new row.
//
// A data page whose last live row is deleted is freed, and first every tree
// entry that still names it (those of rows deleted from it earlier included)
// is removed, so that no entry leads to the page once it is reused.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/registry/index_handler.h"

namespace harbor::core {

class PrimaryHandler final : public IndexHandler {
 public:
  // Deletes the live row whose row id is `indexKey` (8 bytes). ErrNotFound
  // when there is none.
  Error Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
               KeyField field) const override;
  // Stores the row (row id `pkID` + `rowData`); `indexKey` and `field` are not
  // needed: the row goes where its row id routes it. ErrKeyExists, with
  // nothing written, when a live row has that id.
  Result<uint32_t> Insert(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, KeyField field) const override;
  // The stored row of the live row whose row id is `indexKey`. A key that is
  // not 8 bytes finds nothing.
  Result<std::optional<Bytes>> Search(const HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                                      KeyField field) const override;
  // Rewrites the stored row of row id `pkID` in place with `rowData`.
  // ErrNotFound when no live row has that id; errRowTooLarge when the new
  // stored row is longer than the one it replaces. The tree never changes.
  Error Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID, KeyField field) const override;
  const PrimaryHandler* asPrimary() const override { return this; }
  // Its part of the integrity check (primary_check.cc).
  void CheckIndex(IndexCheck& c) const override;

  // Stores an already built stored row whose row id is `indexKey`. It goes
  // to the data page named by the last entry of the leaf the key routes to,
  // else to the page `appendHint` names (the page that took the previous
  // row), else to a new data page; `appendHint` then names the page used.
  // Rows arriving in key order thus fill pages in order, and rows arriving
  // in any other order still fill each page before the next. The key gets a
  // tree entry naming that page, or its stale entry is re-pointed there.
  // Refuses a row no page can hold (errRowTooLarge) and a key a live row has
  // (ErrKeyExists) before anything is written. When the tree cannot take the
  // entry nothing is stored. Returns the tree's root, also written to
  // entryPage.
  Result<uint32_t> insertPrebuilt(const HandleDb& handle, uint32_t& entryPage, uint32_t& appendHint,
                                  ByteView indexKey, ByteView storeRowData) const;
  // Insert with an append hint kept by the caller between inserts.
  Result<uint32_t> insertRow(const HandleDb& handle, uint32_t& entryPage, uint32_t& appendHint,
                             uint64_t pkID, ByteView rowData) const;

  // Delete, returning the stored row it deleted.
  Result<Bytes> deleteByKey(const HandleDb& handle, uint32_t& entryPage, ByteView key) const;

  // Deletes the live row with row id `pkID`. ErrNotFound when there is none.
  Error DeleteByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID) const;
};

}  // namespace harbor::core

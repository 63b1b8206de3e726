// The secondary B-tree index (kinds 3 and 5): maps the key field's value to
// the row ids of the rows holding it, in a secondary B-tree
// (secondary.h) whose root is the index's EntryPage. Duplicate keys
// are kept, one entry per row.
//
// Keys are exactly the key field's width: a key of another width finds
// nothing and is refused on insert.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/registry/index_handler.h"

namespace harbor::core {

class BTreeHandler final : public SecondaryIndexHandler {
 public:
  // Removes one entry with that key: the one Search finds, whatever row it
  // names. ErrNotFound when there is none.
  Error Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
               KeyField field) const override;
  // Adds (indexKey, pkID); the first insert creates the tree. Returns the
  // root, also written to entryPage; on error entryPage stays.
  Result<uint32_t> Insert(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, KeyField field) const override;
  // The 8 big-endian row-id bytes of an entry with that key.
  Result<std::optional<Bytes>> Search(const HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                                      KeyField field) const override;
  // Moves the key `oldKey` to row id pkID: Delete(oldKey), then
  // Insert(oldKey, pkID). The Delete's error stops it.
  Error Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID, KeyField field) const override;
  Error DeleteEntry(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                    KeyField field) const override;
  // Its part of the integrity check (secondary_check.cc).
  void CheckIndex(IndexCheck& c) const override;
  // A key's entries lie in one run of the leaf chain: one descent and a
  // walk along that run.
  bool KeepsUniqueKeys() const override { return true; }
  Result<std::vector<uint64_t>> RowIDsWithKey(const HandleDb& handle, uint32_t entryPage,
                                              ByteView indexKey, KeyField field) const override;
};

}  // namespace harbor::core

// The compose chain index (kind 4): a secondary index kept in a chain of entry
// pages (chain_util.h), each entry pairing a key with the row id of its row.
// Every page is sorted on its own (compose_entry_page.h); a new
// entry goes to the first page in chain order that has room, wherever its
// keys lie, or to a new page at the end of the chain. Lookups visit the pages
// in chain order. Pages are never removed; one emptied by deletes stays in
// the chain and takes entries again.
//
// Keys are exactly the key field's width; a key of another width finds
// nothing and is refused on insert, and a page whose EntryLen is not that
// width + 8 counts as damaged.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/registry/index_handler.h"

namespace harbor::core {

class ComposeChainHandler final : public SecondaryIndexHandler {
 public:
  // Removes one entry with that key, whichever row it names (see
  // DeleteEntry). ErrNotFound when no page has one.
  Error Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
               KeyField field) const override;
  // Adds (indexKey, pkID). With entryPage 0 the chain starts and entryPage
  // names its first page. A page that cannot be read or is damaged returns
  // its error with nothing written.
  Result<uint32_t> Insert(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, KeyField field) const override;
  // The 8 big-endian row-id bytes of the first entry found with that key.
  Result<std::optional<Bytes>> Search(const HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                                      KeyField field) const override;
  // Always ErrNotFound: the chain does not follow an update by itself;
  // nothing changes.
  Error Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID, KeyField field) const override;
  Error DeleteEntry(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey, uint64_t pkID,
                    KeyField field) const override;
  // Its part of the integrity check (compose_check.cc).
  void CheckIndex(IndexCheck& c) const override;

  // The page-level codec registered for this kind.
  static const IDateEntry& getDataEntry();

  Error deleteEntry(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                    KeyField field) const;
};

}  // namespace harbor::core

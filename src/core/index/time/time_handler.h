// The time index (kind 1): a row-storing index that keeps a table's rows in
// data pages chosen by time. Its entry pages form a chain (chain_util.h); each
// entry maps the time of the first row placed in a data page to that page
// (time_data_page.h). The time key is the key field's stored
// bytes, at least 8 of them (an 8-byte integer field: its big-endian value).
//
// In practice the first entry page takes every insert: a row goes to the data
// page its time picks there, or to a new data page whose entry is placed on
// that entry page in time order, or, once it is full, on a new entry page at
// the end of the chain.
//
// Lookups by time try the data page the time picks on each entry page, then
// the others; lookups by row id visit every data page, since rows are placed
// by time and not by id.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/registry/index_handler.h"

namespace harbor::core {

class TimeIndexHandler final : public IndexHandler {
 public:
  // Deletes the first live row whose time equals indexKey. A data page left
  // without a live row is freed and its entry removed. ErrNotFound when no
  // row has that time.
  Error Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
               KeyField field) const override;
  // Stores the row (pkID, rowData) by its time indexKey. The first insert
  // creates a data page and the first entry page, whose number goes to
  // entryPage. When the entry for a new data page cannot be linked into the
  // chain, the page is given back and the error returned: the row is then
  // stored nowhere.
  Result<uint32_t> Insert(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                          uint64_t pkID, ByteView rowData, KeyField field) const override;
  // The stored row of the first live row whose time equals indexKey.
  Result<std::optional<Bytes>> Search(const HandleDb& handle, uint32_t entryPage, ByteView indexKey,
                                      KeyField field) const override;
  // Rewrites the row whose time is oldKey with (pkID, rowData) in place.
  // ErrNotFound when there is none; errRowTooLarge when the new stored row
  // is longer than the old one.
  Error Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey, ByteView rowData,
               uint64_t pkID, KeyField field) const override;
  const TimeIndexHandler* asTime() const override { return this; }
  // Its part of the integrity check (time_check.cc).
  void CheckIndex(IndexCheck& c) const override;

  // The page-level codec registered for this kind.
  static const IDateEntry& getDataEntry();

  // Delete, returning the stored row it deleted.
  Result<Bytes> deleteByIndexKey(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                                 KeyField field) const;

  // By row id: the stored row of the live row with that id; its delete
  // (returning the deleted stored row, freeing a data page left without a
  // live row together with its entry); its rewrite in place with rowData.
  // The chain's entry length is the one its first page gives.
  Result<std::optional<Bytes>> FindByPK(const HandleDb& handle, uint32_t entryPage,
                                        uint64_t pkID) const;
  Result<Bytes> DeleteByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID) const;
  Error UpdateByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID,
                   ByteView rowData) const;

  // Every data page the entries name, once each, in chain and entry order;
  // the error of one that cannot be read or is not a data page.
  Result<std::vector<uint32_t>> GetDataPageIDs(const HandleDb& handle, uint32_t entryPage) const;
};

}  // namespace harbor::core

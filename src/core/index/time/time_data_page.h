// The page-level codec of the time index: which data page a row goes to, and
// finding, deleting and updating rows by time inside the data pages named by
// one entry page's entries.
//
// Time entry (EntryLen bytes): the time key of the first row placed in the
// data page (EntryLen - 4 bytes), then the data page's number (u32
// big-endian). Entries are placed (insertEntrySorted) and looked up
// (findDataPageByTime) in one order: the key bytes compared unsigned, which
// for an 8-byte integer time is its big-endian unsigned value.
//
// A row goes to the data page of the last entry whose time is not after the
// row's, or of the first entry when all are later; a page without room for it
// starts a new data page that needs an entry of its own. Pages fill up and new
// entries come in between, so a row need not lie on the page its time picks
// now: lookups try that page first, then the other pages the area names.
//
// Data pages are ordinary data pages of stored rows (8-byte big-endian row
// id, then the row image). A data page whose last live row is deleted is
// freed, and the entry naming it goes with it, so no entry ever leads to a
// page that was given back.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/datapage/data_page.h"
#include "core/index/registry/index_handler.h"

namespace harbor::core {

inline constexpr uint32_t timePageIDSize = 4;

inline const Error errTimeRowNotFound{ErrorCode::kNotFound, "row not found"};

// The entry a time is looked up in among the first n entries: the last one
// whose key part is not greater than `key`, or the first when all are; none
// when n is 0.
std::optional<uint32_t> findEntryByTime(ByteView entries, uint32_t entryLen, uint32_t n,
                                        ByteView key);
// The data page number of that entry; 0 when n is 0.
uint32_t findDataPageByTime(ByteView entries, uint32_t entryLen, uint32_t n, ByteView key);

// The stored row: pkID big-endian, then the row image.
Bytes timeStoredRow(uint64_t pkID, ByteView rowData);

// A row was just marked deleted on `page` (in memory), the data page named by
// entry `idx` of `entries`. A page that keeps a live row is saved (false). A
// page without one is freed and entry idx is taken out of the area (true: the
// caller lowers the entry page's Count and saves it). Without a FreePage
// callback the page is saved and keeps its entry.
Result<bool> retireTimeDataPage(const HandleDb& handle, DataPage& page, MutableByteView entries,
                                uint32_t entryLen, uint32_t idx);

class TimeDataPage final : public IDateEntry {
 public:
  // A new data page holding the stored row (pkID, rowData), saved.
  Result<uint32_t> CreateDataPage(const HandleDb& handle, ByteView key, uint64_t pkID,
                                  ByteView rowData) const override;
  // Deletes the first live row whose key field equals `key` (the page `key`
  // picks first, then the others); see retireTimeDataPage for what follows.
  // errTimeRowNotFound when no page has one.
  Result<bool> Delete(const HandleDb& handle, MutableByteView indexEntries, uint32_t entryLen,
                      ByteView key, KeyField field) const override;
  // Appends the row to the data page `key` picks among the first `count`
  // entries, or, when it has no room or there is no entry, to a new data
  // page whose number is returned for the caller to enter. A picked page that
  // cannot be read returns the read error.
  Result<uint32_t> Insert(const HandleDb& handle, MutableByteView indexEntries, uint32_t entryLen,
                          uint32_t count, ByteView key, uint64_t pkID,
                          ByteView rowData) const override;
  // The stored row of the first live row whose key field equals `key`.
  Result<std::optional<Bytes>> Search(const HandleDb& handle, ByteView indexEntries,
                                      uint32_t entryLen, ByteView key,
                                      KeyField field) const override;
  // Rewrites that row in place with (pkID, rowData) and saves its page.
  // errTimeRowNotFound when no page has it; errRowTooLarge when the new
  // stored row is longer.
  Error Update(const HandleDb& handle, ByteView indexEntries, uint32_t entryLen, ByteView key,
               uint64_t pkID, ByteView rowData, KeyField field) const override;
};

// The entry codec registered for the time kind: the way to TimeDataPage.
class IndexTimeEntry final : public IEntry {
 public:
  const IDateEntry& DataEntry() const override;
};

}  // namespace harbor::core

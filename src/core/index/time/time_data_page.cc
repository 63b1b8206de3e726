/*
 * Runs row operations against the data pages that one area of time entries names. Search, Delete
 * and Update share one page-trying loop and hand it a callback that says whether a page settled
 * the matter; Insert looks only at the picked page and otherwise starts a new one. The entry area
 * is never saved here: an entry owed or removed is reported through the return value, and the
 * caller finishes the job.
 */
#include "core/index/time/time_data_page.h"

#include <algorithm>
#include <utility>

#include "core/index/btree/chain_util.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// An entry length of 4 or less leaves no room for a key and counts as no entries, which also keeps
// zero out of the division. A trailing partial entry is ignored: 30 bytes at length 12 give 2.
uint32_t entryCount(ByteView entries, uint32_t entryLen) {
  return entryLen > timePageIDSize ? static_cast<uint32_t>(entries.size() / entryLen) : 0;
}

uint32_t pageOf(ByteView entries, uint32_t entryLen, uint32_t i) {
  // The number fills the entry's last 4 bytes: at length 12, entry 1 has it at 2 * 12 - 4 = 20.
  return LoadBE32(entries, size_t{i + 1} * entryLen - timePageIDSize);
}

Result<DataPage> loadDataPage(const HandleDb& handle, uint32_t pageID) {
  if (pageID == 0) return CorruptError("time index entry names page 0");
  return DataPage::LoadLinked(handle, pageID, "a time index entry");
}

// Calls attempt(i, page) with the data page of entry i, in the order a lookup
// by time tries them: the entry findEntryByTime picks, then every other entry
// in order, until an attempt returns true. A page that cannot be read or is
// not a data page is passed over, for the row may lie on another; when no
// attempt succeeds, the first such page's error is the answer, since the row
// may have been there.
template <typename Attempt>
Result<bool> tryByTime(const HandleDb& handle, ByteView entries, uint32_t entryLen, ByteView key,
                       Attempt attempt) {
  const uint32_t n = entryCount(entries, entryLen);
  const std::optional<uint32_t> first = findEntryByTime(entries, entryLen, n, key);
  if (!first) return false;
  const uint32_t firstPage = pageOf(entries, entryLen, *first);
  Error unread;
  const auto tryEntry = [&](uint32_t i) {
    Result<DataPage> page = loadDataPage(handle, pageOf(entries, entryLen, i));
    if (!page.ok()) {
      if (unread.ok()) unread = page.error();
      return false;
    }
    return attempt(i, *page);
  };
  if (tryEntry(*first)) return true;
  for (uint32_t i = 0; i < n; ++i) {
    // The loop must stop at the first true: Delete's attempt may take an entry out of this same
    // area, after which n and the later indexes no longer fit it.
    if (i != *first && pageOf(entries, entryLen, i) != firstPage && tryEntry(i)) return true;
  }
  if (!unread.ok()) return unread;
  return false;
}

}  // namespace

std::optional<uint32_t> findEntryByTime(ByteView entries, uint32_t entryLen, uint32_t n,
                                        ByteView key) {
  // Insert's area has a spare slot after its entries, so n and not the area's size must bound the
  // search; the min keeps a larger n inside the area.
  n = std::min(n, entryCount(entries, entryLen));
  if (n == 0) return std::nullopt;
  const size_t keyLen = entryLen - timePageIDSize;
  // The number of entries whose key is not greater than `key`.
  uint32_t lo = 0, hi = n;
  // Needs the entries sorted by key. With keys 10, 20, 30 and key 25, mid 1 moves lo to 2, mid 2
  // moves hi to 2, and entry 1 is picked. Among equal keys the last one wins; key 5 leaves lo at 0
  // and gets entry 0.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (compareEntryKeys(entries.subspan(size_t{mid} * entryLen, keyLen), key, keyLen) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

uint32_t findDataPageByTime(ByteView entries, uint32_t entryLen, uint32_t n, ByteView key) {
  const std::optional<uint32_t> i = findEntryByTime(entries, entryLen, n, key);
  return i ? pageOf(entries, entryLen, *i) : 0;
}

Bytes timeStoredRow(uint64_t pkID, ByteView rowData) {
  Bytes stored(8 + rowData.size());
  StoreBE64(stored, 0, pkID);
  std::copy(rowData.begin(), rowData.end(), stored.begin() + 8);
  return stored;
}

Result<bool> retireTimeDataPage(const HandleDb& handle, DataPage& page, MutableByteView entries,
                                uint32_t entryLen, uint32_t idx) {
  if (!page.AllDeleted() || !handle.FreePage) {
    if (Error err = page.Save(); !err.ok()) return err;
    return false;
  }
  // The deletion marked in memory is not written out, since the whole page goes away.
  removeAreaEntry(entries, entryLen, idx);
  handle.FreePage(page.PageID());
  return true;
}

Result<uint32_t> TimeDataPage::CreateDataPage(const HandleDb& handle, ByteView /*key*/,
                                              uint64_t pkID, ByteView rowData) const {
  // Checked before a page is allocated, so an oversized row costs none.
  if (8 + rowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  DataPage page = DataPage::New(handle);
  const Bytes stored = timeStoredRow(pkID, rowData);
  Error err = page.AppendRow(stored) ? page.Save() : errRowTooLarge;
  // No entry names the new page yet, so on failure it must be given back here or nothing would
  // lead to it.
  if (!err.ok()) {
    if (handle.FreePage) handle.FreePage(page.PageID());
    return err;
  }
  return page.PageID();
}

Result<uint32_t> TimeDataPage::Insert(const HandleDb& handle, MutableByteView indexEntries,
                                      uint32_t entryLen, uint32_t count, ByteView key,
                                      uint64_t pkID, ByteView rowData) const {
  const uint32_t dp = findDataPageByTime(indexEntries, entryLen, count, key);
  if (dp == 0) return CreateDataPage(handle, key, pkID, rowData);
  Result<DataPage> page = DataPage::Load(handle, dp);
  if (!page.ok()) return page.error();
  if (!page->IsDataPage())
    return CorruptError("time index entry names page " + std::to_string(dp) + ", not a data page");
  const Bytes stored = timeStoredRow(pkID, rowData);
  // Nothing has been saved to the picked page at this point, so its copy in memory can simply be
  // dropped.
  if (page->IsFull(stored.size()) || !page->AppendRow(stored)) {
    return CreateDataPage(handle, key, pkID, rowData);
  }
  if (Error err = page->Save(); !err.ok()) return err;
  // 0 tells the caller that no new entry is owed.
  return 0u;
}

Result<std::optional<Bytes>> TimeDataPage::Search(const HandleDb& handle, ByteView indexEntries,
                                                  uint32_t entryLen, ByteView key,
                                                  KeyField field) const {
  std::optional<Bytes> row;
  const Result<bool> tried =
      tryByTime(handle, indexEntries, entryLen, key, [&](uint32_t, DataPage& page) {
        row = page.FindRowByIndexKey(key, field.storedOffset, field.width);
        return row.has_value();
      });
  if (!tried.ok()) return tried.error();
  return row;
}

Result<bool> TimeDataPage::Delete(const HandleDb& handle, MutableByteView indexEntries,
                                  uint32_t entryLen, ByteView key, KeyField field) const {
  // Stays unset when no page has the key; otherwise holds what retiring gave, errors included. The
  // attempt returns true even if that failed, so a second row with the same key is not deleted as
  // well.
  std::optional<Result<bool>> retired;
  const Result<bool> tried =
      tryByTime(handle, indexEntries, entryLen, key, [&](uint32_t i, DataPage& page) {
        if (!page.DeleteByIndexKey(key, field.storedOffset, field.width)) return false;
        retired = retireTimeDataPage(handle, page, indexEntries, entryLen, i);
        return true;
      });
  if (!tried.ok()) return tried.error();
  if (!retired) return errTimeRowNotFound;
  return std::move(*retired);
}

Error TimeDataPage::Update(const HandleDb& handle, ByteView indexEntries, uint32_t entryLen,
                           ByteView key, uint64_t pkID, ByteView rowData, KeyField field) const {
  const Bytes stored = timeStoredRow(pkID, rowData);
  Error result = errTimeRowNotFound;
  const Result<bool> tried =
      tryByTime(handle, indexEntries, entryLen, key, [&](uint32_t, DataPage& page) {
        result = page.FindAndUpdateByIndexKey(key, field.storedOffset, field.width, stored);
        // Only a not-found result moves on to the next page; another error means this page decided
        // the outcome.
        return !result.Is(errNotFound);
      });
  if (!tried.ok()) return tried.error();
  return result;
}

const IDateEntry& IndexTimeEntry::DataEntry() const {
  static const TimeDataPage codec;
  return codec;
}

}  // namespace harbor::core

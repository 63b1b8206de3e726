#include "core/index/time/time_handler.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/index/btree/chain_util.h"
#include "core/index/datapage/data_page.h"
#include "core/index/time/time_data_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint32_t kMinTimeKey = 8;

// The entry length of the index's pages: the key field's width (8 bytes or
// more, since every lookup reads 8 key bytes) + the page number.
std::optional<uint16_t> entryLenOf(KeyField field) {
  if (field.width < kMinTimeKey || field.width + timePageIDSize > btEntryArea) return std::nullopt;
  return static_cast<uint16_t>(field.width + timePageIDSize);
}

// The entry length of a chain as its first page gives it, for operations
// that have no key to derive it from; none for an empty chain.
Result<std::optional<uint16_t>> chainEntryLen(const HandleDb& handle, uint32_t entryPage) {
  if (entryPage == 0) return std::optional<uint16_t>();
  const Result<btNode> first = btLoad(handle, entryPage, 0);
  if (!first.ok()) return first.error();
  if (!first->isLeaf() || first->entryLen() < kMinTimeKey + timePageIDSize) {
    return chainPageError(entryPage);
  }
  return std::optional<uint16_t>(first->entryLen());
}

std::optional<uint16_t> entryLenFor(ByteView key, KeyField field) {
  if (key.size() != field.width) return std::nullopt;
  return entryLenOf(field);
}

Error badTimeKey(ByteView key, KeyField field) {
  return InvalidArgument("time index key of " + std::to_string(key.size()) +
                         " bytes for a field of " + std::to_string(field.width) +
                         "; a time key is the field's 8 or more bytes");
}

// The live row with that id on a page, wherever it lies: a time index places
// rows by time, so their ids follow no order on the page.
std::optional<Bytes> rowWithID(const DataPage& page, uint64_t pkID) {
  const ByteView img = page.Image();
  for (const DataSlot& s : DataSlots(img, page.DataEnd(), page.Count())) {
    if (!s.deleted && s.rowLen >= 8 && LoadBE64(img, s.rowStart) == pkID) {
      return Bytes(img.begin() + s.rowStart, img.begin() + s.next());
    }
  }
  return std::nullopt;
}

// Calls visit(entryPage, idx, dataPage) for the data page named by each entry
// of the chain, each page once, in chain and entry order, until visit returns
// true. An entry naming a page that cannot be read or is not a data page is
// passed over, for what is sought may lie on another; when visit never
// returns true, the first such page's error is the result, since it may have
// been there. The entry page is the caller's to change and save.
template <typename Visit>
Result<bool> forEachDataPage(const HandleDb& handle, uint32_t entryPage, uint16_t el, Visit visit) {
  std::unordered_set<uint32_t> seen;
  Error unread;
  Result<bool> walked = walkChain(handle, entryPage, el, [&](btNode& page) {
    for (uint32_t i = 0; i < page.count(); ++i) {
      const uint32_t dp = page.pid(i);
      if (dp == 0 || !seen.insert(dp).second) continue;
      Result<DataPage> data = DataPage::LoadLinked(handle, dp, "a time index entry");
      if (!data.ok()) {
        if (unread.ok()) unread = data.error();
        continue;
      }
      if (visit(page, i, *data)) return true;
    }
    return false;
  });
  if (walked.ok() && !*walked && !unread.ok()) return unread;
  return walked;
}

Bytes timeEntry(ByteView key, uint32_t dataPage, uint16_t el) {
  Bytes entry(key.begin(), key.end());
  entry.resize(el);
  StoreBE32(entry, el - timePageIDSize, dataPage);
  return entry;
}

}  // namespace

const IDateEntry& TimeIndexHandler::getDataEntry() {
  if (const IEntry* e = Compose().GetEntryHandler(IndexTypeTime)) return e->DataEntry();
  static const TimeDataPage codec;
  return codec;
}

Result<uint32_t> TimeIndexHandler::Insert(const HandleDb& handle, uint32_t& entryPage,
                                          ByteView indexKey, uint64_t pkID, ByteView rowData,
                                          KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(indexKey, field);
  if (!el) return badTimeKey(indexKey, field);
  if (8 + rowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  const IDateEntry& codec = getDataEntry();

  // The first entry page whose codec takes the row decides; one whose picked
  // data page cannot be read passes the row on to the next.
  bool stored = false;
  uint32_t newDataPage = 0;
  Error placeErr;
  bool placed = false;
  Result<bool> walked = walkChain(handle, entryPage, *el, [&](btNode& page) {
    const uint32_t count = page.count();
    const bool full = page.useSize() + *el > kPageSize;
    Bytes copy;
    MutableByteView area;
    if (full) {
      // The codec only reads the entries of a full page; the spare slot it
      // is owed lies in a copy, past the end of the page.
      const ByteView entries = page.entries(0, count);
      copy.assign(size_t{count + 1} * *el, 0);
      std::copy(entries.begin(), entries.end(), copy.begin());
      area = copy;
    } else {
      area = page.entries(0, count + 1);
    }
    Result<uint32_t> r = codec.Insert(handle, area, *el, count, indexKey, pkID, rowData);
    if (!r.ok()) return false;
    stored = true;
    newDataPage = *r;
    if (newDataPage != 0 && !full) {
      insertEntrySorted(page, timeEntry(indexKey, newDataPage, *el));
      placeErr = btSave(handle, page);
      placed = true;
    }
    return true;
  });
  if (!walked.ok()) return walked.error();
  if (stored && newDataPage == 0) return entryPage;

  const auto giveBack = [&](Error err) {
    if (handle.FreePage) handle.FreePage(newDataPage);
    return err;
  };
  if (placed) {
    if (!placeErr.ok()) return giveBack(placeErr);
    return entryPage;
  }
  if (!stored) {
    // No entry page took the row (the chain is empty, or every picked data
    // page was unreadable): it starts a data page of its own.
    Result<uint32_t> created = codec.CreateDataPage(handle, indexKey, pkID, rowData);
    if (!created.ok()) return created.error();
    newDataPage = *created;
  }
  uint32_t last = 0;
  if (entryPage != 0) {
    Result<uint32_t> end = chainLastPage(handle, entryPage, *el);
    if (!end.ok()) return giveBack(end.error());
    last = *end;
  }
  if (Error err =
          writeToNewIndexPage(handle, entryPage, timeEntry(indexKey, newDataPage, *el), last);
      !err.ok()) {
    return giveBack(err);
  }
  return entryPage;
}

Result<std::optional<Bytes>> TimeIndexHandler::Search(const HandleDb& handle, uint32_t entryPage,
                                                      ByteView indexKey, KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(indexKey, field);
  if (!el) return std::optional<Bytes>();
  const IDateEntry& codec = getDataEntry();
  Result<std::optional<Bytes>> row = std::optional<Bytes>();
  // A damaged entry page ends the search with its error.
  const Result<bool> walked = walkChain(handle, entryPage, *el, [&](btNode& page) {
    row = codec.Search(handle, page.entries(0, page.count()), *el, indexKey, field);
    return !row.ok() || row->has_value();
  });
  if (!walked.ok()) return walked.error();
  return row;
}

Error TimeIndexHandler::Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                               KeyField field) const {
  Result<Bytes> deleted = deleteByIndexKey(handle, entryPage, indexKey, field);
  return deleted.ok() ? Error() : deleted.error();
}

Result<Bytes> TimeIndexHandler::deleteByIndexKey(const HandleDb& handle, uint32_t& entryPage,
                                                 ByteView indexKey, KeyField field) const {
  // The codec's delete marks the very row its search finds: both try the
  // pages in one order and take the first live row with the key.
  Result<std::optional<Bytes>> row = Search(handle, entryPage, indexKey, field);
  if (!row.ok()) return row.error();
  if (!*row) return ErrNotFound;
  const uint16_t el = *entryLenFor(indexKey, field);
  const IDateEntry& codec = getDataEntry();
  Error err = ErrNotFound;
  Result<bool> walked = walkChain(handle, entryPage, el, [&](btNode& page) {
    Result<bool> r = codec.Delete(handle, page.entries(0, page.count()), el, indexKey, field);
    if (!r.ok()) {
      if (r.error().Is(ErrNotFound)) return false;
      err = r.error();
      return true;
    }
    err = Error();
    if (*r) {
      page.setCount(page.count() - 1);
      err = btSave(handle, page);
    }
    return true;
  });
  if (!walked.ok()) return walked.error();
  if (!err.ok()) return err;
  return std::move(**row);
}

Error TimeIndexHandler::Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey,
                               ByteView rowData, uint64_t pkID, KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(oldKey, field);
  if (!el) return ErrNotFound;
  const IDateEntry& codec = getDataEntry();
  Error err = ErrNotFound;
  Result<bool> walked = walkChain(handle, entryPage, *el, [&](btNode& page) {
    err = codec.Update(handle, page.entries(0, page.count()), *el, oldKey, pkID, rowData, field);
    return !err.Is(ErrNotFound);
  });
  if (!walked.ok()) return walked.error();
  return err.Is(ErrNotFound) ? ErrNotFound : err;
}

Result<std::optional<Bytes>> TimeIndexHandler::FindByPK(const HandleDb& handle, uint32_t entryPage,
                                                        uint64_t pkID) const {
  const Result<std::optional<uint16_t>> el = chainEntryLen(handle, entryPage);
  if (!el.ok()) return el.error();
  if (!*el) return std::optional<Bytes>();
  std::optional<Bytes> row;
  const Result<bool> walked =
      forEachDataPage(handle, entryPage, **el, [&](btNode&, uint32_t, DataPage& page) {
        row = rowWithID(page, pkID);
        return row.has_value();
      });
  if (!walked.ok()) return walked.error();
  return row;
}

Result<Bytes> TimeIndexHandler::DeleteByPK(const HandleDb& handle, uint32_t& entryPage,
                                           uint64_t pkID) const {
  const Result<std::optional<uint16_t>> len = chainEntryLen(handle, entryPage);
  if (!len.ok()) return len.error();
  if (!*len) return ErrNotFound;
  const std::optional<uint16_t> el = *len;
  const Bytes key = EncodeBE64(pkID);
  std::optional<Bytes> row;
  Error err;
  Result<bool> walked =
      forEachDataPage(handle, entryPage, *el, [&](btNode& page, uint32_t i, DataPage& data) {
        row = rowWithID(data, pkID);
        if (!row || !data.DeleteByPK(key)) return false;
        Result<bool> retired =
            retireTimeDataPage(handle, data, page.entries(0, page.count()), *el, i);
        if (!retired.ok()) {
          err = retired.error();
        } else if (*retired) {
          page.setCount(page.count() - 1);
          err = btSave(handle, page);
        }
        return true;
      });
  if (!walked.ok()) return walked.error();
  if (!row) return ErrNotFound;
  if (!err.ok()) return err;
  return std::move(*row);
}

Error TimeIndexHandler::UpdateByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID,
                                   ByteView rowData) const {
  const Result<std::optional<uint16_t>> len = chainEntryLen(handle, entryPage);
  if (!len.ok()) return len.error();
  if (!*len) return ErrNotFound;
  const std::optional<uint16_t> el = *len;
  const Bytes stored = timeStoredRow(pkID, rowData);
  const ByteView key = ByteView(stored).first(8);
  Error err = ErrNotFound;
  Result<bool> walked =
      forEachDataPage(handle, entryPage, *el, [&](btNode&, uint32_t, DataPage& page) {
        err = page.UpdateByPK(key, stored);
        return !err.Is(errNotFound);
      });
  if (!walked.ok()) return walked.error();
  return err;
}

Result<std::vector<uint32_t>> TimeIndexHandler::GetDataPageIDs(const HandleDb& handle,
                                                               uint32_t entryPage) const {
  std::vector<uint32_t> ids;
  const Result<std::optional<uint16_t>> el = chainEntryLen(handle, entryPage);
  if (!el.ok()) return el.error();
  if (!*el) return ids;
  const Result<bool> walked =
      forEachDataPage(handle, entryPage, **el, [&](btNode&, uint32_t, DataPage& page) {
        ids.push_back(page.PageID());
        return false;
      });
  if (!walked.ok()) return walked.error();
  return ids;
}

}  // namespace harbor::core

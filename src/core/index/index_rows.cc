// The row operations of a table, driven over every index in its catalog: the
// row-storing (primary-like) indexes keep the rows, the other (secondary)
// indexes map their keys to row ids.
#include <algorithm>
#include <unordered_set>

#include "core/index/btree/primary.h"
#include "core/index/datapage/data_page.h"
#include "core/index/index_handler.h"
#include "core/index/index_meta_page.h"
#include "core/index/primary_handler.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

const Error errNoRowStore{ErrorCode::kNoRowStore, "no index of the table can store the row"};

bool isPrimaryLike(uint8_t type) { return type == IndexTypePrimary || type == IndexTypeTime; }

// Where the key of `meta` lies in a row image: the slot of its first field in
// the version the image names, when the image holds that slot completely.
std::optional<FieldSlot> keySlot(ByteView rowData, const IndexMeta& meta, const RowSchema& schema) {
  if (meta.FieldCnt == 0 || rowData.empty()) return std::nullopt;
  const std::optional<FieldSlot> slot = findFieldSlot(schema, rowData[0], meta.FieldIDs[0]);
  if (!slot || uint64_t{slot->offset} + slot->size > rowData.size()) return std::nullopt;
  return slot;
}

std::optional<ByteView> keyView(ByteView rowData, const IndexMeta& meta, const RowSchema& schema) {
  const std::optional<FieldSlot> slot = keySlot(rowData, meta, schema);
  if (!slot) return std::nullopt;
  return rowData.subspan(slot->offset, slot->size);
}

// Where the index's key field lies in a stored row of the active version.
KeyField keyFieldOf(const IndexMeta& meta, const RowSchema& schema) {
  if (meta.FieldCnt == 0) return {};
  const std::optional<FieldSlot> slot =
      findFieldSlot(schema, schema.activeVersion, meta.FieldIDs[0]);
  if (!slot) return {};
  return KeyField{kRowIDSize + slot->offset, slot->size};
}

// Writes a changed EntryPage into the record and rewrites the record.
Error storeEntryPage(IndexMetaPage& catalog, IndexMeta& meta, uint32_t entryPage) {
  if (meta.EntryPage == entryPage) return Error();
  meta.EntryPage = entryPage;
  return catalog.saveMeta(meta);
}

const IndexHandler* handlerOf(const IndexMeta& meta) {
  return Compose().GetHandler(meta.IndexType);
}

// The loaded data page `pageID` when it is one; a damaged link naming a page
// of another kind counts as no page.
std::optional<DataPage> loadDataPage(const HandleDb& handle, uint32_t pageID) {
  Result<DataPage> page = DataPage::Load(handle, pageID);
  if (!page.ok() || !page->IsDataPage()) return std::nullopt;
  return std::move(page).value();
}

bool mayHold(const DataPage& page, uint64_t pkID) {
  return page.Count() > 0 && page.MinPK() <= pkID && pkID <= page.MaxPK();
}

// Calls visit(dataPageID) for every nonzero data page number named by the
// entries of a time index, walking its entry pages from `entryPage` along
// NextPage, until visit returns true. The walk ends at a page that cannot be
// read, is not an entry page, or was already visited; a Count beyond the page
// is cut to the entries that fit.
template <typename Visit>
void forEachTimeDataPage(const HandleDb& handle, uint32_t entryPage, Visit visit) {
  std::unordered_set<uint32_t> seen;
  Bytes page = NewPageBuffer();
  for (uint32_t pid = entryPage; pid != 0 && seen.insert(pid).second;
       pid = LoadLE32(page, hdr::kNextPage)) {
    if (!handle.ReadPage(pid, page).ok()) return;
    const IndexHead head = IndexHead::Read(page);
    if (head.Hdr.Type != IndexDataIndex || head.EntryLen < 4) return;
    const uint32_t n = std::min(head.Count, (kPageSize - IndexHeadSize) / head.EntryLen);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t end = IndexHeadSize + (i + 1) * head.EntryLen;
      const uint32_t dp = LoadBE32(page, end - 4);
      if (dp != 0 && visit(dp)) return;
    }
  }
}

}  // namespace

std::optional<Bytes> IndexMetaPage::extractIndexKey(ByteView rowData, const IndexMeta& meta,
                                                    const RowSchema& schema) const {
  const std::optional<ByteView> key = keyView(rowData, meta, schema);
  if (!key) return std::nullopt;
  return Bytes(key->begin(), key->end());
}

bool IndexMetaPage::canStoreRow(ByteView rowData, const RowSchema& schema) const {
  return std::any_of(metas_.begin(), metas_.end(), [&](const IndexMeta& m) {
    return !m.IsDeleted() && isPrimaryLike(m.IndexType) && handlerOf(m) != nullptr &&
           keySlot(rowData, m, schema).has_value();
  });
}

Error IndexMetaPage::InsertRow(const RowSchema& schema, uint64_t pkID, ByteView rowData) {
  primaryDPs_.clear();
  // Refused before any index is touched, so that no secondary index gains a
  // key for a row that is then stored nowhere.
  if (kRowIDSize + rowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  if (!canStoreRow(rowData, schema)) return errNoRowStore;
  for (IndexMeta& m : metas_) {
    if (m.IsDeleted()) continue;
    const IndexHandler* h = handlerOf(m);
    if (h == nullptr) continue;
    const std::optional<ByteView> key = keyView(rowData, m, schema);
    if (!key) continue;
    uint32_t entryPage = m.EntryPage;
    Result<uint32_t> r = h->Insert(handle_, entryPage, *key, pkID, rowData, keyFieldOf(m, schema));
    if (!r.ok()) return r.error();
    if (Error err = storeEntryPage(*this, m, entryPage); !err.ok()) return err;
  }
  return Error();
}

std::optional<Bytes> IndexMetaPage::SearchByIndex(std::string_view idxName, ByteView indexKey,
                                                  const RowSchema& schema) {
  const IndexMeta* m = findIndexMetaByName(idxName);
  if (m == nullptr) return std::nullopt;
  const IndexHandler* h = handlerOf(*m);
  if (h == nullptr) return std::nullopt;
  std::optional<Bytes> r = h->Search(handle_, m->EntryPage, indexKey, keyFieldOf(*m, schema));
  if (!r || isPrimaryLike(m->IndexType)) return r;
  if (r->size() < kRowIDSize) return std::nullopt;
  return ResolveByPK(LoadBE64(*r, 0));
}

std::optional<Bytes> IndexMetaPage::ResolveByPK(uint64_t pkID) {
  const Bytes key = EncodeBE64(pkID);
  const auto it = std::find_if(metas_.begin(), metas_.end(), [](const IndexMeta& m) {
    return !m.IsDeleted() && isPrimaryLike(m.IndexType) && handlerOf(m) != nullptr;
  });
  if (it == metas_.end()) return std::nullopt;

  if (it->IndexType == IndexTypeTime) {
    std::optional<Bytes> row;
    forEachTimeDataPage(handle_, it->EntryPage, [&](uint32_t dp) {
      if (std::optional<DataPage> page = loadDataPage(handle_, dp)) row = page->FindRowByPK(key);
      return row.has_value();
    });
    return row;
  }

  if (primaryDPs_.empty()) primaryDPs_ = GetDataPageIDs(handle_, it->EntryPage);
  const std::vector<uint32_t>& dps = primaryDPs_;
  // The pages come in key order and each holds a run of ascending ids, so
  // the first page whose largest id is not below pkID is where it should be.
  size_t left = 0, right = dps.size();
  while (left < right) {
    const size_t mid = left + (right - left) / 2;
    const std::optional<DataPage> page = loadDataPage(handle_, dps[mid]);
    if (!page || page->Count() == 0 || page->MaxPK() < pkID) {
      left = mid + 1;
    } else {
      right = mid;
    }
  }
  const auto lookIn = [&](size_t i) -> std::optional<Bytes> {
    const std::optional<DataPage> page = loadDataPage(handle_, dps[i]);
    if (!page || !mayHold(*page, pkID)) return std::nullopt;
    return page->FindRowByPK(key);
  };
  if (left < dps.size()) {
    if (std::optional<Bytes> row = lookIn(left)) return row;
  }
  // Ranges of pages can overlap (a row appended out of order, an unreadable
  // page misleading the bisection): the other pages decide.
  for (size_t i = 0; i < dps.size(); ++i) {
    if (i == left) continue;
    if (std::optional<Bytes> row = lookIn(i)) return row;
  }
  return std::nullopt;
}

Error IndexMetaPage::DeleteByKey(std::string_view idxName, ByteView indexKey,
                                 const RowSchema& schema) {
  primaryDPs_.clear();
  if (!primaryLink_) buildPrimaryLink();
  IndexMeta* m = findIndexMetaByName(idxName);
  if (m == nullptr) return ErrNotFound;
  const IndexHandler* h = handlerOf(*m);
  if (h == nullptr) return ErrNotFound;
  const KeyField field = keyFieldOf(*m, schema);

  if (m->IndexType == IndexTypeTime) {
    uint32_t entryPage = m->EntryPage;
    Error err = h->Delete(handle_, entryPage, indexKey, field);
    if (Error stored = storeEntryPage(*this, *m, entryPage); err.ok()) err = stored;
    return err;
  }

  if (m->IndexType == IndexTypePrimary) {
    // Kind 2 is always served by the primary handler. The secondary keys
    // removed below are cut from the very row it deleted.
    const auto* primary = dynamic_cast<const PrimaryHandler*>(h);
    if (primary == nullptr) return ErrNotFound;
    uint32_t entryPage = m->EntryPage;
    Result<Bytes> old = primary->deleteByIndexKey(handle_, entryPage, indexKey, field);
    Error err = old.ok() ? Error() : old.error();
    if (Error stored = storeEntryPage(*this, *m, entryPage); err.ok()) err = stored;
    if (!err.ok()) return err;
    if (old->size() < kRowIDSize) return Error();

    const ByteView oldImage = ByteView(*old).subspan(kRowIDSize);
    for (size_t i = 0; i < metas_.size(); ++i) {
      IndexMeta& sec = metas_[i];
      if (sec.IsDeleted() || primaryOf(i) != m) continue;
      const IndexHandler* sh = handlerOf(sec);
      const std::optional<ByteView> key = keyView(oldImage, sec, schema);
      if (sh == nullptr || !key) continue;
      uint32_t secEntry = sec.EntryPage;
      // A secondary index that had no key for the row has nothing to remove.
      (void)sh->Delete(handle_, secEntry, *key, keyFieldOf(sec, schema));
      if (Error stored = storeEntryPage(*this, sec, secEntry); !stored.ok()) return stored;
    }
    return Error();
  }

  // A secondary index: the row goes from its primary, then the key from here.
  const std::optional<Bytes> hit = h->Search(handle_, m->EntryPage, indexKey, field);
  if (!hit || hit->size() < kRowIDSize) return ErrNotFound;
  const uint64_t pkID = LoadBE64(*hit, 0);
  IndexMeta* p = primaryOf(static_cast<size_t>(m - metas_.data()));
  const IndexHandler* ph = p != nullptr ? handlerOf(*p) : nullptr;
  if (ph != nullptr && p->IndexType == IndexTypeTime) {
    const Bytes key = EncodeBE64(pkID);
    Error saved;
    forEachTimeDataPage(handle_, p->EntryPage, [&](uint32_t dp) {
      std::optional<DataPage> page = loadDataPage(handle_, dp);
      if (!page || !page->DeleteByPK(key)) return false;
      // Kept even when its last live row went: the time entry naming the
      // page stays, and must not lead to a page that was freed and reused.
      saved = page->Save();
      return true;
    });
    if (!saved.ok()) return saved;
  } else if (ph != nullptr) {
    if (const auto* primary = dynamic_cast<const PrimaryHandler*>(ph)) {
      uint32_t entryPage = p->EntryPage;
      // A row already gone leaves only this index's stale key to remove.
      Error err = primary->DeleteByPK(handle_, entryPage, pkID);
      if (Error stored = storeEntryPage(*this, *p, entryPage); err.ok()) err = stored;
      if (!err.ok() && !err.Is(ErrNotFound)) return err;
    }
  }
  uint32_t entryPage = m->EntryPage;
  Error err = h->Delete(handle_, entryPage, indexKey, field);
  if (Error stored = storeEntryPage(*this, *m, entryPage); err.ok()) err = stored;
  return err;
}

Error IndexMetaPage::UpdateByKey(std::string_view /*idxName*/, ByteView /*indexKey*/,
                                 ByteView newRowData, uint64_t pkID, const RowSchema& schema) {
  if (!primaryLink_) buildPrimaryLink();
  const auto it = std::find_if(metas_.begin(), metas_.end(), [](const IndexMeta& m) {
    return !m.IsDeleted() && isPrimaryLike(m.IndexType) && handlerOf(m) != nullptr;
  });
  if (it == metas_.end()) return errNoRowStore;
  if (kRowIDSize + newRowData.size() > DataPageMaxRowSize) return errRowTooLarge;

  // The row-storing index locates the row by its id (a time index by the
  // key it is given). Should it refuse, the row is unchanged, and so must
  // the other indexes' keys be.
  const Bytes pkKey = EncodeBE64(pkID);
  uint32_t entryPage = it->EntryPage;
  Error err =
      handlerOf(*it)->Update(handle_, entryPage, pkKey, newRowData, pkID, keyFieldOf(*it, schema));
  if (Error stored = storeEntryPage(*this, *it, entryPage); err.ok()) err = stored;
  if (!err.ok()) return err;

  for (IndexMeta& m : metas_) {
    if (m.IsDeleted() || isPrimaryLike(m.IndexType)) continue;
    const IndexHandler* h = handlerOf(m);
    const std::optional<ByteView> key = keyView(newRowData, m, schema);
    if (h == nullptr || !key) continue;
    uint32_t secEntry = m.EntryPage;
    // Not every kind can follow an update (a compose chain reports every key
    // as missing); the row itself is already updated.
    (void)h->Update(handle_, secEntry, *key, newRowData, pkID, keyFieldOf(m, schema));
    if (Error stored = storeEntryPage(*this, m, secEntry); !stored.ok()) return stored;
  }
  return Error();
}

uint64_t IndexMetaPage::maxStoredRowID() {
  uint64_t maxID = 0;
  const auto take = [&](uint32_t dp) {
    if (std::optional<DataPage> page = loadDataPage(handle_, dp); page && page->Count() > 0) {
      maxID = std::max(maxID, page->MaxPK());
    }
    return false;
  };
  for (const IndexMeta& m : metas_) {
    if (m.IsDeleted() || handlerOf(m) == nullptr) continue;
    if (m.IndexType == IndexTypePrimary) {
      for (uint32_t dp : GetDataPageIDs(handle_, m.EntryPage)) take(dp);
    } else if (m.IndexType == IndexTypeTime) {
      forEachTimeDataPage(handle_, m.EntryPage, take);
    }
  }
  return maxID;
}

}  // namespace harbor::core

// The row operations of a table, driven over every index in its catalog: the
// row-storing (primary-like) indexes keep the rows, the other (secondary)
// indexes map their keys to row ids.
#include <algorithm>
#include <string>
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

std::string quoted(std::string_view s) {
  std::string q(1, '"');
  q.append(s).push_back('"');
  return q;
}

// The name of the index's key field, for error texts.
std::string keyFieldName(const IndexMeta& meta, const RowSchema& schema) {
  if (meta.FieldCnt == 0 || meta.FieldIDs[0] >= schema.fields.size()) {
    std::string name = "field #";
    name += std::to_string(meta.FieldCnt == 0 ? 0 : meta.FieldIDs[0]);
    return name;
  }
  return schema.fields[meta.FieldIDs[0]].FieldName;
}

// A search, update or delete key must be exactly the key field's stored
// bytes: any other width can match no row, and is a caller's mistake.
Error checkKeyWidth(const IndexMeta& meta, ByteView key, const RowSchema& schema) {
  const KeyField field = keyFieldOf(meta, schema);
  if (field.width == 0) {
    return InvalidArgument(
        "index " + quoted(meta.Name()) +
        " is keyed by a field the table's rows do not hold: " + keyFieldName(meta, schema));
  }
  if (key.size() == field.width) return Error();
  return InvalidArgument("key of " + std::to_string(key.size()) + " bytes for index " +
                         quoted(meta.Name()) + ", whose key field is " +
                         std::to_string(field.width) + " bytes: " + keyFieldName(meta, schema));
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

bool isLivePrimary(const IndexMeta& m) {
  return !m.IsDeleted() && m.IndexType == IndexTypePrimary && handlerOf(m) != nullptr;
}

// The loaded data page `pageID` when it is one; a damaged link naming a page
// of another kind counts as no page.
std::optional<DataPage> loadDataPage(const HandleDb& handle, uint32_t pageID) {
  Result<DataPage> page = DataPage::Load(handle, pageID);
  if (!page.ok() || !page->IsDataPage()) return std::nullopt;
  return std::move(page).value();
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

IndexMeta* IndexMetaPage::primaryIndex() {
  const auto it = std::find_if(metas_.begin(), metas_.end(), isLivePrimary);
  return it == metas_.end() ? nullptr : &*it;
}

Result<FieldSlot> IndexMetaPage::primaryKeySlot(const IndexMeta& meta,
                                                const RowSchema& schema) const {
  const uint8_t pos = meta.FieldCnt == 0 ? 0 : meta.FieldIDs[0];
  const bool isU64 = meta.FieldCnt != 0 && pos < schema.fields.size() &&
                     schema.fields[pos].FieldType == FieldType_8byte;
  const std::optional<FieldSlot> slot =
      isU64 ? findFieldSlot(schema, schema.activeVersion, pos) : std::nullopt;
  if (!slot) {
    // A file written before primary keys were row ids may hold such an index:
    // its rows cannot be found by key, so nothing is written through it.
    return InvalidArgument("primary index " + quoted(meta.Name()) +
                           " is not keyed by an 8-byte unsigned integer field, so rows of this "
                           "table cannot be written: " +
                           keyFieldName(meta, schema));
  }
  return *slot;
}

Error IndexMetaPage::checkWritable(const RowSchema& schema) const {
  for (const IndexMeta& m : metas_) {
    if (!isLivePrimary(m)) continue;
    if (Result<FieldSlot> slot = primaryKeySlot(m, schema); !slot.ok()) return slot.error();
  }
  return Error();
}

Error IndexMetaPage::InsertRow(const RowSchema& schema, uint64_t pkID, ByteView rowData) {
  // Everything that can refuse the row does so before any index is touched,
  // so that no index gains an entry for a row that is then stored nowhere.
  if (kRowIDSize + rowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  if (!canStoreRow(rowData, schema)) return errNoRowStore;
  if (Error err = checkWritable(schema); !err.ok()) return err;
  const Bytes rowID = EncodeBE64(pkID);
  for (const IndexMeta& m : metas_) {
    if (!isLivePrimary(m)) continue;
    const std::optional<ByteView> key = keyView(rowData, m, schema);
    if (key && !std::equal(key->begin(), key->end(), rowID.begin(), rowID.end())) {
      return InvalidArgument("row id " + std::to_string(pkID) +
                             " differs from the row's key: " + keyFieldName(m, schema));
    }
  }
  // The row-storing indexes first: the primary refuses a key a live row has
  // (ErrKeyExists) before the other indexes are given the row.
  for (const bool rowStores : {true, false}) {
    for (IndexMeta& m : metas_) {
      if (m.IsDeleted() || isPrimaryLike(m.IndexType) != rowStores) continue;
      const IndexHandler* h = handlerOf(m);
      if (h == nullptr) continue;
      const std::optional<ByteView> key = keyView(rowData, m, schema);
      if (!key) continue;
      uint32_t entryPage = m.EntryPage;
      // The primary index keeps where its last row went, so that rows
      // arriving out of key order still fill one page before the next.
      const auto* primary =
          m.IndexType == IndexTypePrimary ? dynamic_cast<const PrimaryHandler*>(h) : nullptr;
      Result<uint32_t> r =
          primary != nullptr
              ? primary->insertRow(handle_, entryPage, m.appendHint, pkID, rowData)
              : h->Insert(handle_, entryPage, *key, pkID, rowData, keyFieldOf(m, schema));
      if (!r.ok()) return r.error();
      if (Error err = storeEntryPage(*this, m, entryPage); !err.ok()) return err;
    }
  }
  return Error();
}

Result<std::optional<Bytes>> IndexMetaPage::SearchByIndex(std::string_view idxName,
                                                          ByteView indexKey,
                                                          const RowSchema& schema) {
  const IndexMeta* m = findIndexMetaByName(idxName);
  if (m == nullptr) return std::optional<Bytes>();
  const IndexHandler* h = handlerOf(*m);
  if (h == nullptr) return std::optional<Bytes>();
  if (Error err = checkKeyWidth(*m, indexKey, schema); !err.ok()) return err;
  if (m->IndexType == IndexTypePrimary) {
    if (Result<FieldSlot> slot = primaryKeySlot(*m, schema); !slot.ok()) return slot.error();
  }
  std::optional<Bytes> r = h->Search(handle_, m->EntryPage, indexKey, keyFieldOf(*m, schema));
  if (!r || isPrimaryLike(m->IndexType)) return r;
  if (r->size() < kRowIDSize) return std::optional<Bytes>();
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
  // The tree is keyed by row id: one descent, whatever order the rows came in.
  return handlerOf(*it)->Search(handle_, it->EntryPage, key, KeyField{});
}

Error IndexMetaPage::deleteFromPrimary(IndexMeta& m, ByteView key, const RowSchema& schema) {
  // Kind 2 is always served by the primary handler. The secondary keys
  // removed below are cut from the very row it deleted.
  const auto* primary = dynamic_cast<const PrimaryHandler*>(handlerOf(m));
  if (primary == nullptr) return ErrNotFound;
  uint32_t entryPage = m.EntryPage;
  Result<Bytes> old = primary->deleteByKey(handle_, entryPage, key);
  Error err = old.ok() ? Error() : old.error();
  if (Error stored = storeEntryPage(*this, m, entryPage); err.ok()) err = stored;
  if (!err.ok()) return err;
  if (old->size() < kRowIDSize) return Error();

  const ByteView oldImage = ByteView(*old).subspan(kRowIDSize);
  for (size_t i = 0; i < metas_.size(); ++i) {
    IndexMeta& sec = metas_[i];
    if (sec.IsDeleted() || primaryOf(i) != &m) continue;
    const IndexHandler* sh = handlerOf(sec);
    const std::optional<ByteView> secKey = keyView(oldImage, sec, schema);
    if (sh == nullptr || !secKey) continue;
    uint32_t secEntry = sec.EntryPage;
    // A secondary index that had no key for the row has nothing to remove.
    (void)sh->Delete(handle_, secEntry, *secKey, keyFieldOf(sec, schema));
    if (Error stored = storeEntryPage(*this, sec, secEntry); !stored.ok()) return stored;
  }
  return Error();
}

Error IndexMetaPage::DeleteByKey(std::string_view idxName, ByteView indexKey,
                                 const RowSchema& schema) {
  if (!primaryLink_) buildPrimaryLink();
  IndexMeta* m = findIndexMetaByName(idxName);
  if (m == nullptr) return ErrNotFound;
  const IndexHandler* h = handlerOf(*m);
  if (h == nullptr) return ErrNotFound;
  if (Error err = checkKeyWidth(*m, indexKey, schema); !err.ok()) return err;
  if (Error err = checkWritable(schema); !err.ok()) return err;
  const KeyField field = keyFieldOf(*m, schema);

  if (m->IndexType == IndexTypeTime) {
    uint32_t entryPage = m->EntryPage;
    Error err = h->Delete(handle_, entryPage, indexKey, field);
    if (Error stored = storeEntryPage(*this, *m, entryPage); err.ok()) err = stored;
    return err;
  }

  if (m->IndexType == IndexTypePrimary) return deleteFromPrimary(*m, indexKey, schema);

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
  if (Error err = checkWritable(schema); !err.ok()) return err;

  const Bytes pkKey = EncodeBE64(pkID);
  if (it->IndexType == IndexTypePrimary) {
    const std::optional<ByteView> newKey = keyView(newRowData, *it, schema);
    if (!newKey) return errNoRowStore;
    if (!std::equal(newKey->begin(), newKey->end(), pkKey.begin(), pkKey.end())) {
      // A new key is a new row id: the row moves, with every index's keys.
      // Refused, with nothing written, when it is 0 or another row's key.
      const uint64_t newID = LoadBE64(*newKey, 0);
      if (newID == 0) {
        return InvalidArgument("a row's key cannot become 0: " + keyFieldName(*it, schema));
      }
      if (ResolveByPK(newID)) return ErrKeyExists;
      if (Error err = deleteFromPrimary(*it, pkKey, schema); !err.ok()) return err;
      return InsertRow(schema, newID, newRowData);
    }
  }

  // The row-storing index locates the row by its id (a time index by the
  // key it is given). Should it refuse, the row is unchanged, and so must
  // the other indexes' keys be.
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
  for (const IndexMeta& m : metas_) {
    if (m.IsDeleted() || handlerOf(m) == nullptr) continue;
    if (m.IndexType == IndexTypePrimary) {
      // Every live row has a tree entry: the largest key bounds them all.
      maxID = std::max(maxID, BTreePKMaxKey(m.EntryPage, handle_).value_or(0));
    } else if (m.IndexType == IndexTypeTime) {
      forEachTimeDataPage(handle_, m.EntryPage, [&](uint32_t dp) {
        if (std::optional<DataPage> page = loadDataPage(handle_, dp); page && page->Count() > 0) {
          maxID = std::max(maxID, page->MaxPK());
        }
        return false;
      });
    }
  }
  return maxID;
}

}  // namespace harbor::core

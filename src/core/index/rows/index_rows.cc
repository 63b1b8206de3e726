// The row operations of a table, driven over every index in its catalog: the
// row-storing (primary-like) indexes keep the rows, the other (secondary)
// indexes map their keys to row ids.
#include <algorithm>
#include <string>

#include "core/index/catalog/index_meta_page.h"
#include "core/index/datapage/data_page.h"
#include "core/index/primary/primary.h"
#include "core/index/primary/primary_handler.h"
#include "core/index/registry/index_handler.h"
#include "core/index/time/time_handler.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

const Error errNoRowStore{ErrorCode::kNoRowStore, "no index of the table can store the row"};

// The key of `meta` in a row image: its first field's bytes as the row reads
// them (zeros for a field added after the row was written).
std::optional<ByteView> keyView(ByteView rowData, const IndexMeta& meta, const RowSchema& schema) {
  if (meta.FieldCnt == 0) return std::nullopt;
  return fieldBytes(schema, rowData, meta.FieldIDs[0]);
}

// Where the index's key field lies in a stored row of the active version.
KeyField keyFieldOf(const IndexMeta& meta, const RowSchema& schema) {
  if (meta.FieldCnt == 0) return {};
  const std::optional<FieldSlot> slot =
      findFieldSlot(schema, schema.activeVersion, meta.FieldIDs[0]);
  if (!slot) return {};
  return KeyField{kRowIDSize + slot->offset, slot->size};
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
        "index " + Quoted(meta.Name()) +
        " is keyed by a field the table's rows do not hold: " + keyFieldName(meta, schema));
  }
  if (key.size() == field.width) return Error();
  return InvalidArgument("key of " + std::to_string(key.size()) + " bytes for index " +
                         Quoted(meta.Name()) + ", whose key field is " +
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

// A data page a row store names.
Result<DataPage> loadDataPage(const HandleDb& handle, uint32_t pageID) {
  return DataPage::LoadLinked(handle, pageID, "the row store");
}

bool isLiveRowStore(const IndexMeta& m) {
  return !m.IsDeleted() && isPrimaryLike(m.IndexType) && handlerOf(m) != nullptr;
}

// The handler of a live index that maps keys to row ids, or nullptr.
const SecondaryIndexHandler* secondaryOf(const IndexMeta& m) {
  if (m.IsDeleted() || isPrimaryLike(m.IndexType)) return nullptr;
  const IndexHandler* h = handlerOf(m);
  return h != nullptr ? h->asSecondary() : nullptr;
}

// The handler of a live index marked unique whose kind keeps unique keys, or
// nullptr: the indexes whose keys a row write must check first.
const SecondaryIndexHandler* uniqueHandlerOf(const IndexMeta& m) {
  if (!m.IsUnique()) return nullptr;
  const SecondaryIndexHandler* sh = secondaryOf(m);
  return sh != nullptr && sh->KeepsUniqueKeys() ? sh : nullptr;
}

bool sameBytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A key for an error text: a key of text (padded with zero bytes, as byte
// string fields are) as that text, any other as hex.
std::string keyText(ByteView key) {
  size_t end = key.size();
  while (end > 0 && key[end - 1] == 0) --end;
  const ByteView body = key.first(end);
  if (end > 0 &&
      std::all_of(body.begin(), body.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7f; })) {
    return Quoted(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex = "0x";
  for (uint8_t b : key) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

// Kinds 1 and 2 are always served by these handlers.
const PrimaryHandler* primaryHandlerOf(const IndexMeta& m) {
  const IndexHandler* h = m.IndexType == IndexTypePrimary ? handlerOf(m) : nullptr;
  return h != nullptr ? h->asPrimary() : nullptr;
}
const TimeIndexHandler* timeHandlerOf(const IndexMeta& m) {
  const IndexHandler* h = m.IndexType == IndexTypeTime ? handlerOf(m) : nullptr;
  return h != nullptr ? h->asTime() : nullptr;
}

// The stored row `pkID` in a row-storing index; none when it holds no live
// row of that id, the error of a page it could not read on the way.
Result<std::optional<Bytes>> findStoredRow(const HandleDb& handle, const IndexMeta& store,
                                           uint64_t pkID) {
  if (const TimeIndexHandler* time = timeHandlerOf(store)) {
    return time->FindByPK(handle, store.EntryPage, pkID);
  }
  // The tree is keyed by row id: one descent, whatever order the rows came in.
  const IndexHandler* h = handlerOf(store);
  if (h == nullptr) return std::optional<Bytes>();
  return h->Search(handle, store.EntryPage, EncodeBE64(pkID), KeyField{});
}

// Confirms that the row store holds no live row `pkID`: a search that read
// every page it wanted found none. A search cut short by a page that could
// not be read returns that read's error, since the row may well be there;
// a row found after all gives ErrNotFound, for a delete that leaves it be.
Error confirmAbsent(const HandleDb& handle, const IndexMeta& store, uint64_t pkID) {
  const Result<std::optional<Bytes>> found = findStoredRow(handle, store, pkID);
  if (!found.ok()) return found.error();
  return found->has_value() ? ErrNotFound : Error();
}

// Keeps the first error of several steps that all run.
void keepFirst(Error& first, Error err) {
  if (first.ok() && !err.ok()) first = std::move(err);
}

}  // namespace

bool IsUniqueIndex(const IndexMeta& meta) { return uniqueHandlerOf(meta) != nullptr; }

std::optional<Bytes> IndexMetaPage::extractIndexKey(ByteView rowData, const IndexMeta& meta,
                                                    const RowSchema& schema) const {
  const std::optional<ByteView> key = keyView(rowData, meta, schema);
  if (!key) return std::nullopt;
  return Bytes(key->begin(), key->end());
}

bool IndexMetaPage::canStoreRow(ByteView rowData, const RowSchema& schema) const {
  return std::any_of(metas_.begin(), metas_.end(), [&](const IndexMeta& m) {
    return !m.IsDeleted() && isPrimaryLike(m.IndexType) && handlerOf(m) != nullptr &&
           keyView(rowData, m, schema).has_value();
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
    return InvalidArgument("primary index " + Quoted(meta.Name()) +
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
  if (!canStoreRow(rowData, schema)) return errNoRowStore;
  const Bytes rowID = EncodeBE64(pkID);
  for (const IndexMeta& m : metas_) {
    if (!isLivePrimary(m)) continue;
    const std::optional<ByteView> key = keyView(rowData, m, schema);
    if (key && !sameBytes(*key, rowID)) {
      return InvalidArgument("row id " + std::to_string(pkID) +
                             " differs from the row's key: " + keyFieldName(m, schema));
    }
  }
  Result<AdmittedRow> row = admitRow(schema, pkID, rowData, std::nullopt);
  if (!row.ok()) return row.error();
  // The row-storing indexes first: the primary refuses a key a live row has
  // (ErrKeyExists) before the other indexes are given the row.
  std::vector<IndexMeta*> done;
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
      const PrimaryHandler* primary = primaryHandlerOf(m);
      Error err;
      if (primary != nullptr) {
        Result<uint32_t> r = primary->insertRow(handle_, entryPage, m.appendHint, pkID, rowData);
        if (!r.ok()) err = r.error();
      } else if (rowStores) {
        Result<uint32_t> r =
            h->Insert(handle_, entryPage, *key, pkID, rowData, keyFieldOf(m, schema));
        if (!r.ok()) err = r.error();
      } else {
        err = addEntry(*row, m, handle_, entryPage, schema);
      }
      const bool written = err.ok();
      if (written) err = storeEntryPage(*this, m, entryPage);
      if (!err.ok()) {
        // A row some indexes have and others lack would be found or not
        // depending on the index asked: what was written for it goes again.
        if (written) done.push_back(&m);
        for (IndexMeta* d : done) {
          if (isPrimaryLike(d->IndexType)) {
            (void)deleteFromStore(*d, pkID);
          } else if (const SecondaryIndexHandler* sh = secondaryOf(*d)) {
            uint32_t e = d->EntryPage;
            (void)sh->DeleteEntry(handle_, e, *keyView(rowData, *d, schema), pkID,
                                  keyFieldOf(*d, schema));
            (void)storeEntryPage(*this, *d, e);
          }
        }
        return err;
      }
      done.push_back(&m);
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
  Result<std::optional<Bytes>> r =
      h->Search(handle_, m->EntryPage, indexKey, keyFieldOf(*m, schema));
  if (!r.ok() || !*r || isPrimaryLike(m->IndexType)) return r;
  if ((*r)->size() < kRowIDSize) return std::optional<Bytes>();
  return ResolveByPK(LoadBE64(**r, 0));
}

std::optional<uint64_t> IndexMetaPage::RowIDOfStoreKey(std::string_view idxName, ByteView indexKey,
                                                       const RowSchema& schema) {
  const IndexMeta* m = findIndexMetaByName(idxName);
  const auto store = std::find_if(metas_.begin(), metas_.end(), isLiveRowStore);
  if (m == nullptr || store == metas_.end() || m != &*store) return std::nullopt;
  if (m->IndexType != IndexTypePrimary || primaryHandlerOf(*m) == nullptr) return std::nullopt;
  if (indexKey.size() != kRowIDSize || !checkKeyWidth(*m, indexKey, schema).ok() ||
      !primaryKeySlot(*m, schema).ok()) {
    return std::nullopt;
  }
  return LoadBE64(indexKey, 0);
}

Result<std::optional<Bytes>> IndexMetaPage::ResolveByPK(uint64_t pkID) {
  const auto it = std::find_if(metas_.begin(), metas_.end(), isLiveRowStore);
  if (it == metas_.end()) return std::optional<Bytes>();
  return findInStore(*it, pkID);
}

Result<std::optional<Bytes>> IndexMetaPage::findInStore(const IndexMeta& store, uint64_t pkID) {
  return findStoredRow(handle_, store, pkID);
}

Result<Bytes> IndexMetaPage::deleteFromStore(IndexMeta& store, uint64_t pkID) {
  uint32_t entryPage = store.EntryPage;
  Result<Bytes> old = ErrNotFound;
  if (const TimeIndexHandler* time = timeHandlerOf(store)) {
    old = time->DeleteByPK(handle_, entryPage, pkID);
  } else if (const PrimaryHandler* primary = primaryHandlerOf(store)) {
    old = primary->deleteByKey(handle_, entryPage, EncodeBE64(pkID));
  }
  if (Error stored = storeEntryPage(*this, store, entryPage); !stored.ok() && old.ok()) {
    return stored;
  }
  return old;
}

Error IndexMetaPage::updateInStore(IndexMeta& store, uint64_t pkID, ByteView rowData,
                                   const RowSchema& schema) {
  uint32_t entryPage = store.EntryPage;
  Error err = ErrNotFound;
  if (const TimeIndexHandler* time = timeHandlerOf(store)) {
    // By its id: the row's time is what an update may change.
    err = time->UpdateByPK(handle_, entryPage, pkID, rowData);
  } else if (const IndexHandler* h = handlerOf(store)) {
    err = h->Update(handle_, entryPage, EncodeBE64(pkID), rowData, pkID, keyFieldOf(store, schema));
  }
  if (Error stored = storeEntryPage(*this, store, entryPage); err.ok()) err = stored;
  return err;
}

template <typename Visit>
Error IndexMetaPage::forEachLiveRow(const IndexMeta& store, Visit visit) {
  Result<std::vector<uint32_t>> pages = std::vector<uint32_t>();
  if (const TimeIndexHandler* time = timeHandlerOf(store)) {
    pages = time->GetDataPageIDs(handle_, store.EntryPage);
  } else if (primaryHandlerOf(store) != nullptr) {
    pages = GetDataPageIDs(handle_, store.EntryPage);
  }
  if (!pages.ok()) return pages.error();
  for (uint32_t dp : *pages) {
    const Result<DataPage> page = loadDataPage(handle_, dp);
    if (!page.ok()) return page.error();
    const ByteView img = page->Image();
    for (const DataSlot& s : DataSlots(img, page->DataEnd(), page->Count())) {
      if (s.deleted || s.rowLen < kRowIDSize) continue;
      if (!visit(LoadBE64(img, s.rowStart),
                 img.subspan(s.rowStart + kRowIDSize, s.rowLen - kRowIDSize))) {
        return Error();
      }
    }
  }
  return Error();
}

IndexMeta* IndexMetaPage::storeFor(size_t secPos) {
  if (IndexMeta* p = primaryOf(secPos); p != nullptr && isLiveRowStore(*p)) return p;
  const auto it = std::find_if(metas_.begin(), metas_.end(), isLiveRowStore);
  return it == metas_.end() ? nullptr : &*it;
}

Error IndexMetaPage::dropRowEverywhere(const IndexMeta* from, uint64_t pkID, ByteView oldImage,
                                       const RowSchema& schema) {
  Error first;
  for (IndexMeta& m : metas_) {
    if (&m == from || m.IsDeleted()) continue;
    if (isLiveRowStore(m)) {
      // Only a file from before one row store per table was the rule keeps a
      // second copy of the row.
      Result<Bytes> gone = deleteFromStore(m, pkID);
      if (!gone.ok() && !gone.error().Is(ErrNotFound)) keepFirst(first, gone.error());
      continue;
    }
    const SecondaryIndexHandler* sh = secondaryOf(m);
    const std::optional<ByteView> key = keyView(oldImage, m, schema);
    if (sh == nullptr || !key) continue;
    uint32_t entryPage = m.EntryPage;
    Error err = sh->DeleteEntry(handle_, entryPage, *key, pkID, keyFieldOf(m, schema));
    // An index without the entry has nothing to remove.
    if (!err.Is(ErrNotFound)) keepFirst(first, err);
    keepFirst(first, storeEntryPage(*this, m, entryPage));
  }
  return first;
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

  if (isPrimaryLike(m->IndexType)) {
    Result<Bytes> old = ErrNotFound;
    if (const TimeIndexHandler* time = timeHandlerOf(*m)) {
      uint32_t entryPage = m->EntryPage;
      old = time->deleteByIndexKey(handle_, entryPage, indexKey, field);
      if (Error stored = storeEntryPage(*this, *m, entryPage); !stored.ok() && old.ok()) {
        old = stored;
      }
    } else {
      old = deleteFromStore(*m, LoadBE64(indexKey, 0));
    }
    if (!old.ok()) return old.error();
    if (old->size() < kRowIDSize) return Error();
    // The other indexes' keys are cut from the very row that was deleted.
    return dropRowEverywhere(m, LoadBE64(*old, 0), ByteView(*old).subspan(kRowIDSize), schema);
  }

  // A secondary index: the row goes from its row store, then every index's
  // entries for it, this one's included.
  const SecondaryIndexHandler* sh = h->asSecondary();
  const Result<std::optional<Bytes>> hit = h->Search(handle_, m->EntryPage, indexKey, field);
  if (!hit.ok()) return hit.error();
  if (sh == nullptr || !*hit || (*hit)->size() < kRowIDSize) return ErrNotFound;
  const uint64_t pkID = LoadBE64(**hit, 0);
  IndexMeta* store = storeFor(static_cast<size_t>(m - metas_.data()));
  Result<Bytes> old = store != nullptr ? deleteFromStore(*store, pkID) : Result<Bytes>(ErrNotFound);
  if (!old.ok()) {
    if (!old.error().Is(ErrNotFound)) return old.error();
    // The entry names a row that is no longer live: it goes, and the delete
    // found nothing to delete. A row store that could not be read all the
    // way may hold the row still, and then the entry stays with it.
    if (store != nullptr) {
      if (Error absent = confirmAbsent(handle_, *store, pkID); !absent.ok()) return absent;
    }
    uint32_t entryPage = m->EntryPage;
    (void)sh->DeleteEntry(handle_, entryPage, indexKey, pkID, field);
    if (Error stored = storeEntryPage(*this, *m, entryPage); !stored.ok()) return stored;
    return ErrNotFound;
  }
  const ByteView oldImage =
      old->size() > kRowIDSize ? ByteView(*old).subspan(kRowIDSize) : ByteView();
  return dropRowEverywhere(store, pkID, oldImage, schema);
}

Error IndexMetaPage::UpdateByKey(std::string_view /*idxName*/, ByteView /*indexKey*/,
                                 ByteView newRowData, uint64_t pkID, const RowSchema& schema) {
  if (!primaryLink_) buildPrimaryLink();
  const auto it = std::find_if(metas_.begin(), metas_.end(), isLiveRowStore);
  if (it == metas_.end()) return errNoRowStore;
  IndexMeta& store = *it;

  const Bytes pkKey = EncodeBE64(pkID);
  if (store.IndexType == IndexTypePrimary) {
    const std::optional<ByteView> newKey = keyView(newRowData, store, schema);
    if (!newKey) return errNoRowStore;
    if (!sameBytes(*newKey, pkKey)) {
      // A new key is a new row id: the row moves, with every index's keys.
      // Refused, with nothing written, when it is 0 or another row's key.
      const uint64_t newID = LoadBE64(*newKey, 0);
      if (newID == 0) {
        return InvalidArgument("a row's key cannot become 0: " + keyFieldName(store, schema));
      }
      // Checked against the indexes as they stand, the row's own entries not
      // counting: the insert under the new key checks again once they are
      // gone, and then finds the same.
      if (Result<AdmittedRow> row = admitRow(schema, pkID, newRowData, std::nullopt); !row.ok()) {
        return row.error();
      }
      const Result<std::optional<Bytes>> taken = ResolveByPK(newID);
      if (!taken.ok()) return taken.error();
      if (*taken) return ErrKeyExists;
      Result<Bytes> gone = deleteFromStore(store, pkID);
      if (!gone.ok()) return gone.error();
      const ByteView oldImage = ByteView(*gone).subspan(std::min<size_t>(kRowIDSize, gone->size()));
      if (Error err = dropRowEverywhere(&store, pkID, oldImage, schema); !err.ok()) return err;
      return InsertRow(schema, newID, newRowData);
    }
  }

  // The row as it is now, when other indexes have entries to replace: they
  // are cut from it. A table whose row store is its only index needs none.
  const bool others = std::any_of(metas_.begin(), metas_.end(), [&](const IndexMeta& m) {
    return &m != &store && (isLiveRowStore(m) || secondaryOf(m) != nullptr);
  });
  std::optional<Bytes> old;
  if (others) {
    Result<std::optional<Bytes>> found = findInStore(store, pkID);
    if (!found.ok()) return found.error();
    old = std::move(found).value();
    if (!old || old->size() < kRowIDSize) return ErrNotFound;
  }
  const ByteView oldImage = old ? ByteView(*old).subspan(kRowIDSize) : ByteView();
  Result<AdmittedRow> row =
      admitRow(schema, pkID, newRowData, old ? std::optional<ByteView>(oldImage) : std::nullopt);
  if (!row.ok()) return row.error();

  // The row store finds the row by its id. Should it refuse, the row is
  // unchanged, and so must the other indexes' entries be.
  if (Error err = updateInStore(store, pkID, newRowData, schema); !err.ok()) {
    if (err.code() != ErrorCode::kRowTooLarge) return err;
    // A row written before fields were added is shorter than its image in
    // the active version and its slot cannot take it: it moves, as to a new
    // key, under its own id. Nothing was written by the refused rewrite. An
    // image of the row's own version that outgrew it stays refused.
    const Result<std::optional<Bytes>> held = findInStore(store, pkID);
    if (!held.ok()) return held.error();
    if (!*held || (*held)->size() <= kRowIDSize || newRowData.empty() ||
        (**held)[kRowIDSize] == newRowData[0]) {
      return err;
    }
    Result<Bytes> gone = deleteFromStore(store, pkID);
    if (!gone.ok()) return gone.error();
    const ByteView was = ByteView(*gone).subspan(std::min<size_t>(kRowIDSize, gone->size()));
    if (Error dropped = dropRowEverywhere(&store, pkID, was, schema); !dropped.ok()) {
      return dropped;
    }
    return InsertRow(schema, pkID, newRowData);
  }

  Error first;
  for (IndexMeta& m : metas_) {
    if (&m == &store || m.IsDeleted()) continue;
    if (isLiveRowStore(m)) {
      // A second copy of the row, in a file from before one store per table.
      Error err = updateInStore(m, pkID, newRowData, schema);
      if (!err.Is(ErrNotFound)) keepFirst(first, err);
      continue;
    }
    const SecondaryIndexHandler* sh = secondaryOf(m);
    if (sh == nullptr) continue;
    const std::optional<ByteView> oldKey = keyView(oldImage, m, schema);
    const std::optional<ByteView> newKey = keyView(newRowData, m, schema);
    if (oldKey && newKey && sameBytes(*oldKey, *newKey)) continue;
    const KeyField field = keyFieldOf(m, schema);
    uint32_t entryPage = m.EntryPage;
    if (oldKey) {
      Error err = sh->DeleteEntry(handle_, entryPage, *oldKey, pkID, field);
      if (!err.Is(ErrNotFound)) keepFirst(first, err);
    }
    if (newKey) keepFirst(first, addEntry(*row, m, handle_, entryPage, schema));
    keepFirst(first, storeEntryPage(*this, m, entryPage));
  }
  return first;
}

Result<uint64_t> IndexMetaPage::maxStoredRowID() {
  uint64_t maxID = 0;
  for (const IndexMeta& m : metas_) {
    if (m.IsDeleted() || handlerOf(m) == nullptr) continue;
    if (m.IndexType == IndexTypePrimary) {
      // Every live row has a tree entry: the largest key bounds them all.
      const Result<std::optional<uint64_t>> top = BTreePKMaxKey(m.EntryPage, handle_);
      if (!top.ok()) return top.error();
      maxID = std::max(maxID, top->value_or(0));
    } else if (const TimeIndexHandler* time = timeHandlerOf(m)) {
      const Result<std::vector<uint32_t>> pages = time->GetDataPageIDs(handle_, m.EntryPage);
      if (!pages.ok()) return pages.error();
      for (uint32_t dp : *pages) {
        const Result<DataPage> page = loadDataPage(handle_, dp);
        if (!page.ok()) return page.error();
        if (page->Count() > 0) maxID = std::max(maxID, page->MaxPK());
      }
    }
  }
  return maxID;
}

Result<IndexMetaPage::AdmittedRow> IndexMetaPage::admitRow(const RowSchema& schema, uint64_t pkID,
                                                           ByteView rowData,
                                                           std::optional<ByteView> oldImage) {
  if (kRowIDSize + rowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  if (Error err = checkWritable(schema); !err.ok()) return err;
  for (size_t pos = 0; pos < metas_.size(); ++pos) {
    const SecondaryIndexHandler* sh = uniqueHandlerOf(metas_[pos]);
    if (sh == nullptr) continue;
    const std::optional<ByteView> key = keyView(rowData, metas_[pos], schema);
    if (!key) continue;
    if (oldImage) {
      const std::optional<ByteView> kept = keyView(*oldImage, metas_[pos], schema);
      if (kept && sameBytes(*kept, *key)) continue;
    }
    if (Error err = checkKeyFree(pos, *sh, *key, pkID, schema); !err.ok()) return err;
  }
  return AdmittedRow(rowData, pkID);
}

Error IndexMetaPage::checkKeyFree(size_t pos, const SecondaryIndexHandler& sh, ByteView key,
                                  uint64_t self, const RowSchema& schema) {
  const IndexMeta& m = metas_[pos];
  const Result<std::vector<uint64_t>> ids =
      sh.RowIDsWithKey(handle_, m.EntryPage, key, keyFieldOf(m, schema));
  if (!ids.ok()) return ids.error();
  const IndexMeta* store = storeFor(pos);
  for (uint64_t id : *ids) {
    if (id == self) continue;
    if (store != nullptr) {
      // An entry whose row is gone, or holds another key by now, keeps no
      // row's key: only a live row with this very key does.
      const Result<std::optional<Bytes>> held = findInStore(*store, id);
      if (!held.ok()) return held.error();
      if (!*held || (*held)->size() < kRowIDSize) continue;
      const std::optional<ByteView> heldKey =
          keyView(ByteView(**held).subspan(kRowIDSize), m, schema);
      if (!heldKey || !sameBytes(*heldKey, key)) continue;
    }
    return Error(ErrorCode::kKeyExists, ErrKeyExists.message() + ": row " + std::to_string(id) +
                                            " holds key " + keyText(key) + " of unique index " +
                                            Quoted(m.Name()));
  }
  return Error();
}

Error IndexMetaPage::addEntry(const AdmittedRow& row, const IndexMeta& m, const HandleDb& handle,
                              uint32_t& entryPage, const RowSchema& schema) const {
  const IndexHandler* h = handlerOf(m);
  const std::optional<ByteView> key = keyView(row.image(), m, schema);
  if (h == nullptr || !key) return Error();
  Result<uint32_t> r =
      h->Insert(handle, entryPage, *key, row.id(), row.image(), keyFieldOf(m, schema));
  return r.ok() ? Error() : r.error();
}

Error IndexMetaPage::fillIndex(IndexMeta& draft, const HandleDb& handle, const RowSchema& schema,
                               const RowIDOrder& order) {
  const auto store = std::find_if(metas_.begin(), metas_.end(), isLiveRowStore);
  if (secondaryOf(draft) == nullptr || store == metas_.end()) return Error();
  const SecondaryIndexHandler* unique = uniqueHandlerOf(draft);
  const KeyField field = keyFieldOf(draft, schema);
  uint32_t entryPage = 0;
  Error err;
  const auto enter = [&](uint64_t rowID, ByteView image) {
    const std::optional<ByteView> key = keyView(image, draft, schema);
    if (!key) return true;
    if (unique != nullptr) {
      // Every entry so far is a live row's, each row entered once.
      const Result<std::vector<uint64_t>> ids =
          unique->RowIDsWithKey(handle, entryPage, *key, field);
      if (!ids.ok()) {
        err = ids.error();
      } else if (!ids->empty()) {
        err = Error(ErrorCode::kKeyExists,
                    ErrKeyExists.message() + ": rows " + std::to_string(ids->front()) + " and " +
                        std::to_string(rowID) + " share key " + keyText(*key) + ", so index " +
                        Quoted(draft.Name()) + " cannot be unique");
      }
      if (!err.ok()) return false;
    }
    err = addEntry(AdmittedRow(image, rowID), draft, handle, entryPage, schema);
    return err.ok();
  };
  Error walked;
  if (order) {
    walked = order([&](uint64_t rowID) {
      const Result<std::optional<Bytes>> held = findInStore(*store, rowID);
      if (!held.ok()) err = held.error();
      if (!err.ok()) return false;
      if (!*held || (*held)->size() < kRowIDSize) return true;
      return enter(rowID, ByteView(**held).subspan(kRowIDSize));
    });
  } else {
    walked = forEachLiveRow(*store, enter);
  }
  if (err.ok()) err = walked;
  draft.EntryPage = entryPage;
  return err;
}

Result<IndexMeta> IndexMetaPage::CreateIndexOverRows(std::string_view indexName, uint8_t itype,
                                                     std::span<const uint8_t> fieldIDs,
                                                     uint8_t flags, const RowSchema& schema,
                                                     const RowIDOrder& order) {
  if (Error err = checkNewIndex(indexName, fieldIDs); !err.ok()) return err;
  IndexMeta draft = newRecord(indexName, itype, fieldIDs, flags);
  // The pages the fill takes, to give back should the index not be made.
  std::vector<uint32_t> taken;
  HandleDb recording = handle_;
  recording.NewPage = [this, &taken] {
    const uint32_t page = handle_.NewPage();
    taken.push_back(page);
    return page;
  };
  const Error filled = fillIndex(draft, recording, schema, order);
  Result<IndexMeta> made = filled.ok() ? appendRecord(draft) : Result<IndexMeta>(filled);
  if (!made.ok() && handle_.FreePage) {
    for (uint32_t page : taken) handle_.FreePage(page);
  }
  return made;
}

}  // namespace harbor::core

#include "core/index/primary_handler.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/index/btree/primary.h"
#include "core/index/datapage/data_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

// Whether the stored row's indexed field holds exactly `key`.
bool fieldEquals(ByteView storedRow, ByteView key, KeyField field) {
  if (field.width == 0 || key.size() != field.width) return false;
  if (uint64_t{field.storedOffset} + field.width > storedRow.size()) return false;
  return std::memcmp(storedRow.data() + field.storedOffset, key.data(), field.width) == 0;
}

// The data page the tree names for `key`, loaded, when it is one: a damaged
// entry naming a page of another kind must not lead to changing that page.
std::optional<DataPage> treeDataPage(const HandleDb& handle, uint32_t root, ByteView key) {
  const std::optional<uint32_t> dp = BTreePKSearch(root, key, handle);
  if (!dp) return std::nullopt;
  Result<DataPage> page = DataPage::Load(handle, *dp);
  if (!page.ok() || !page->IsDataPage()) return std::nullopt;
  return std::move(page).value();
}

// The first live row whose indexed field equals `key`, with the page it lies
// on. The tree leads by row id to where the usual table keeps the row whose
// field holds its own id; otherwise every data page the tree names is
// scanned.
struct Located {
  DataPage page;
  Bytes row;
  bool byRowID = false;  // found through the tree: the first live row with that id
};
std::optional<Located> locate(const HandleDb& handle, uint32_t root, ByteView key, KeyField field) {
  if (root == 0 || field.width == 0 || key.size() != field.width) return std::nullopt;
  if (key.size() == kRowIDSize) {
    if (std::optional<DataPage> page = treeDataPage(handle, root, key)) {
      std::optional<Bytes> row = page->FindRowByPK(key);
      if (row && fieldEquals(*row, key, field)) {
        return Located{std::move(*page), std::move(*row), true};
      }
    }
  }
  for (uint32_t dp : GetDataPageIDs(handle, root)) {
    Result<DataPage> page = DataPage::Load(handle, dp);
    if (!page.ok() || !page->IsDataPage()) continue;
    if (std::optional<Bytes> row = page->FindRowByIndexKey(key, field.storedOffset, field.width)) {
      return Located{std::move(page).value(), std::move(*row), false};
    }
  }
  return std::nullopt;
}

// A row was just marked deleted on `page` (in memory). A page that keeps a
// live row is saved. A page without one is freed, but only once no tree entry
// names it any more: every slot's row id whose entry leads here is removed
// first. Should one of them fail to go, the page is kept (saved, every row
// deleted) rather than freed, so the entries left still lead to a data page;
// the row's delete stands either way.
Error retirePage(const HandleDb& handle, uint32_t& entryPage, DataPage& page) {
  if (!page.AllDeleted()) return page.Save();
  bool allRemoved = true;
  for (uint64_t id : page.SlotRowIDs()) {
    const Bytes key = EncodeBE64(id);
    if (BTreePKSearch(entryPage, key, handle) != page.PageID()) continue;
    Result<BTreePKDeleted> removed = BTreePKDelete(entryPage, key, handle);
    if (!removed.ok()) {
      allRemoved = false;
      break;
    }
    entryPage = removed->root;
  }
  if (!allRemoved || !handle.FreePage) return page.Save();
  handle.FreePage(page.PageID());
  return Error();
}

}  // namespace

Result<uint32_t> PrimaryHandler::Insert(const HandleDb& handle, uint32_t& entryPage,
                                        ByteView /*indexKey*/, uint64_t pkID, ByteView rowData,
                                        KeyField /*field*/) const {
  Bytes stored(kRowIDSize + rowData.size());
  StoreBE64(stored, 0, pkID);
  std::copy(rowData.begin(), rowData.end(), stored.begin() + kRowIDSize);
  return insertPrebuilt(handle, entryPage, ByteView(stored).first(kRowIDSize), stored);
}

Result<uint32_t> PrimaryHandler::insertPrebuilt(const HandleDb& handle, uint32_t& entryPage,
                                                ByteView indexKey, ByteView storeRowData) const {
  if (storeRowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  const uint32_t root = entryPage;
  std::optional<DataPage> page;
  if (root != 0) {
    page = FindLastLeafDP(handle, root, static_cast<uint32_t>(storeRowData.size()) + 4, indexKey);
  }
  const bool fresh = !page.has_value();
  if (fresh) page.emplace(DataPage::New(handle));
  // The last leaf's page was chosen for having room, and a new page takes any
  // row that passed the size check above.
  if (!page->AppendRow(storeRowData)) {
    if (fresh && handle.FreePage) handle.FreePage(page->PageID());
    return errRowTooLarge;
  }
  // The tree entry goes in before the page is written: when the tree refuses
  // it, nothing of the row has been stored.
  Result<BTreePKInsertResult> ins = BTreePKInsert(root, indexKey, page->PageID(), handle);
  if (!ins.ok()) {
    if (fresh && handle.FreePage) handle.FreePage(page->PageID());
    return ins.error();
  }
  if (Error err = page->Save(); !err.ok()) return err;
  entryPage = ins->root;
  return ins->root;
}

std::optional<Bytes> PrimaryHandler::Search(const HandleDb& handle, uint32_t entryPage,
                                            ByteView indexKey, KeyField field) const {
  std::optional<Located> found = locate(handle, entryPage, indexKey, field);
  if (!found) return std::nullopt;
  return std::move(found->row);
}

Error PrimaryHandler::Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                             KeyField field) const {
  Result<Bytes> deleted = deleteByIndexKey(handle, entryPage, indexKey, field);
  return deleted.ok() ? Error() : deleted.error();
}

Result<Bytes> PrimaryHandler::deleteByIndexKey(const HandleDb& handle, uint32_t& entryPage,
                                               ByteView indexKey, KeyField field) const {
  std::optional<Located> found = locate(handle, entryPage, indexKey, field);
  if (!found) return ErrNotFound;
  // Marks the very slot that was found: the first live one of its kind.
  const bool marked =
      found->byRowID
          ? found->page.DeleteByPK(indexKey)
          : found->page.DeleteByIndexKey(indexKey, field.storedOffset, field.width).has_value();
  if (!marked) return ErrNotFound;
  if (Error err = retirePage(handle, entryPage, found->page); !err.ok()) return err;
  return std::move(found->row);
}

Error PrimaryHandler::DeleteByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID) const {
  if (entryPage == 0) return ErrNotFound;
  const Bytes key = EncodeBE64(pkID);
  if (std::optional<DataPage> page = treeDataPage(handle, entryPage, key)) {
    if (page->DeleteByPK(key)) return retirePage(handle, entryPage, *page);
  }
  Result<ScanHit> hit = ScanAndDeleteByPK(entryPage, handle, key);
  if (!hit.ok()) return hit.error();
  return retirePage(handle, entryPage, hit->page);
}

Error PrimaryHandler::Update(const HandleDb& handle, uint32_t& entryPage, ByteView /*oldKey*/,
                             ByteView rowData, uint64_t pkID, KeyField /*field*/) const {
  if (entryPage == 0) return ErrNotFound;
  Bytes stored(kRowIDSize + rowData.size());
  StoreBE64(stored, 0, pkID);
  std::copy(rowData.begin(), rowData.end(), stored.begin() + kRowIDSize);
  const ByteView key = ByteView(stored).first(kRowIDSize);
  if (std::optional<DataPage> page = treeDataPage(handle, entryPage, key)) {
    // Found here but too short for the replacement: the scan would pass the
    // same row over and report it missing, which it is not.
    Error err = page->UpdateByPK(key, stored);
    if (!err.Is(errNotFound)) return err;
  }
  return ScanAndUpdate(entryPage, handle, key, stored);
}

}  // namespace harbor::core

#include "core/index/primary/primary_handler.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/index/datapage/data_page.h"
#include "core/index/primary/primary.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

// The live row `key` names, with the page it lies on: one descent to the
// entry, then that one data page. An entry naming a page of another kind (a
// damaged link) leads to no row, so such a page is never changed; a page that
// cannot be read gives its read error.
struct Located {
  DataPage page;
  Bytes row;
};
Result<std::optional<Located>> locate(const HandleDb& handle, uint32_t root, ByteView key) {
  if (root == 0 || key.size() != kRowIDSize) return std::optional<Located>();
  const Result<std::optional<uint32_t>> found = BTreePKSearch(root, key, handle);
  if (!found.ok()) return found.error();
  const std::optional<uint32_t> dp = *found;
  if (!dp) return std::optional<Located>();
  Result<DataPage> page = DataPage::Load(handle, *dp);
  if (!page.ok()) return page.error();
  if (!page->IsDataPage()) return std::optional<Located>();
  std::optional<Bytes> row = page->FindRowByPK(key);
  if (!row) return std::optional<Located>();
  return std::optional<Located>(Located{std::move(page).value(), std::move(*row)});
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
    const Result<std::optional<uint32_t>> named = BTreePKSearch(entryPage, key, handle);
    if (!named.ok()) {
      allRemoved = false;
      break;
    }
    if (*named != page.PageID()) continue;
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

// Whether `page` is a data page with room for a row of rowSize, seen where
// it lies; with `firstRow`, also its first live row's id.
bool hasRoom(const HandleDb& handle, uint32_t page, uint32_t rowSize,
             std::optional<uint64_t>* firstRow = nullptr) {
  bool fits = false;
  const Error err = ViewPageOf(handle, page, [&](ByteView image) {
    if (image.size() != kPageSize) return;
    const DataPage view = DataPage::View(page, image);
    fits = view.IsDataPage() && !view.IsFull(rowSize);
    if (fits && firstRow != nullptr) *firstRow = view.FirstLiveRowID();
  });
  return err.ok() && fits;
}

// Whether the hinted page can take a row of rowSize and is still one of this
// index's data pages. A hint outlives what happens to its page: the page may
// have been freed and reused (by another table even). A page of this index
// has a live row whose tree entry names it; no entry names a page that was
// freed, and a page in other hands cannot pass for one of ours.
bool hintHolds(const HandleDb& handle, uint32_t root, uint32_t hint, uint32_t rowSize) {
  std::optional<uint64_t> firstRow;
  if (hint == 0 || !hasRoom(handle, hint, rowSize, &firstRow) || !firstRow) return false;
  const Result<std::optional<uint32_t>> named = BTreePKSearch(root, EncodeBE64(*firstRow), handle);
  return named.ok() && *named == hint;
}

std::optional<DataPage> hintedPage(const HandleDb& handle, uint32_t root, uint32_t hint,
                                   uint32_t rowSize) {
  if (!hintHolds(handle, root, hint, rowSize)) return std::nullopt;
  Result<DataPage> page = DataPage::Load(handle, hint);
  if (!page.ok()) return std::nullopt;
  return std::move(page).value();
}

// Live rows on a data page image, counted up to `enough`.
int liveRows(ByteView image, int enough) {
  int n = 0;
  for (const DataSlot& slot : DataSlots(image)) {
    if (!slot.deleted && ++n >= enough) break;
  }
  return n;
}

Bytes storedRow(uint64_t pkID, ByteView rowData) {
  Bytes stored(kRowIDSize + rowData.size());
  StoreBE64(stored, 0, pkID);
  std::copy(rowData.begin(), rowData.end(), stored.begin() + kRowIDSize);
  return stored;
}

}  // namespace

Result<uint32_t> PrimaryHandler::Insert(const HandleDb& handle, uint32_t& entryPage,
                                        ByteView /*indexKey*/, uint64_t pkID, ByteView rowData,
                                        KeyField /*field*/) const {
  uint32_t noHint = 0;
  return insertRow(handle, entryPage, noHint, pkID, rowData);
}

Result<uint32_t> PrimaryHandler::insertRow(const HandleDb& handle, uint32_t& entryPage,
                                           uint32_t& appendHint, uint64_t pkID,
                                           ByteView rowData) const {
  const Bytes stored = storedRow(pkID, rowData);
  return insertPrebuilt(handle, entryPage, appendHint, ByteView(stored).first(kRowIDSize), stored);
}

namespace {

// The common insert, done where the pages lie without copying them: the key
// is new, its leaf has room below the split threshold, and the page the
// general path would pick has room for the row: the data page its leaf's
// last entry names or else, as rows arriving out of order fill one page
// before the next, the page the last row went to while it is still this
// index's. One descent finds the leaf; then the leaf takes the entry and the
// page the row, both in place. Nullopt when any of it does not hold (the
// caller then takes the general path, which changes nothing this one did
// not); an error from a change is returned as is.
std::optional<Result<uint32_t>> appendInPlace(const HandleDb& handle, uint32_t root,
                                              ByteView indexKey, ByteView storeRowData,
                                              uint32_t rowSize, uint32_t appendHint) {
  struct {
    bool fits = false;
    uint32_t pos = 0;
    uint32_t dp = 0;
    uint32_t entryDP = 0;  // the page an entry the key already has names
  } leafFacts;
  Result<uint32_t> leafPID = btViewLeaf(handle, root, indexKey, [&](const btNode& leaf) {
    if (leaf.count() == 0) return;
    if (const std::optional<uint32_t> at = btLeafFind(leaf, indexKey)) {
      leafFacts.entryDP = leaf.pid(*at);
      return;
    }
    if (leaf.useSize() + btPKEntryLen > btSplitThreshold()) return;
    leafFacts = {true, btLeafPos(leaf, indexKey), leaf.pid(leaf.count() - 1), 0};
  });
  if (!leafPID.ok()) return std::nullopt;  // the general path reports it
  if (leafFacts.entryDP != 0) {
    // The entry outlives its row's delete: only a live row there holds the
    // key. Anything else is left to the general path.
    bool live = false;
    if (Error err = ViewPageOf(handle, leafFacts.entryDP,
                               [&](ByteView image) {
                                 if (image.size() != kPageSize) return;
                                 const DataPage page = DataPage::View(leafFacts.entryDP, image);
                                 live = page.IsDataPage() && page.FindRowByPK(indexKey);
                               });
        !err.ok()) {
      return Result<uint32_t>(err);
    }
    if (live) return Result<uint32_t>(ErrKeyExists);
    return std::nullopt;
  }
  if (*leafPID == 0 || !leafFacts.fits || leafFacts.dp == 0) return std::nullopt;

  uint32_t dp = leafFacts.dp;
  if (!hasRoom(handle, dp, rowSize)) {
    // The general path's second choice, checked the same way.
    if (appendHint == dp || !hintHolds(handle, root, appendHint, rowSize)) return std::nullopt;
    dp = appendHint;
  }

  // As on the general path, the tree entry goes in before the row: an entry
  // left without its row (the page's change failed) is a stale entry, which
  // every reader passes over.
  std::array<uint8_t, btPKEntryLen> entry{};
  std::copy(indexKey.begin(), indexKey.end(), entry.begin());
  StoreBE32(entry, kRowIDSize, dp);
  if (Error err = ModifyPageOf(handle, *leafPID,
                               [&](MutableByteView image) {
                                 // Checked when viewed; nothing changed it since.
                                 if (image.size() != kPageSize) return false;
                                 btNode leaf = btNode::Over(image);
                                 return btInsEntry(leaf, entry, leafFacts.pos);
                               });
      !err.ok()) {
    return Result<uint32_t>(err);
  }
  bool appended = false;
  if (Error err = ModifyPageOf(handle, dp,
                               [&](MutableByteView image) {
                                 if (image.size() != kPageSize) return false;
                                 DataPage page = DataPage::Over(dp, image);
                                 appended = page.AppendRow(storeRowData);
                                 if (appended) (void)page.Save();  // settles the header
                                 return appended;
                               });
      !err.ok()) {
    return Result<uint32_t>(err);
  }
  if (!appended) return Result<uint32_t>(errRowTooLarge);
  return Result<uint32_t>(dp);
}

}  // namespace

Result<uint32_t> PrimaryHandler::insertPrebuilt(const HandleDb& handle, uint32_t& entryPage,
                                                uint32_t& appendHint, ByteView indexKey,
                                                ByteView storeRowData) const {
  if (storeRowData.size() > DataPageMaxRowSize) return errRowTooLarge;
  if (indexKey.size() != kRowIDSize) return InvalidArgument("a row id is 8 bytes");
  const uint32_t root = entryPage;
  const auto rowSize = static_cast<uint32_t>(storeRowData.size()) + 4;
  if (root != 0) {
    if (std::optional<Result<uint32_t>> done =
            appendInPlace(handle, root, indexKey, storeRowData, rowSize, appendHint)) {
      if (!done->ok()) return done->error();
      appendHint = **done;
      return root;
    }
  }

  // One descent tells whether the key has an entry and which page new rows
  // of its leaf go to.
  std::optional<uint32_t> entryDP;
  std::optional<DataPage> page;
  if (root != 0) {
    const Result<btNode> leaf = btFindLeaf(handle, root, indexKey);
    if (!leaf.ok()) return leaf.error();
    if (const std::optional<uint32_t> pos = btLeafFind(*leaf, indexKey)) {
      entryDP = leaf->pid(*pos);
      // The entry outlives its row's delete: only a live row there holds the
      // key. A page that cannot be read cannot tell, so nothing is written.
      Result<DataPage> held = DataPage::Load(handle, *entryDP);
      if (!held.ok()) return held.error();
      if (held->IsDataPage() && held->FindRowByPK(indexKey)) return ErrKeyExists;
    }
    page = FindLastLeafDP(handle, *leaf, rowSize);
    if (!page && appendHint != 0) page = hintedPage(handle, root, appendHint, rowSize);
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
  uint32_t newRoot = root;
  if (entryDP) {
    if (Error err = BTreePKRepoint(root, indexKey, page->PageID(), handle); !err.ok()) {
      if (fresh && handle.FreePage) handle.FreePage(page->PageID());
      return err;
    }
  } else {
    Result<BTreePKInsertResult> ins = BTreePKInsert(root, indexKey, page->PageID(), handle);
    if (!ins.ok()) {
      if (fresh && handle.FreePage) handle.FreePage(page->PageID());
      return ins.error();
    }
    newRoot = ins->root;
  }
  if (Error err = page->Save(); !err.ok()) return err;
  entryPage = newRoot;
  appendHint = page->PageID();
  return newRoot;
}

Result<std::optional<Bytes>> PrimaryHandler::Search(const HandleDb& handle, uint32_t entryPage,
                                                    ByteView indexKey, KeyField /*field*/) const {
  if (entryPage == 0 || indexKey.size() != kRowIDSize) return std::optional<Bytes>();
  const Result<std::optional<uint32_t>> dp = BTreePKSearch(entryPage, indexKey, handle);
  if (!dp.ok()) return dp.error();
  if (!*dp) return std::optional<Bytes>();
  // Only the row is copied out, not its page.
  std::optional<Bytes> row;
  if (Error err = ViewPageOf(handle, **dp,
                             [&](ByteView image) {
                               if (image.size() != kPageSize) return;
                               const DataPage page = DataPage::View(**dp, image);
                               if (page.IsDataPage()) row = page.FindRowByPK(indexKey);
                             });
      !err.ok()) {
    return err;
  }
  return row;
}

Error PrimaryHandler::Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                             KeyField /*field*/) const {
  Result<Bytes> deleted = deleteByKey(handle, entryPage, indexKey);
  return deleted.ok() ? Error() : deleted.error();
}

Result<Bytes> PrimaryHandler::deleteByKey(const HandleDb& handle, uint32_t& entryPage,
                                          ByteView key) const {
  // A page that keeps a live row after the delete has the row flagged where
  // it lies; one the delete empties is retired below, on a copy.
  if (entryPage != 0 && key.size() == kRowIDSize) {
    const Result<std::optional<uint32_t>> named = BTreePKSearch(entryPage, key, handle);
    if (!named.ok()) return named.error();
    if (const std::optional<uint32_t> dp = *named) {
      std::optional<Bytes> row;
      if (Error err = ModifyPageOf(handle, *dp,
                                   [&](MutableByteView image) {
                                     if (image.size() != kPageSize) return false;
                                     DataPage page = DataPage::Over(*dp, image);
                                     if (!page.IsDataPage()) return false;
                                     if (liveRows(image, 2) < 2) return false;
                                     std::optional<Bytes> found = page.FindRowByPK(key);
                                     if (!found || !page.DeleteByPK(key)) return false;
                                     row = std::move(found);
                                     return true;
                                   });
          !err.ok()) {
        return err;
      }
      if (row) return std::move(*row);
    }
  }
  Result<std::optional<Located>> found = locate(handle, entryPage, key);
  if (!found.ok()) return found.error();
  if (!*found) return ErrNotFound;
  Located& hit = **found;
  // Marks the very row found: the first live one with that id.
  if (!hit.page.DeleteByPK(key)) return ErrNotFound;
  if (Error err = retirePage(handle, entryPage, hit.page); !err.ok()) return err;
  return std::move(hit.row);
}

Error PrimaryHandler::DeleteByPK(const HandleDb& handle, uint32_t& entryPage, uint64_t pkID) const {
  Result<Bytes> deleted = deleteByKey(handle, entryPage, EncodeBE64(pkID));
  return deleted.ok() ? Error() : deleted.error();
}

Error PrimaryHandler::Update(const HandleDb& handle, uint32_t& entryPage, ByteView /*oldKey*/,
                             ByteView rowData, uint64_t pkID, KeyField /*field*/) const {
  const Bytes stored = storedRow(pkID, rowData);
  const ByteView key = ByteView(stored).first(kRowIDSize);
  if (entryPage == 0) return ErrNotFound;
  const Result<std::optional<uint32_t>> found = BTreePKSearch(entryPage, key, handle);
  if (!found.ok()) return found.error();
  const std::optional<uint32_t> dp = *found;
  if (!dp) return ErrNotFound;
  // Rewritten where the page lies; a refused rewrite leaves the page as it
  // was and unwritten.
  Error result = ErrNotFound;
  if (Error err = ModifyPageOf(handle, *dp,
                               [&](MutableByteView image) {
                                 if (image.size() != kPageSize) return false;
                                 DataPage page = DataPage::Over(*dp, image);
                                 if (!page.IsDataPage()) return false;
                                 result = page.UpdateByPK(key, stored);
                                 return result.ok();
                               });
      !err.ok()) {
    return err;
  }
  return result;
}

}  // namespace harbor::core

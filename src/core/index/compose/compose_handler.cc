#include "core/index/compose/compose_handler.h"

#include <string>

#include "core/index/btree/chain_util.h"
#include "core/index/compose/compose_entry_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// The entry length of the index's pages, when the key is one this index can
// hold: exactly the key field's width, leaving an entry inside a page.
std::optional<uint16_t> entryLenFor(ByteView key, KeyField field) {
  if (field.width == 0 || key.size() != field.width) return std::nullopt;
  if (uint64_t{field.width} + composePKIDSize > btEntryArea) return std::nullopt;
  return static_cast<uint16_t>(field.width + composePKIDSize);
}

// The page's entries; with `spare`, one more slot for an entry to come.
MutableByteView area(btNode& page, bool spare = false) {
  return page.entries(0, page.count() + (spare ? 1 : 0));
}

// Walks the chain to the first page from whose entries take(area) removes
// one; that page's Count goes down by one and it is saved. ErrNotFound when
// no page gives one up.
template <typename Take>
Error removeFromChain(const HandleDb& handle, uint32_t entryPage, uint16_t el, Take take) {
  Error err;
  Result<bool> removed = walkChain(handle, entryPage, el, [&](btNode& page) {
    if (!take(area(page))) return false;
    page.setCount(page.count() - 1);
    err = btSave(handle, page);
    return true;
  });
  if (!removed.ok()) return removed.error();
  if (!*removed) return ErrNotFound;
  return err;
}

}  // namespace

const IDateEntry& ComposeChainHandler::getDataEntry() {
  if (const IEntry* e = Compose().GetEntryHandler(IndexTypeCompose)) return e->DataEntry();
  static const ComposeEntryPage codec;
  return codec;
}

Result<uint32_t> ComposeChainHandler::Insert(const HandleDb& handle, uint32_t& entryPage,
                                             ByteView indexKey, uint64_t pkID, ByteView rowData,
                                             KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(indexKey, field);
  if (!el) {
    return InvalidArgument("compose index key of " + std::to_string(indexKey.size()) +
                           " bytes for a field of " + std::to_string(field.width));
  }
  const IDateEntry& codec = getDataEntry();
  uint32_t last = 0;
  Error err;
  Result<bool> placed = walkChain(handle, entryPage, *el, [&](btNode& page) {
    last = page.pageID();
    if (page.useSize() + *el > kPageSize) return false;
    Result<uint32_t> r =
        codec.Insert(handle, area(page, true), *el, page.count(), indexKey, pkID, rowData);
    if (!r.ok()) {
      err = r.error();
      return true;
    }
    page.setCount(page.count() + 1);
    err = btSave(handle, page);
    return true;
  });
  if (!placed.ok()) return placed.error();
  if (*placed) {
    if (!err.ok()) return err;
    return entryPage;
  }
  Bytes entry(indexKey.begin(), indexKey.end());
  entry.resize(*el);
  StoreBE64(entry, indexKey.size(), pkID);
  if (Error linked = writeToNewIndexPage(handle, entryPage, entry, last); !linked.ok()) {
    return linked;
  }
  return entryPage;
}

Result<std::optional<Bytes>> ComposeChainHandler::Search(const HandleDb& handle, uint32_t entryPage,
                                                         ByteView indexKey, KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(indexKey, field);
  if (!el) return std::optional<Bytes>();
  const IDateEntry& codec = getDataEntry();
  Result<std::optional<Bytes>> hit = std::optional<Bytes>();
  // A damaged page ends the search with its error: the key may lie on it or
  // beyond it.
  const Result<bool> walked = walkChain(handle, entryPage, *el, [&](btNode& page) {
    hit = codec.Search(handle, area(page), *el, indexKey, field);
    return !hit.ok() || hit->has_value();
  });
  if (!walked.ok()) return walked.error();
  return hit;
}

Error ComposeChainHandler::Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                                  KeyField field) const {
  return deleteEntry(handle, entryPage, indexKey, field);
}

Error ComposeChainHandler::deleteEntry(const HandleDb& handle, uint32_t& entryPage,
                                       ByteView indexKey, KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(indexKey, field);
  if (!el) return ErrNotFound;
  const IDateEntry& codec = getDataEntry();
  return removeFromChain(handle, entryPage, *el, [&](MutableByteView entries) {
    Result<bool> r = codec.Delete(handle, entries, *el, indexKey, field);
    return r.ok() && *r;
  });
}

Error ComposeChainHandler::DeleteEntry(const HandleDb& handle, uint32_t& entryPage,
                                       ByteView indexKey, uint64_t pkID, KeyField field) const {
  const std::optional<uint16_t> el = entryLenFor(indexKey, field);
  if (!el) return ErrNotFound;
  return removeFromChain(handle, entryPage, *el, [&](MutableByteView entries) {
    return ComposeEntryPage::DeleteExact(entries, *el, indexKey, pkID);
  });
}

Error ComposeChainHandler::Update(const HandleDb&, uint32_t&, ByteView, ByteView, uint64_t,
                                  KeyField) const {
  return ErrNotFound;
}

}  // namespace harbor::core

/*
 * Loads, extends and edits a table's chain of index records, keeping the live ones in metas_ in
 * step with the pages. Init or InitNew comes first, since it sets the first and last page that
 * appends work from. Changes go to the page before metas_, so a failed write leaves the memory
 * side as it was. The link from secondary indexes to their row-storing index holds positions in
 * metas_, so it is dropped whenever records are added or removed and rebuilt on the next lookup.
 */
#include "core/index/catalog/index_meta_page.h"

#include <algorithm>

#include "core/page/catalog_chain.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

constexpr uint32_t kMaxUseSize = kPageSize;

// Whether `useSize` ends exactly on a record boundary inside the page: the
// only shape this catalog ever writes.
bool onRecordBoundary(uint32_t useSize) {
  // Sizes 20, 80 and 140 pass. The lower limit must be tested first: the subtraction is unsigned,
  // and a size of 4 would wrap to a multiple of 60.
  return useSize >= PageHdrSize && useSize <= kMaxUseSize &&
         (useSize - PageHdrSize) % IndexMeta::kSize == 0;
}

Error damaged(uint32_t pageID, const std::string& what) {
  return CorruptError("index catalog page " + std::to_string(pageID) + ": " + what);
}

}  // namespace

Error LoadIndexRecords(ByteView page, uint32_t pageID, std::vector<IndexMeta>* out) {
  const PageHdr h = PageHdr::Read(page);
  if (h.Type != IndexMetaIndex) return damaged(pageID, "type " + std::to_string(h.Type));
  // Capping the stored size keeps each subspan inside the page even when the header claims more;
  // the bad size itself is reported after the loop.
  const uint32_t limit = std::min(h.UseSize, kMaxUseSize);
  for (uint32_t off = PageHdrSize; off + IndexMeta::kSize <= limit; off += IndexMeta::kSize) {
    IndexMeta m = IndexMeta::Decode(page.subspan(off, IndexMeta::kSize));
    // Skipped before the field count is checked, so a dropped record with a bad count does not
    // stop the load.
    if (m.IsDeleted()) continue;
    if (m.FieldCnt == 0 || m.FieldCnt > IndexMaxFields) {
      return damaged(pageID, "record at " + std::to_string(off) + " has " +
                                 std::to_string(m.FieldCnt) + " fields");
    }
    // Without `out` the loop still validates each live record, which is how readAppendable uses
    // it.
    if (out != nullptr) {
      m.metaPageID = pageID;
      m.metaOffset = off;
      out->push_back(m);
    }
  }
  // Checked last so that whole records are kept first. With UseSize 100, the record at 20 is
  // loaded, the one at 80 would end at 140 and is left out, and the 20 bytes over are reported
  // here.
  if (!onRecordBoundary(h.UseSize)) {
    return damaged(pageID, "UseSize " + std::to_string(h.UseSize));
  }
  return Error();
}

// The place of the record is not part of its bytes: metaPageID and metaOffset stay 0 until the
// loader sets them, and saveMeta refuses a record without them.
IndexMeta IndexMeta::Decode(ByteView rec) {
  IndexMeta m;
  std::copy_n(rec.begin(), IndexNameSize, m.IndexName.begin());
  m.IndexType = rec[24];
  m.FieldCnt = rec[25];
  std::copy_n(rec.begin() + 26, IndexMaxFields, m.FieldIDs.begin());
  m.EntryPage = LoadLE32(rec, 44);
  m.PrevMetaID = LoadLE32(rec, 48);
  m.NextMetaID = LoadLE32(rec, 52);
  m.Flag = rec[56];
  return m;
}

void IndexMeta::Encode(MutableByteView rec) const {
  // Clears the reserved bytes 42-43 and 57-59, which no line below sets, so nothing from an
  // earlier use of the slot remains.
  std::fill_n(rec.begin(), kSize, uint8_t{0});
  std::copy(IndexName.begin(), IndexName.end(), rec.begin());
  rec[24] = IndexType;
  rec[25] = FieldCnt;
  std::copy(FieldIDs.begin(), FieldIDs.end(), rec.begin() + 26);
  StoreLE32(rec, 44, EntryPage);
  StoreLE32(rec, 48, PrevMetaID);
  StoreLE32(rec, 52, NextMetaID);
  rec[56] = Flag;
}

// The view points into this record's own array, so it must not outlive the record or be kept
// across a change to metas_.
std::string_view IndexMeta::Name() const {
  const auto* b = reinterpret_cast<const char*>(IndexName.data());
  const auto end = std::find(IndexName.begin(), IndexName.end(), uint8_t{0});
  return std::string_view(b, static_cast<size_t>(end - IndexName.begin()));
}

bool IndexMeta::IsDeleted() const { return IsHighBitSet(Flag); }

std::span<const uint8_t> IndexMeta::Fields() const {
  return std::span<const uint8_t>(FieldIDs).first(std::min<size_t>(FieldCnt, IndexMaxFields));
}

IndexMetaPage::IndexMetaPage(HandleDb handle) : handle_(std::move(handle)) {}

void IndexMetaPage::reset(uint32_t pageID) {
  hdr_ = PageHdr{};
  hdr_.Type = IndexMetaIndex;
  hdr_.PageID = pageID;
  metas_.clear();
  lastPageID_ = pageID;
  primaryLink_.reset();
}

Error IndexMetaPage::Init(uint32_t pageID) {
  reset(pageID);
  std::vector<uint32_t> visited;
  Bytes page = NewPageBuffer();
  // Page 0 ends the chain, so Init(0) reads nothing and succeeds with an empty catalog.
  while (pageID != 0) {
    if (std::find(visited.begin(), visited.end(), pageID) != visited.end()) {
      return CorruptError("index catalog chain loops back to page " + std::to_string(pageID));
    }
    visited.push_back(pageID);
    // Set before the read, so after a failed load it names the page where loading stopped, not the
    // last good one.
    lastPageID_ = pageID;
    if (Error err = handle_.ReadPage(pageID, page); !err.ok()) return err;
    if (Error err = LoadIndexRecords(page, pageID, &metas_); !err.ok()) return err;
    pageID = PageHdr::Read(page).NextPage;
  }
  return Error();
}

Error IndexMetaPage::InitNew(uint32_t pageID) {
  reset(pageID);
  Result<Bytes> page = InitHeader(pageID);
  return page.ok() ? Error() : page.error();
}

Result<Bytes> IndexMetaPage::InitHeader(uint32_t pageID) {
  return WriteEmptyPage(handle_, pageID, IndexMetaIndex);
}

Result<Bytes> IndexMetaPage::readAppendable(uint32_t pageID) {
  Bytes page = NewPageBuffer();
  if (Error err = handle_.ReadPage(pageID, page); !err.ok()) return err;
  if (Error err = LoadIndexRecords(page, pageID, nullptr); !err.ok()) return err;
  // Loading stopped short of the chain's end: chaining a new page here
  // would cut off the pages after this one.
  if (PageHdr::Read(page).NextPage != 0) return damaged(pageID, "is not the last page");
  return page;
}

Error IndexMetaPage::checkNewIndex(std::string_view indexName, std::span<const uint8_t> fieldIDs) {
  if (Error err = CheckName("index", indexName, IndexNameSize); !err.ok()) return err;
  if (fieldIDs.empty() || fieldIDs.size() > IndexMaxFields) return ErrIndexFieldCount;
  if (findIndexMetaByName(indexName) != nullptr) return ErrIndexExists;
  return Error();
}

IndexMeta IndexMetaPage::newRecord(std::string_view indexName, uint8_t itype,
                                   std::span<const uint8_t> fieldIDs, uint8_t flags) {
  IndexMeta meta;
  // A name of exactly 24 bytes fills the array and leaves no zero behind it, which Name() allows
  // for.
  std::copy_n(indexName.begin(), std::min<size_t>(indexName.size(), IndexNameSize),
              meta.IndexName.begin());
  meta.IndexType = itype;
  meta.FieldCnt = static_cast<uint8_t>(std::min<size_t>(fieldIDs.size(), IndexMaxFields));
  std::copy_n(fieldIDs.begin(), meta.FieldCnt, meta.FieldIDs.begin());
  meta.Flag = flags;
  return meta;
}

Result<IndexMeta> IndexMetaPage::CreateIndex(std::string_view indexName, uint8_t itype,
                                             std::span<const uint8_t> fieldIDs) {
  if (Error err = checkNewIndex(indexName, fieldIDs); !err.ok()) return err;
  return appendRecord(newRecord(indexName, itype, fieldIDs, 0));
}

Result<IndexMeta> IndexMetaPage::appendRecord(IndexMeta meta) {
  Result<CatalogAppend> at =
      FindCatalogAppend(handle_, IndexMetaIndex, hdr_.PageID, lastPageID_, metaSize,
                        [this](uint32_t p) { return readAppendable(p); });
  if (!at.ok()) return at.error();
  meta.metaPageID = at->pageID;
  meta.metaOffset = at->offset;
  meta.Encode(MutableByteView(at->page).subspan(at->offset, metaSize));
  // The new UseSize goes into the same image as the record, so one page write covers both. A
  // record put at offset 80 moves it to 140; the loader ignores bytes beyond it.
  StoreLE32(at->page, hdr::kUseSize, at->offset + metaSize);
  if (Error err = handle_.SavePage(at->pageID, at->page); !err.ok()) return err;

  metas_.push_back(meta);
  // A new index may belong to a primary; the link map is rebuilt on next use.
  primaryLink_.reset();
  return meta;
}

Error IndexMetaPage::saveMeta(const IndexMeta& meta) {
  // Comparing with kPageSize - metaSize, rather than adding to the offset, avoids overflow for a
  // huge offset and keeps the slot inside the page.
  if (meta.metaPageID == 0 || meta.metaOffset < hdrSize || meta.metaOffset > kPageSize - metaSize) {
    return InvalidArgument("index record has no place in the catalog");
  }
  Bytes page = NewPageBuffer();
  if (Error err = handle_.ReadPage(meta.metaPageID, page); !err.ok()) return err;
  const uint32_t useSize = PageHdr::Read(page).UseSize;
  MutableByteView slot = MutableByteView(page).subspan(meta.metaOffset, metaSize);
  // The name check stops a stale copy from overwriting another index's record. Only the page is
  // written here: a caller passing a copy must update metas_ itself.
  if (meta.metaOffset + metaSize > useSize || IndexMeta::Decode(slot).Name() != meta.Name()) {
    return CorruptError("index catalog page " + std::to_string(meta.metaPageID) +
                        " no longer holds index " + std::string(meta.Name()) + " at offset " +
                        std::to_string(meta.metaOffset));
  }
  meta.Encode(slot);
  return handle_.SavePage(meta.metaPageID, page);
}

Error IndexMetaPage::DropIndex(const IndexMeta& meta) {
  // Matches by address, not by name, so a copy of a live record is refused.
  const auto it =
      std::find_if(metas_.begin(), metas_.end(), [&](const IndexMeta& m) { return &m == &meta; });
  if (it == metas_.end())
    return InvalidArgument("index " + std::string(meta.Name()) + " is not live");
  // The flag is set on a copy, so if the write fails the index stays live in metas_.
  IndexMeta marked = *it;
  marked.Flag |= IndexFlagDeleted;
  if (Error err = saveMeta(marked); !err.ok()) return err;
  // Later elements move down one place, so `meta` no longer refers to the dropped record from here
  // on.
  metas_.erase(it);
  // Secondary indexes resolve through positions in metas_.
  primaryLink_.reset();
  return Error();
}

// One pass carries the latest row-storing position forward. For secondary, primary, secondary,
// time, secondary at positions 0 to 4, position 2 links to 1 and position 4 to 3; the others,
// including the leading secondary, keep kNoPrimary.
void IndexMetaPage::buildPrimaryLink() {
  std::vector<size_t> link(metas_.size(), kNoPrimary);
  size_t current = kNoPrimary;
  for (size_t i = 0; i < metas_.size(); ++i) {
    const IndexMeta& m = metas_[i];
    if (m.IsDeleted()) continue;
    if (isPrimaryLike(m.IndexType)) {
      current = i;
    } else {
      link[i] = current;
    }
  }
  primaryLink_ = std::move(link);
}

IndexMeta* IndexMetaPage::primaryOf(size_t metaPos) {
  if (!primaryLink_) buildPrimaryLink();
  if (metaPos >= primaryLink_->size()) return nullptr;
  const size_t p = (*primaryLink_)[metaPos];
  // metas() hands out mutable records, so a primary may have been flagged deleted after the link
  // was built.
  if (p == kNoPrimary || metas_[p].IsDeleted()) return nullptr;
  return &metas_[p];
}

IndexMeta* IndexMetaPage::getPrimaryFor(std::string_view secName) {
  const IndexMeta* sec = findIndexMetaByName(secName);
  if (sec == nullptr) return nullptr;
  // findIndexMetaByName returns a pointer into metas_, so the difference from its start is the
  // record's position.
  return primaryOf(static_cast<size_t>(sec - metas_.data()));
}

IndexMeta* IndexMetaPage::findIndexMetaByName(std::string_view name) {
  for (IndexMeta& m : metas_) {
    if (!m.IsDeleted() && m.Name() == name) return &m;
  }
  return nullptr;
}

}  // namespace harbor::core

#include "core/wal/wal.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/page/page.h"
#include "core/util/crc32.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// The bytes of one entry as they go onto log pages: a small meta block, then
// the payload, produced piece by piece so no entry is copied twice.
class EntryBytes {
 public:
  explicit EntryBytes(const walEntry& e) {
    if (e.isRowLevel && e.rowEntry) {
      const RowEntry& r = *e.rowEntry;
      const uint32_t len = static_cast<uint32_t>(r.StoreRow.size());
      const uint8_t op[1] = {r.OpType};
      const uint32_t crc = Crc32Update(Crc32(op), r.StoreRow);
      StoreLE32(meta_, 0, r.PageID);
      StoreLE32(meta_, 4, len);
      StoreLE32(meta_, 8, crc);
      meta_[12] = r.OpType;
      metaLen_ = wal::kRowMeta;
      payload_ = r.StoreRow;
    } else {
      const uint32_t len = walStoredLength(e.pageID, e.data);
      payload_ = e.data.first(std::min<size_t>(len, e.data.size()));
      StoreLE32(meta_, 0, e.pageID);
      StoreLE32(meta_, 4, len);
      StoreLE32(meta_, 8, Crc32(payload_));
      metaLen_ = wal::kImageMeta;
    }
  }

  size_t size() const { return metaLen_ + payload_.size(); }

  // Copies the next bytes of the entry into `dst`; returns how many.
  size_t CopyOut(MutableByteView dst) {
    size_t n = 0;
    while (n < dst.size() && pos_ < size()) {
      const size_t take = std::min(dst.size() - n, size() - pos_);
      if (pos_ < metaLen_) {
        const size_t m = std::min(take, metaLen_ - pos_);
        std::copy_n(meta_.begin() + static_cast<ptrdiff_t>(pos_), m, dst.begin() + n);
        n += m;
        pos_ += m;
      } else {
        const size_t from = pos_ - metaLen_;
        std::copy_n(payload_.begin() + static_cast<ptrdiff_t>(from), take, dst.begin() + n);
        n += take;
        pos_ += take;
      }
    }
    return n;
  }

 private:
  std::array<uint8_t, wal::kRowMeta> meta_{};
  size_t metaLen_ = 0;
  ByteView payload_;
  size_t pos_ = 0;
};

// Log pages an entry of `size` bytes needs when it starts behind `hdr`.
size_t PagesFor(size_t size, uint32_t hdr) {
  const size_t first = kPageSize - hdr;
  if (size <= first) return 1;
  const size_t cont = kPageSize - wal::kContHdr;
  return 1 + (size - first + cont - 1) / cont;
}

}  // namespace

uint32_t walPageStamp(uint64_t txnID, uint32_t prev, ByteView page) {
  std::array<uint8_t, 12> seed{};
  StoreLE64(seed, 0, txnID);
  StoreLE32(seed, 8, prev);
  const std::array<uint8_t, 4> zero{};
  uint32_t crc = Crc32(seed);
  crc = Crc32Update(crc, page.first(wal::kStamp));
  crc = Crc32Update(crc, zero);
  crc = Crc32Update(crc, page.subspan(wal::kStamp + zero.size()));
  return crc | 1;
}

uint32_t walStoredLength(uint32_t page, ByteView image) {
  const uint32_t n = static_cast<uint32_t>(image.size());
  if (n < PageHdrSize) return n;
  const uint32_t used = LoadLE32(image, hdr::kUseSize);
  uint32_t len = (used > 0 && used < n) ? used : n;
  if (page == 0 && len < PageSize4K) len = std::min(PageSize4K, n);
  return len;
}

WALWriter::WALWriter(uint64_t txnID, File& file, HeaderPage& header)
    : txnID_(txnID), file_(file), header_(header) {
  entries_.reserve(16);
}

void WALWriter::RecordPage(uint32_t page, MutableByteView image) {
  auto [it, fresh] = imageIndex_.try_emplace(page, entries_.size());
  if (!fresh) {
    entries_[it->second].data = image;
    return;
  }
  walEntry e;
  e.pageID = page;
  e.data = image;
  entries_.push_back(std::move(e));
}

void WALWriter::RecordRowChange(uint32_t page, uint8_t opType, ByteView storeRow) {
  walEntry e;
  e.pageID = page;
  e.isRowLevel = true;
  e.opType = opType;
  e.rowEntry = RowEntry{page, opType, Bytes(storeRow.begin(), storeRow.end())};
  entries_.push_back(std::move(e));
}

const HeaderPage& WALWriter::nextHeader() {
  prepare();
  return next_;
}

void WALWriter::prepare() {
  if (prepared_) return;
  prepared_ = true;
  next_ = header_;
  next_.FirstWALPage = next_.LastWALPage = 0;
  // The free-list links and the header are images like any other: they go
  // after the page images and before the first row change.
  const auto firstRow = std::find_if(entries_.begin(), entries_.end(),
                                     [](const walEntry& e) { return e.isRowLevel; });
  const auto rowsAt = firstRow - entries_.begin();
  const auto ownAt = static_cast<std::ptrdiff_t>(entries_.size());
  // Every view recorded below must stay put: no reallocation after this.
  freeLinks_.reserve(toFree_.size());
  for (uint32_t p : toFree_) {
    std::array<uint8_t, 4>& link = freeLinks_.emplace_back();
    (void)next_.recyclePage(p, [&link](uint32_t, ByteView image) {
      std::copy_n(image.begin(), link.size(), link.begin());
      return Error();
    });
    RecordPage(p, link);
  }
  nextImage_ = marshalHeader(next_);
  RecordPage(0, nextImage_);
  std::rotate(entries_.begin() + rowsAt, entries_.begin() + ownAt, entries_.end());
}

std::vector<WALWriter::Placement> WALWriter::planPages() const {
  std::vector<Placement> plan;
  plan.reserve(entries_.size());
  size_t pages = 0;
  uint32_t used = 0;  // end of the entries on the page still open
  bool open = false;  // the last page holds whole entries only and may take more
  for (size_t i = 0; i < entries_.size(); ++i) {
    const walEntry& e = entries_[i];
    const size_t size = EntryBytes(e).size();
    // Row changes are small and a transaction makes many: they share the
    // page still open when they fit there whole. Every other entry starts a
    // page of its own, as recovery reads entry after entry on a page.
    if (open && e.isRowLevel && e.rowEntry && used + size <= kPageSize) {
      plan.push_back({false, 1});
      used += static_cast<uint32_t>(size);
      continue;
    }
    const uint32_t hdr = pages == 0 ? wal::kFirstHdr : wal::kContHdr;
    const size_t n = PagesFor(size, hdr);
    plan.push_back({true, n});
    pages += n;
    open = n == 1;
    used = hdr + static_cast<uint32_t>(size);
  }
  return plan;
}

Result<std::vector<uint32_t>> WALWriter::writeWALPages() {
  prepare();
  // Every page number is known before the first page is built, so each log
  // page goes to the file once, already linked to its successor.
  const std::vector<Placement> plan = planPages();
  uint64_t total = 0;
  for (const Placement& p : plan) total += p.startsPage ? p.pages : 0;
  // Past the commit's own pages, and past the last log unless this one fits
  // wholly before it.
  uint64_t start = next_.NextFreePage;
  if (const auto& last = file_.lastLog();
      last && start <= last->last && start + total > last->first) {
    start = uint64_t{last->last} + 1;
  }
  if (start + total > UINT32_MAX) return IOError("the database file has no page numbers left");
  std::vector<uint32_t> pages(total);
  for (uint64_t i = 0; i < total; ++i) pages[i] = static_cast<uint32_t>(start + i);
  region_ = File::LogRegion{pages.front(), pages.back()};
  file_.NoteLogEnd(region_.last + 1);

  Bytes image = NewPageBuffer();
  size_t k = 0;         // index into pages of the page being built
  uint32_t used = 0;    // bytes of that page in use
  uint16_t onPage = 0;  // entries that start on it
  bool building = false;
  uint32_t stamp = 0;  // of the page before
  const auto finishPage = [&]() -> Error {
    const bool first = k == 0;
    PageHdr{.Type = WALIndex,
            .PageID = pages[k],
            .PrePage = first ? 0 : pages[k - 1],
            .NextPage = 0,
            .UseSize = used}
        .Write(image);
    const uint32_t next = k + 1 < pages.size() ? pages[k + 1] : 0;
    if (first) {
      StoreLE64(image, wal::kTxnID, txnID_);
      StoreLE32(image, wal::kEntryCount, static_cast<uint32_t>(entries_.size()));
      // Marked at once: the stamps tell recovery whether every page landed.
      image[wal::kState] = WALStateCommitted;
      StoreLE32(image, wal::kFirstNext, next);
      StoreLE16(image, wal::kFirstOnPage, onPage);
    } else {
      StoreLE32(image, wal::kContNext, next);
      StoreLE16(image, wal::kContOnPage, onPage);
    }
    stamp = walPageStamp(txnID_, stamp, image);
    StoreLE32(image, wal::kStamp, stamp);
    building = false;
    return file_.WriteLogPage(pages[k++], image);
  };
  const auto startPage = [&] {
    std::fill(image.begin(), image.end(), 0);
    used = k == 0 ? wal::kFirstHdr : wal::kContHdr;
    onPage = 0;
    building = true;
  };

  for (size_t i = 0; i < entries_.size(); ++i) {
    EntryBytes bytes(entries_[i]);
    if (!plan[i].startsPage) {
      used += static_cast<uint32_t>(bytes.CopyOut(MutableByteView(image).subspan(used)));
      ++onPage;
      continue;
    }
    if (building) {
      if (Error err = finishPage(); !err.ok()) return err;
    }
    for (size_t part = 0; part < plan[i].pages; ++part) {
      if (part > 0) {
        if (Error err = finishPage(); !err.ok()) return err;
      }
      startPage();
      used += static_cast<uint32_t>(bytes.CopyOut(MutableByteView(image).subspan(used)));
      // A page that only continues an entry says so with 0 entries.
      onPage = part == 0 ? 1 : 0;
    }
  }
  if (building) {
    if (Error err = finishPage(); !err.ok()) return err;
  }
  // The file's header goes on describing the last commit; it only learns
  // where this log is, and the commit number this log carries, so a first
  // log page left at the same place by an earlier commit is never taken
  // for it. It shares the log's flush: until both are durable, the commit
  // is not.
  HeaderPage naming = file_.committedHeader().value_or(header_);
  naming.FirstWALPage = region_.first;
  naming.LastWALPage = region_.last;
  naming.NextTxnID = txnID_ + 1;
  file_.NoteLogHeader(naming);
  markAttempted_ = true;
  if (Error err = file_.WriteHeader(naming); !err.ok()) return err;
  state_ = WALStateWritten;
  return pages;
}

Error WALWriter::writeHome(std::vector<walEntry*>& pages) {
  // In page order, so the writes sweep the file once.
  std::sort(pages.begin(), pages.end(),
            [](const walEntry* a, const walEntry* b) { return a->pageID < b->pageID; });
  Bytes padded;
  for (walEntry* e : pages) {
    MutableByteView image = e->data;
    if (image.size() < kPageSize) {
      // A short image (a free-list link) stands for the whole page, zeros
      // behind it, as replay rebuilds it.
      padded.assign(kPageSize, 0);
      std::copy(image.begin(), image.end(), padded.begin());
      image = padded;
    }
    // Not copied into the clean-page cache here: the committer owns these
    // images and hands them over once the commit is done.
    if (Error err = file_.WritePageUncached(e->pageID, image); !err.ok()) return err;
    if (file_.pool() != nullptr) file_.pool()->RefreshIfCached(e->pageID, image);
  }
  return file_.sync();
}

Error WALWriter::writeNewPagesFirst() {
  const auto& committed = file_.committedHeader();
  if (newPagesFirst_ <= 0 || prepared_ || !committed) return Error();
  const uint32_t end = committed->NextFreePage;
  const auto& last = file_.lastLog();
  std::unordered_set<uint32_t> withRows;
  for (const walEntry& e : entries_) {
    if (e.isRowLevel) withRows.insert(e.pageID);
  }
  const auto goesFirst = [&](const walEntry& e) {
    return !e.isRowLevel && e.pageID >= end && e.data.size() == kPageSize &&
           !(last && e.pageID >= last->first && e.pageID <= last->last) &&
           withRows.count(e.pageID) == 0;
  };
  std::vector<walEntry*> first;
  for (walEntry& e : entries_) {
    if (goesFirst(e)) first.push_back(&e);
  }
  if (static_cast<int64_t>(first.size()) < newPagesFirst_) return Error();
  if (Error err = writeHome(first); !err.ok()) return err;
  std::erase_if(entries_, goesFirst);
  imageIndex_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].isRowLevel) imageIndex_.emplace(entries_[i].pageID, i);
  }
  return Error();
}

Error WALWriter::Commit() {
  if (entries_.empty() && toFree_.empty() && !headerOnly_) return Error();
  if (Error err = writeNewPagesFirst(); !err.ok()) return err;
  auto pages = writeWALPages();
  if (!pages.ok()) return pages.error();
  // The marked log and the header naming it go to disk before any home
  // page: until then the old images stay intact, and after it the log can
  // rebuild every home page. Only a flush that works makes the commit
  // durable: after a failed one, reads still return the log, but the disk
  // may hold any part of it or none.
  if (Error err = file_.sync(); !err.ok()) return err;
  state_ = WALStateCommitted;
  // The header naming this log is durable, so no crash can find the
  // previous log named any more; this one is the log the next commit must
  // leave alone.
  file_.NoteLog(region_);
  // From here on no crash can take the file back before this commit.
  file_.SetCommittedHeader(next_);
  header_ = next_;

  std::vector<walEntry*> home;
  home.reserve(entries_.size());
  for (walEntry& e : entries_) {
    if (e.pageID != 0 && !e.isRowLevel) home.push_back(&e);
  }
  if (Error err = writeHome(home); !err.ok()) {
    // A failed write may have left any part of a page in the file, and a
    // failed flush may have dropped for good what it covered: the pages are
    // written again, and only a flush after that makes them durable. Until
    // then the header keeps naming the log, which rebuilds them.
    if (!writeHome(home).ok()) return err;
  }
  homeDurable_ = true;
  entries_.clear();
  imageIndex_.clear();
  // Not flushed here: until the next flush a crash finds the marked log and
  // replays it, which leaves this very header. A header whose write failed
  // is written again; if that fails as well the commit stands all the same,
  // and the file's header goes on naming its log until one is written.
  if (Error err = file_.WriteHeader(next_); !err.ok()) {
    if (!file_.WriteHeader(next_).ok()) return err;
  }
  return Error();
}

}  // namespace harbor::core

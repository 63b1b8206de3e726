// The write-ahead log inside the database file.
//
// A commit carries every page image it makes durable, the free-list image of
// every page it gives back (4 bytes: the link; the rest of a free page is
// zero) and the header record the file has once the commit is done (page 0).
// Its log pages lie past the end of that header's pages, where nothing the
// file holds lives, so writing them can damage nothing. Order:
//   1. log pages, the first already carrying the commit mark, then the
//      file's header naming them (the header of the last commit, with the
//      log range), flush;
//   2. the images to their home pages, flush;
//   3. the new header, without a log range (flushed by whatever flushes next:
//      until then a crash finds the marked log and replays it again).
// The mark shares the log's flush, so a crash inside step 1 can leave any
// mix of this log's pages and what was at their numbers before: a log page
// of an earlier commit at the same number (logs reuse the same few regions),
// or a torn page whose old tail still holds entries with valid CRCs. Every
// log page therefore carries a stamp (below) that ties its whole image to
// this commit and to the page before it; recovery replays a stamped log only
// when every page of its chain carries the right stamp, and otherwise
// discards it, leaving the last commit. A crash after step 1 leaves a log
// that the next open replays, header included. Between commits the header
// reaches the file only here, so the file's header always describes a
// commit: the pages it counts as handed out and its free list are exactly
// that commit's. Log pages are never on the free list and never inside the
// committed pages; the next open cuts them off the end of the file.
//
// A commit that adds many pages past the end of the last commit's pages
// (a bulk load) first writes those to their places and flushes (step 0),
// and its log leaves them out, so they are written once instead of twice.
// Nothing the file holds names such a page: until the mark is durable a
// crash leaves it as space past the file's pages, which the next open cuts
// off, and the flush puts it on disk before any log can name it. Pages of
// the last log (which a crash may still replay) and pages with row changes
// (which replay applies on top of a logged image) stay in the log.
//
// The next commit writes its log past the pages of this one's until a flush
// has made this commit's final header durable: before that, a crash may still
// find this log named by the previous header, and it must read as it was.
//
// A failed write or flush is taken as the disk reports it: a failed write
// may have changed any part of its range, and a failed flush may have
// dropped for good what it covered while reads still return it. So only a
// flush that works counts. Until step 1's flush works the commit is not
// durable, although the disk may hold any part of its log, the header
// naming it included: the caller puts the last commit's header back. Once
// it has worked the commit stands: failed home pages are written and
// flushed again, and if that fails too the header goes on naming the log,
// which the next open replays. A failed final header is written again, and
// otherwise left to whatever writes the header next.
//
// Log page layout (little-endian):
//   0   page header (type 7, PageID, PrePage = previous log page, UseSize);
//       its NextPage word @12 holds the page's stamp: the CRC-32 of the
//       commit number (u64), the stamp of the log page before (u32, 0 for
//       the first page) and the whole page image with the stamp word as
//       zero, with its lowest bit then set, so a stamp is never 0. A first
//       page whose stamp word is 0 was written by the earlier writer, which
//       wrote the log with state 1, flushed, and only then set state 3: such
//       a log is read as before, without stamps.
//   20  first page: txn id u64, entry count u32 @28, state u8 @32,
//       next log page u32 @33, entries on this page u16 @37; entry @39
//   20  other pages: next log page u32 @20, entries on this page u16 @24;
//       entry @26
// Page-image entry: page u32, stored length L u32, CRC-32 of the L bytes
// u32, then the first L bytes of the image (L from the image's used-size
// word; the header image, page 0, at least 4096; an image shorter than 20
// bytes, such as a free-list link, whole). Replay puts zeros behind them.
// Row-change entry: page u32, L u32, CRC-32 of (op byte + row) u32, op u8,
// then the L bytes of the stored row.
// An entry that does not fit after its page's header continues on the
// following log pages, which carry 0 entries-on-page and hold nothing else.
// Every entry starts a log page of its own, except row changes: they follow
// the entries of the page before them while they fit there whole, so a
// transaction's many small row changes do not take a page each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/storage/file.h"
#include "core/storage/header_page.h"
#include "core/util/bytes.h"

namespace harbor::core {

enum : uint8_t {
  WALStateMem = 0,        // collecting entries
  WALStateWritten = 1,    // log pages written; as a first page's state: not marked
  WALStatePersisted = 2,  // log pages flushed, not marked (the earlier writer's step)
  WALStateCommitted = 3,  // marked log flushed; as a first page's state: marked
};

enum : uint8_t {
  WALOpInsert = 1,
  WALOpDelete = 2,
  WALOpUpdate = 3,
};

namespace wal {
inline constexpr uint32_t kFirstHdr = 39;   // walFirstHdr
inline constexpr uint32_t kContHdr = 26;    // walContHdr
inline constexpr uint32_t kImageMeta = 12;  // walEntryMeta
inline constexpr uint32_t kRowMeta = 13;
inline constexpr size_t kStamp = 12;  // the page header's NextPage word
inline constexpr size_t kTxnID = 20, kEntryCount = 28, kState = 32, kFirstNext = 33,
                        kFirstOnPage = 37, kContNext = 20, kContOnPage = 24;
}  // namespace wal

struct RowEntry {
  uint32_t PageID = 0;
  uint8_t OpType = 0;
  Bytes StoreRow;  // insert/update: the stored row; delete: the 8-byte row id
};

struct walEntry {
  uint32_t pageID = 0;  // 0 is the header
  // Page image; the recorder keeps it alive. Its checksum is stamped into
  // it in place when it is written home.
  MutableByteView data;
  bool isRowLevel = false;
  uint8_t opType = 0;
  std::optional<RowEntry> rowEntry;
};

// The stamp of a finished log page of commit `txnID` (see above); `prev` is
// the stamp of the log page before it, 0 for the first. Never 0.
uint32_t walPageStamp(uint64_t txnID, uint32_t prev, ByteView page);

// How many bytes of a page image the log stores: its used-size word when
// that lies inside the image, the whole image otherwise, and at least the
// 4096-byte header record for page 0.
uint32_t walStoredLength(uint32_t page, ByteView image);

class WALWriter {
 public:
  // One writer per commit. `txnID` comes from the header's NextTxnID, which
  // the caller has already moved past it; `header` is the header record in
  // memory, which becomes the commit's new header once the commit is durable.
  WALWriter(uint64_t txnID, File& file, HeaderPage& header);

  // Records a page image. The caller keeps `image` alive until Commit has
  // returned, and lets the writer stamp the page's checksum into it. A
  // second image of the same page replaces the first in place. The header
  // image (page 0) is recorded by the writer itself.
  void RecordPage(uint32_t page, MutableByteView image);
  void RecordRowChange(uint32_t page, uint8_t opType, ByteView storeRow);

  // Pages the commit frees: they go on the free list of the commit's header,
  // and their free-list images travel in the log like any page image.
  void SetPagesToFree(std::vector<uint32_t> pages) { toFree_ = std::move(pages); }

  // With at least `min` (> 0) whole page images past the end of the last
  // commit's pages, Commit writes those to their places and flushes before
  // the log, which then leaves them out (see writeNewPagesFirst).
  void SetNewPagesFirst(int64_t min) { newPagesFirst_ = min; }

  // Commits the header even with no page to log: pages written to their
  // places ahead of the commit need a header that counts them.
  void SetHeaderOnly() { headerOnly_ = true; }

  Error Commit();

  // The first step of Commit, exposed for tests: the stamped log, marked,
  // and the file's header naming it, all written but not flushed.
  Result<std::vector<uint32_t>> writeWALPages();

  uint8_t state() const { return state_; }
  uint64_t txnID() const { return txnID_; }
  // True once the header naming the log was handed to the file: from there
  // the disk may hold it, whatever Commit returns.
  bool markAttempted() const { return markAttempted_; }
  // True once the marked log and the header naming it were flushed by a
  // flush that worked: the commit is durable, whatever fails after, and the
  // header in memory is its header.
  bool logDurable() const { return state_ == WALStateCommitted; }
  // True once the home pages are on stable storage too: the log may go.
  bool homeDurable() const { return homeDurable_; }
  // The header the commit leaves: the one in memory with the freed pages on
  // its free list and no log range.
  const HeaderPage& nextHeader();
  const std::vector<walEntry>& entries() const { return entries_; }

 private:
  // Writes the images of `pages` to their places, in page order (sorting
  // `pages`), and flushes.
  Error writeHome(std::vector<walEntry*>& pages);
  // Step 0 of a commit that adds many pages: they go home and are flushed
  // first, and their entries leave the log.
  Error writeNewPagesFirst();
  // Builds the commit's header and records it and the free-list images.
  void prepare();
  // Where each entry goes: on a new log page (spanning `pages` pages), or
  // behind the entries of the page still open.
  struct Placement {
    bool startsPage = true;
    size_t pages = 1;
  };
  std::vector<Placement> planPages() const;

  uint64_t txnID_;
  File& file_;
  HeaderPage& header_;
  std::vector<walEntry> entries_;
  std::unordered_map<uint32_t, size_t> imageIndex_;  // page -> entry holding its image
  std::vector<uint32_t> toFree_;
  int64_t newPagesFirst_ = 0;
  bool headerOnly_ = false;
  bool prepared_ = false;
  HeaderPage next_;
  Bytes nextImage_;                                // next_ as page 0
  std::vector<std::array<uint8_t, 4>> freeLinks_;  // the free-list images, as logged
  uint8_t state_ = WALStateMem;
  File::LogRegion region_;
  bool markAttempted_ = false;
  bool homeDurable_ = false;
};

}  // namespace harbor::core

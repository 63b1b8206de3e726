#include "core/wal/wal_recovery.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/index/datapage/data_page.h"
#include "core/page/page.h"
#include "core/util/crc32.h"
#include "core/util/errors.h"
#include "core/wal/wal.h"

namespace harbor::core {
namespace {

struct recoveryEntry {
  uint32_t pageID = 0;
  Bytes data;  // page image (16384 bytes) or stored row
  bool isRow = false;
  uint8_t opType = 0;
};

// The validated pages of the log chain, in order, with their images.
struct LogChain {
  std::vector<uint32_t> numbers;
  std::vector<Bytes> images;
  // A stamped log: every page read carries its stamp, and the chain reached
  // the log's last page. Stamped logs are replayed only when this holds.
  bool stamped = false;
  bool whole = false;
};

// Whether the log's first page was written by a writer that stamps its
// pages (see wal.h); a first page with stamp 0 is of the earlier format.
bool isStamped(ByteView first) { return LoadLE32(first, wal::kStamp) != 0; }

// The first page a home page of the log's commit cannot reach: a log lies
// past every page its commit wrote.
uint32_t homeBound(const HeaderPage& header) {
  return std::max(header.NextFreePage, header.FirstWALPage);
}

LogChain readChain(File& file, const HeaderPage& header, Bytes firstImage) {
  LogChain chain;
  chain.stamped = isStamped(firstImage);
  const uint64_t txnID = LoadLE64(firstImage, wal::kTxnID);
  uint32_t stamp = 0;  // of the page before
  std::unordered_set<uint32_t> seen;
  uint32_t current = header.FirstWALPage;
  const uint64_t limit = std::max<uint64_t>(header.NextFreePage, uint64_t{header.LastWALPage} + 1);
  Bytes image = std::move(firstImage);
  for (;;) {
    if (chain.stamped) {
      // A page of an earlier log at this number, or one torn on its way,
      // does not carry the stamp this commit gave it: the log ends there.
      const uint32_t want = walPageStamp(txnID, stamp, image);
      if (LoadLE32(image, wal::kStamp) != want) break;
      stamp = want;
    }
    seen.insert(current);
    chain.numbers.push_back(current);
    chain.images.push_back(std::move(image));
    const bool first = chain.numbers.size() == 1;
    if (current == header.LastWALPage) {
      chain.whole = chain.stamped && readNextWalPage(chain.images.back(), first) == 0;
      break;
    }
    const uint32_t next = readNextWalPage(chain.images.back(), first);
    if (next < 2 || next >= limit || seen.count(next) != 0) break;
    image = NewPageBuffer();
    if (!file.readPageRaw(next, image).ok()) break;
    if (image[hdr::kType] != WALIndex || LoadLE32(image, hdr::kPrePage) != current) break;
    current = next;
  }
  return chain;
}

// Collects `need` bytes of an entry that starts at `off` on chain page `at`
// and may continue on the following pages, each of which must be a pure
// continuation (0 entries on it). Returns how many continuation pages were
// used, or -1 when the bytes are not all there.
int gather(const LogChain& chain, size_t at, uint64_t off, uint64_t need, Bytes* out) {
  out->clear();
  out->reserve(need);
  int used = 0;
  size_t page = at;
  uint64_t pos = off;
  while (out->size() < need) {
    if (pos >= kPageSize) {
      ++page;
      ++used;
      if (page >= chain.images.size() || readEntryCount(chain.images[page], false) != 0) return -1;
      pos = wal::kContHdr;
    }
    const ByteView img = chain.images[page];
    const uint64_t take = std::min<uint64_t>(need - out->size(), kPageSize - pos);
    out->insert(out->end(), img.begin() + static_cast<ptrdiff_t>(pos),
                img.begin() + static_cast<ptrdiff_t>(pos + take));
    pos += take;
  }
  return used;
}

// Reads the entries of the chain. Stops at the first damaged entry; entries
// before it count.
std::vector<recoveryEntry> readEntries(const LogChain& chain, const HeaderPage& header) {
  std::vector<recoveryEntry> entries;
  if (chain.images.empty()) return entries;  // a first page with a wrong stamp
  uint64_t remaining = LoadLE32(chain.images[0], wal::kEntryCount);
  Bytes bytes;
  for (size_t i = 0; i < chain.images.size() && remaining > 0; ++i) {
    const bool first = i == 0;
    const ByteView img = chain.images[i];
    uint64_t off = first ? wal::kFirstHdr : wal::kContHdr;
    uint32_t onPage = readEntryCount(img, first);
    size_t skipPages = 0;
    for (; onPage > 0 && remaining > 0; --onPage) {
      if (off + wal::kRowMeta > kPageSize) break;
      const uint32_t page = LoadLE32(img, off);
      const uint64_t len = LoadLE32(img, off + 4);
      const uint32_t crc = LoadLE32(img, off + 8);
      const uint8_t op = img[off + 12];
      // A page the commit did not own cannot be one of its home pages.
      if (page != 0 && (page < 2 || page >= homeBound(header))) return entries;
      const bool rowCandidate = len > 0 && op >= WALOpInsert && op <= WALOpUpdate && page != 0;
      if (rowCandidate) {
        const int used = gather(chain, i, off + 12, 1 + len, &bytes);
        if (used >= 0 && Crc32(bytes) == crc) {
          entries.push_back({page, Bytes(bytes.begin() + 1, bytes.end()), true, op});
          --remaining;
          off += wal::kRowMeta + len;
          skipPages = std::max<size_t>(skipPages, static_cast<size_t>(used));
          continue;
        }
      }
      if (len > kPageSize) return entries;  // no page image is that long
      const int used = gather(chain, i, off + wal::kImageMeta, len, &bytes);
      if (used < 0) break;  // runs past its page: this page ends here
      if (Crc32(bytes) != crc) return entries;
      recoveryEntry e{page, NewPageBuffer(), false, 0};
      std::copy(bytes.begin(), bytes.end(), e.data.begin());
      entries.push_back(std::move(e));
      --remaining;
      off += wal::kImageMeta + len;
      skipPages = std::max<size_t>(skipPages, static_cast<size_t>(used));
    }
    i += skipPages;
  }
  return entries;
}

// A first page of another kind, or one an earlier commit left at the same
// place (its commit number is older), is not the log the header names.
bool isLogOf(ByteView first, const HeaderPage& header) {
  return first[hdr::kType] == WALIndex && LoadLE64(first, wal::kTxnID) + 1 == header.NextTxnID;
}

// The log is settled: the header names none, and that is durable before
// anyone writes over the log's pages.
Error clearRange(File& file, HeaderPage& header) {
  header.FirstWALPage = 0;
  header.LastWALPage = 0;
  if (Error err = file.WriteHeader(header); !err.ok()) return err;
  return file.sync();
}

}  // namespace

uint16_t readEntryCount(ByteView logPage, bool isFirst) {
  return LoadLE16(logPage, isFirst ? wal::kFirstOnPage : wal::kContOnPage);
}

uint32_t readNextWalPage(ByteView logPage, bool isFirst) {
  return LoadLE32(logPage, isFirst ? wal::kFirstNext : wal::kContNext);
}

Error recoverHeader(File& file, ByteView image) { return file.WriteHeaderImage(image); }

void applyRowToPage(MutableByteView page, uint8_t opType, ByteView storeRow) {
  if (page.size() < kPageSize) return;
  const uint32_t dataEnd = ClampDataEnd(LoadLE32(page, hdr::kUseSize), page.size());
  switch (opType) {
    case WALOpInsert: {
      if (storeRow.size() >= 8) {
        const uint64_t id = LoadBE64(storeRow, 0);
        for (const DataSlot& s : DataSlots(page)) {
          if (s.rowLen >= 8 && LoadBE64(page, s.rowStart) == id) return;  // already there
        }
      }
      if (uint64_t{dataEnd} + DataSlotHeaderSize + storeRow.size() > kPageSize) return;
      StoreLE32(page, dataEnd, static_cast<uint32_t>(storeRow.size()));
      std::copy(storeRow.begin(), storeRow.end(), page.begin() + dataEnd + DataSlotHeaderSize);
      StoreLE32(page, dphdr::kRowCount, LoadLE32(page, dphdr::kRowCount) + 1);
      StoreLE32(page, hdr::kUseSize,
                dataEnd + DataSlotHeaderSize + static_cast<uint32_t>(storeRow.size()));
      return;
    }
    case WALOpDelete:
    case WALOpUpdate: {
      if (storeRow.size() < 8) return;
      const uint64_t id = LoadBE64(storeRow, 0);
      for (const DataSlot& s : DataSlots(page)) {
        if (s.deleted || s.rowLen < 8 || LoadBE64(page, s.rowStart) != id) continue;
        if (opType == WALOpDelete) {
          StoreLE32(page, s.offset, LoadLE32(page, s.offset) | DataSlotDeleted);
        } else {
          const size_t n = std::min<size_t>(storeRow.size(), s.rowLen);
          auto dst = page.begin() + s.rowStart;
          std::copy_n(storeRow.begin(), n, dst);
          std::fill(dst + static_cast<ptrdiff_t>(n), dst + s.rowLen, 0);
        }
        return;
      }
      return;
    }
    default:
      return;
  }
}

Error RecoverWAL(File& file, HeaderPage& header, bool* replayed) {
  if (replayed != nullptr) *replayed = false;
  if (header.FirstWALPage == 0) return Error();
  Bytes first = NewPageBuffer();
  if (Error err = file.readPageRaw(header.FirstWALPage, first); !err.ok()) {
    // Past the end of the file the page was never written, so no commit can
    // have marked it: there is nothing to replay.
    if (err.code() == ErrorCode::kEndOfFile) return clearRange(file, header);
    return err;  // left in place; the next open tries again
  }
  if (!isLogOf(first, header)) return clearRange(file, header);

  const uint32_t count = LoadLE32(first, wal::kEntryCount);
  bool committed = first[wal::kState] == WALStateCommitted;
  const LogChain chain = readChain(file, header, std::move(first));
  const std::vector<recoveryEntry> entries = readEntries(chain, header);
  // A stamped log was marked before it was durable: it counts only if all
  // of it is there. A log of the earlier format was marked only once it
  // was durable, so what of it reads back is replayed.
  if (chain.stamped) committed = committed && chain.whole && entries.size() == count;
  if (!committed || entries.empty()) return clearRange(file, header);

  // What is replayed must stay readable until the replay is durable: the
  // log may be only in the system's cache, and a home page torn by a power
  // loss is rebuilt only from a durable log. After a process crash a flush
  // puts it on the disk; but a handle whose flush failed may have left it
  // (and the header naming it) readable yet dropped, where no flush reaches
  // it: so it is written again first.
  for (size_t i = 0; i < chain.numbers.size(); ++i) {
    if (Error err = file.WriteLogPage(chain.numbers[i], chain.images[i]); !err.ok()) {
      return err;
    }
  }
  if (Error err = file.WriteHeader(header); !err.ok()) return err;
  if (Error err = file.sync(); !err.ok()) return err;
  // Images first, then row changes: a row change applies on top of the
  // image of its page logged by the same commit. The header image waits
  // until every page it describes is durable.
  const recoveryEntry* logged = nullptr;
  for (const recoveryEntry& e : entries) {
    if (e.isRow) continue;
    if (e.pageID == 0) {
      logged = &e;
      continue;
    }
    if (Error err = file.WritePageDirect(e.pageID, e.data); !err.ok()) return err;
    if (file.pool() != nullptr) file.pool()->RefreshIfCached(e.pageID, e.data);
  }
  Bytes page = NewPageBuffer();
  for (const recoveryEntry& e : entries) {
    if (!e.isRow) continue;
    if (!file.readPageDisk(e.pageID, page).ok()) continue;
    applyRowToPage(page, e.opType, e.data);
    if (Error err = file.WritePageDirect(e.pageID, page); !err.ok()) return err;
    if (file.pool() != nullptr) file.pool()->RefreshIfCached(e.pageID, page);
  }
  if (Error err = file.sync(); !err.ok()) return err;
  if (replayed != nullptr) *replayed = true;
  if (logged != nullptr) {
    const HeaderPage next = unmarshalHeader(logged->data);
    // It passed its CRC, so it is what the commit wrote; a header that does
    // not validate would still be damage, and the file's own header stays.
    if (ValidateHeader(next).ok()) header = next;
  }
  return clearRange(file, header);
}

Error SettleFileEnd(File& file, const HeaderPage& header) {
  Result<uint64_t> size = file.Size();
  if (!size.ok()) return size.error();
  Result<uint64_t> end = PageOffset(std::max<uint32_t>(header.NextFreePage, 1));
  if (!end.ok()) return end.error();
  if (*size <= *end) return Error();
  // The pages past the end may be a log that the disk's header still names:
  // the header read here may be a write that a failed flush of an earlier
  // handle dropped, readable yet never to reach the disk. So the header is
  // made durable first, written again unless this handle wrote and flushed
  // it itself.
  if (!file.headerDurable()) {
    if (Error err = file.WriteHeader(header); !err.ok()) return err;
  }
  if (Error err = file.sync(); !err.ok()) return err;
  return file.Truncate(*end);
}

std::vector<LogEntry> ReadLog(File& file, const HeaderPage& header) {
  std::vector<LogEntry> out;
  if (header.FirstWALPage == 0) return out;
  Bytes first = NewPageBuffer();
  if (!file.readPageRaw(header.FirstWALPage, first).ok() || !isLogOf(first, header)) return out;
  const LogChain chain = readChain(file, header, std::move(first));
  for (recoveryEntry& e : readEntries(chain, header)) {
    out.push_back({e.pageID, e.isRow, e.opType, std::move(e.data)});
  }
  return out;
}

}  // namespace harbor::core

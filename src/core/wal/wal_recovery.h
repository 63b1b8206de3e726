// Settling a log that a commit left behind: a log whose first page carries
// the commit mark is replayed onto the home pages, and the header it carries
// becomes the file's header; any other log is discarded, leaving the header
// of the last commit. Either way the header's log range is cleared and the
// result is flushed. A log to replay is first written again as it was read,
// with the header naming it, and flushed, so the replay never rests on bytes
// that only the system's cache holds; otherwise log pages are left alone:
// they lie past the committed pages, and SettleFileEnd cuts them off. Open
// runs this before it reads the catalog.
//
// Nothing in the log is trusted: its first page must carry the commit number
// the header expects (one below its NextTxnID), only pages of type 7 that
// continue the chain (their PrePage names the page before, never seen
// before, not past the header's last log page) are read, and every entry is
// checked against its CRC, and must name a page below the log, before it is
// applied. A stamped log (see wal.h) is marked before it is durable, so it is
// replayed only whole: every page with its stamp, the chain ending at the
// header's last log page, every entry read. A log of the earlier format,
// unstamped, was marked only once durable; what of it reads back counts.
#pragma once

#include <cstdint>
#include <vector>

#include "core/storage/file.h"
#include "core/storage/header_page.h"

namespace harbor::core {

// Settles the log `header` names (if any); `header` becomes the header the
// file holds afterwards. `*replayed` tells whether a marked log was replayed.
Error RecoverWAL(File& file, HeaderPage& header, bool* replayed = nullptr);

// Cuts the file back to the pages `header` counts (a crash can leave log
// pages behind them), once `header`, which names no log, is durable: a header
// this handle did not write and flush itself is written again and flushed
// first, since it may be only in the system's cache.
Error SettleFileEnd(File& file, const HeaderPage& header);

// One entry of a log as recovery reads it back.
struct LogEntry {
  uint32_t pageID = 0;
  bool isRow = false;
  uint8_t opType = 0;  // row changes only
  Bytes data;          // the page image (16384 bytes), or the stored row
};
// The entries of the log the header names, read and checked exactly as
// recovery reads them, without changing anything: for inspection.
std::vector<LogEntry> ReadLog(File& file, const HeaderPage& header);

// Writes the first 4096 bytes of a header page image at offset 0.
Error recoverHeader(File& file, ByteView image);

// Applies one logged row change to a data page image in place. An insert of a
// row id the page already holds (live or deleted), or of a row that does not
// fit, is passed over, so replaying a change twice leaves every row once.
void applyRowToPage(MutableByteView page, uint8_t opType, ByteView storeRow);

uint16_t readEntryCount(ByteView logPage, bool isFirst);
uint32_t readNextWalPage(ByteView logPage, bool isFirst);

}  // namespace harbor::core

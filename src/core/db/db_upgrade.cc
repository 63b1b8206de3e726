#include "core/db/db_upgrade.h"

#include <algorithm>
#include <chrono>

#include "core/db/database.h"
#include "core/page/page.h"
#include "core/page/page_checksum.h"

namespace harbor::core {
namespace {

// What an upgrade does with a page, by the image it reads there in a file
// without checksums.
enum class PageForm {
  kWithHeader,  // a page with the common header, of a kind this system writes
  kFree,        // a free-list page: zeros but for its link (the last: all zeros)
  kUnknown,     // nothing any structure can use
};

PageForm formOf(uint32_t page, ByteView image) {
  if (IsFreePageImage(page, image, false)) return PageForm::kFree;
  const uint8_t type = image[hdr::kType];
  return type >= TableIndex && type <= IndexDataIndex ? PageForm::kWithHeader : PageForm::kUnknown;
}

// Page `p` as the upgrade sees it. A page past the end of the file was never
// written (without checksums a file may end before its last pages): it reads
// as zeros, and is written out so that the file holds every page its header
// counts, as a file with checksums must.
Error readPage(DB& db, uint32_t p, MutableByteView image) {
  Error err = db.handle().ReadPage(p, image);
  if (err.code() != ErrorCode::kEndOfFile) return err;
  std::fill(image.begin(), image.end(), 0);
  return Error();
}

// Writes `image` back as page `p`'s, stamped: the pool, and so the log,
// hold it stamped.
Error saveStamped(DB& db, uint32_t p, MutableByteView image) {
  StampPageChecksum(p, image);
  return db.handle().SavePage(p, image);
}

}  // namespace

Result<UpgradeResult> UpgradeToPageChecksums(const std::string& path, OpenOptions options) {
  options.autoCommitDelay = std::chrono::nanoseconds(0);
  UpgradeResult result;
  {
    // A writable open would make a new database of a missing file; a
    // reader's open tells a missing or foreign file first.
    options.readOnly = true;
    Result<std::unique_ptr<DB>> probe = DB::Open(path, options);
    if (!probe.ok()) return probe.error();
    result.alreadyHad = (*probe)->header().HasPageChecksums();
    if (Error err = (*probe)->Close(); !err.ok()) return err;
  }
  if (result.alreadyHad) {
    result.check = CheckFileIntegrity(path, options);
    return result;
  }

  options.readOnly = false;
  Result<std::unique_ptr<DB>> opened = DB::Open(path, options);
  if (!opened.ok()) return opened.error();
  DB& db = **opened;
  const HeaderPage before = db.header();
  // Another program may have upgraded it between the two opens.
  if (before.HasPageChecksums()) {
    result.alreadyHad = true;
    result.check = db.CheckIntegrity();
    return result;
  }

  // Stamps go on as pages are written, while reads stay unchecked until
  // the header says every page carries one.
  db.file().StampPagesOnly();
  Bytes image = NewPageBuffer();
  std::vector<uint32_t> freePages;
  for (uint32_t p = 2; p < before.NextFreePage; ++p) {
    // Each page is one operation under the database lock: a commit the
    // dirty threshold asks for runs when it ends, so pages reach the file
    // in batches, each batch a commit of its own.
    DB::OpScope op(db);
    if (Error err = readPage(db, p, image); !err.ok()) return err;
    switch (formOf(p, image)) {
      case PageForm::kUnknown:
        result.pagesLeft.push_back(p);
        break;
      case PageForm::kFree:
        freePages.push_back(p);
        break;
      case PageForm::kWithHeader:
        if (Error err = saveStamped(db, p, image); !err.ok()) return err;
        ++result.pagesStamped;
        break;
    }
  }
  // Every page with a header is durable with its checksum after this.
  if (Error err = db.Commit(); !err.ok()) return err;

  // One commit: the free pages and the flag. The first catalog page, already
  // stamped, goes along, so that the commit has a page to carry the header
  // even when the free list is empty.
  db.AddGlobalFlags(GlobalFlagPageChecksums);
  {
    DB::OpScope op(db);
    freePages.push_back(before.TablePage);
    for (uint32_t p : freePages) {
      if (Error err = readPage(db, p, image); !err.ok()) return err;
      if (Error err = saveStamped(db, p, image); !err.ok()) return err;
    }
    result.pagesStamped += freePages.size() - 1;
  }
  if (Error err = db.Commit(); !err.ok()) return err;
  if (Error err = db.Close(); !err.ok()) return err;
  // Opened anew, as the next program opens it: every page the check reads
  // is verified against its checksum.
  result.check = CheckFileIntegrity(path, options);
  return result;
}

}  // namespace harbor::core

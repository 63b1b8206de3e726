// Giving a file written before page checksums existed the checksums every
// new file carries (see page_checksum.h), in place and crash-safely.
//
// The file is opened for writing, so the upgrade is refused while another
// handle has it. Every page is stamped by writing its image back, stamped,
// through the buffer pool, so ordinary commits carry it to the file through
// the log. The images are stamped before they reach the pool, so that the log
// holds them stamped too: a log replayed at the next open is written home as
// it is, under the header the file had before the commit.
//
// Pages with a page header go first, in as many commits as the dirty
// threshold makes: a file without the flag never reads the bytes their
// checksum takes, so a crash among these commits leaves a file that reads
// exactly as before. A free-list page is different: its checksum takes bytes
// that are zero in such a file, and a reader of a file without the flag takes
// a free page whose bytes are not zero for damage. So the free-list pages
// are stamped in the last commit, and that same commit sets the header's
// flag: a crash leaves either the file as it was, with its free pages as
// they were, or the upgraded file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "harbor/error.h"
#include "harbor/integrity.h"

namespace harbor::core {

struct UpgradeResult {
  // The file carried checksums already; nothing was written.
  bool alreadyHad = false;
  // Pages whose images were written back stamped.
  uint64_t pagesStamped = 0;
  // Pages the header counts that hold nothing this system writes: no
  // structure can use them, so they were left as they were. The check
  // reports them as leaked.
  std::vector<uint32_t> pagesLeft;
  // The check of the file afterwards, opened anew so that every page it
  // reads is verified against its checksum.
  IntegrityReport check;
};

// Upgrades the file at `path` (see above). A missing file is an error, not
// a new database. `options.fs` and the cache sizes apply; the upgrade opens
// the file for writing whatever `options.readOnly` says.
Result<UpgradeResult> UpgradeToPageChecksums(const std::string& path, OpenOptions options);

}  // namespace harbor::core

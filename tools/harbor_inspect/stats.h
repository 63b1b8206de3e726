// How full a database file is: per table and per index the depth of its
// tree, its pages by kind, the share of their bytes that live data takes and
// the bytes deleted rows still hold, and the file's free pages. These are
// the figures that say whether compacting the file would give space back.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/db/db.h"
#include "core/util/bytes.h"
#include "harbor/db.h"

namespace harbor::inspect {

extern const char* const kStatsHelp;

// What `tables` and `stats` call an index kind code.
const char* IndexKindName(uint8_t kind);

// How the bytes of one page image are used. A data page never reuses the
// space of a deleted row, so its slots count apart from the live ones.
struct PageUse {
  uint32_t live = 0;         // header and live content
  uint32_t deleted = 0;      // slots of deleted rows, slot headers included
  uint32_t deletedRows = 0;  // how many such slots
};
// Reads only inside the image and below its UseSize, whatever the image
// holds: a damaged page gives odd figures, never a read past the buffer.
PageUse PageUseOf(core::ByteView image);

// Prints the figures of the database `db` (opened read-only; `engine` is its
// engine handle) named `path`. Exit status: kExitOk, or kExitFailed when the
// file is not sound, the figures then covering only what could be read.
int PrintStats(const std::string& path, harbor::DB& db, core::DB& engine, std::ostream& out,
               std::ostream& err);

}  // namespace harbor::inspect

// The program-facing face of the engine: harbor::DB and harbor::Table over
// the engine's DB and Table. Every call takes the database lock for its whole
// length, so a timer commit never runs in the middle of a row operation.
#pragma once

#include <memory>
#include <string>

#include "core/db/db.h"
#include "harbor/db.h"

namespace harbor::core {

// harbor::DB::Open with a chosen file backend (tests run it on a simulated
// disk).
Result<std::unique_ptr<harbor::DB>> OpenDatabase(const std::string& path,
                                                 const OpenOptions& options);

// harbor::CheckIntegrity with a chosen file backend: opens the file
// read-only, or reports why it cannot.
IntegrityReport CheckFileIntegrity(const std::string& path, OpenOptions options);

// The engine's handle behind a harbor::DB opened here, for tests.
DB& EngineOf(harbor::DB& db);

}  // namespace harbor::core

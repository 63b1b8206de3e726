/*
 * Works a byte buffer as a database file held in memory and aborts if a file that passed the
 * integrity check stops passing it. RunOneInput hands the raw bytes to RunFile, and then a copy
 * with corrected checksums if that differs. RunFile checks the file, opens it and lets Work look
 * up and change rows. For a file that was sound at the start, it checks again before closing and
 * once more from the closed file.
 */
#include "fuzz_body.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/db/db.h"
#include "core/page/page_checksum.h"
#include "core/storage/header_page.h"
#include "core/storage/mem_file.h"
#include "core/table/table_page.h"

namespace harbor::fuzz {
namespace {

using core::Bytes;
using core::ByteView;
using core::EngineOf;

// These caps bound the time spent on one input: tables worked per file, and indexes tried per
// table.
constexpr size_t kMaxTables = 4;
constexpr size_t kMaxIndexes = 4;

// The live table names of the catalog, read from its pages (a few at most).
std::vector<std::string> TableNames(core::DB& db) {
  std::vector<std::string> names;
  std::set<uint32_t> seen;
  Bytes page = core::NewPageBuffer();
  // The page links come from the input and may form a loop, so a page already in `seen` ends the
  // walk. The insert comes before the size test, so the eighth page stops it and at most seven are
  // read.
  for (uint32_t p = db.header().TablePage; p != 0 && seen.insert(p).second && seen.size() < 8;
       p = core::PageHdr::Read(page).NextPage) {
    // Without a successful read the buffer holds no usable link to a next page, so the walk ends
    // with the names found so far.
    if (!db.handle().ReadPage(p, page).ok()) break;
    (void)core::ForEachTableRecord(page, p, [&](uint32_t, const core::TableInfo& info) {
      // The name is copied into a string because the page buffer is reused for the next page.
      if (!info.IsDeleted() && names.size() < kMaxTables) names.emplace_back(info.name());
      return Error();
    });
  }
  return names;
}

// A value of the field's kind, derived from `seed`.
FieldValue ValueFor(const FieldInfo& f, uint64_t seed) {
  // The casts keep the low bits of the seed: 300 becomes 44 in a 1-byte field and stays 300 in a
  // 2-byte one. Other field kinds get text such as "v300".
  switch (f.FieldType) {
    case FieldType_1byte:
      return {f.FieldName, static_cast<uint8_t>(seed)};
    case FieldType_2byte:
      return {f.FieldName, static_cast<int16_t>(seed)};
    case FieldType_4byte:
      return {f.FieldName, static_cast<int32_t>(seed)};
    case FieldType_8byte:
      return {f.FieldName, seed};
    default:
      return {f.FieldName, ToBytes("v" + std::to_string(seed))};
  }
}

// The stored bytes of a key of the index's first field, for `seed`.
Bytes KeyFor(const FieldInfo& f, uint64_t seed) {
  switch (f.FieldType) {
    case FieldType_8byte:
      return EncodeKey(seed);
    case FieldType_1byte:
      return Bytes{static_cast<uint8_t>(seed)};
    default: {
      Bytes key = EncodeKey(seed);
      key.resize(2, 0);
      return key;
    }
  }
}

// Results of row operations are dropped on purpose, since a damaged file may refuse any of them.
// What counts is that the calls return and that RunFile's later checks hold.
void Work(harbor::DB& db, const uint8_t* data, size_t size) {
  db.SetAutoCommitDelay(std::chrono::nanoseconds(0));
  uint64_t salt = size;
  // Mixes the length and up to 64 leading bytes, wrapping on overflow. The single byte 2 gives 1 *
  // 131 + 2 = 133. The salt depends on the input alone, so the same input repeats the same names
  // and values.
  for (size_t i = 0; i < std::min<size_t>(size, 64); ++i) salt = salt * 131 + data[i];
  for (const std::string& name : TableNames(EngineOf(db))) {
    harbor::Table* t = db.FindTable(name);
    core::Table* engine = EngineOf(db).FindTable(name);
    if (t == nullptr || engine == nullptr) continue;
    const uint64_t rows = t->TotalRows();
    std::vector<FieldValue> values;
    for (size_t i = 0; i < engine->Field.size() && i < 64; ++i) {
      values.push_back(ValueFor(engine->Field[i], salt + i));
    }
    (void)t->InsertRow(values);
    std::vector<std::pair<std::string, FieldInfo>> indexes;
    for (const core::IndexMeta& m : engine->indexMeta->metas()) {
      if (indexes.size() == kMaxIndexes) break;
      // The field position is read from index metadata and may lie outside the table, so it is
      // tested before it is used as a subscript.
      if (m.Fields().empty() || m.Fields()[0] >= engine->Field.size()) continue;
      // Name and field are copied, so the loop below does not read the metadata while its updates
      // and deletes run.
      indexes.emplace_back(std::string(m.Name()), engine->Field[m.Fields()[0]]);
    }
    for (const auto& [index, field] : indexes) {
      for (uint64_t seed : {uint64_t{1}, rows, rows / 2 + 1, salt % (rows + 1)}) {
        const Bytes key = KeyFor(field, seed);
        (void)t->SearchByIndex(index, key);
      }
      (void)t->UpdateRow(index, KeyFor(field, rows / 3 + 1), values);
      (void)t->DeleteRow(index, KeyFor(field, rows / 2 + 1));
    }
    (void)t->TotalRows();
  }
  auto made = db.CreateTable("fuzz_" + std::to_string(salt % 1000),
                             std::vector<FieldInfo>{{FieldType_8byte, "ID"}});
  // The result is dereferenced only if the table was made. Three rows then go in and the middle
  // one is deleted, leaving IDs 1 and 3.
  if (made.ok() && (*made)->CreateIndex("pk", kIndexPrimary, {0}).ok()) {
    for (uint64_t id = 1; id <= 3; ++id) (void)(*made)->InsertRow({{"ID", id}});
    (void)(*made)->DeleteRow("pk", EncodeKey(2));
  }
  (void)db.Commit();
}

// With page checksums nearly every change the fuzzer makes is a checksum
// mismatch, refused at the first read of the page. The same file with its
// checksums made right reaches the code that parses what the pages say.
Bytes Restamped(ByteView data) {
  Bytes file(data.begin(), data.end());
  // The size test comes first so that a whole header is present when it is parsed. A file without
  // page checksums comes back unchanged.
  if (file.size() < core::PageSize4K || !core::unmarshalHeader(file).HasPageChecksums()) {
    return file;
  }
  core::StampHeaderChecksum(core::MutableByteView(file).first(core::PageSize4K));
  for (uint64_t off = core::PageSize4K + core::kPageSize; off + core::kPageSize <= file.size();
       off += core::kPageSize) {
    // Pages are numbered from 1, starting right after the header, so the first offset visited
    // gives 1 + 1 = 2. The number is passed on to the stamping, and a partial page at the end is
    // left alone.
    const auto page = static_cast<uint32_t>((off - core::PageSize4K) / core::kPageSize + 1);
    core::StampPageChecksum(page, core::MutableByteView(file).subspan(off, core::kPageSize));
  }
  return file;
}

void RunFile(ByteView file);

}  // namespace

int RunOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  RunFile(input);
  const Bytes restamped = Restamped(input);
  // The four-iterator form compares lengths too. Equal bytes would only repeat the first run, so
  // they are skipped.
  if (!std::equal(restamped.begin(), restamped.end(), input.begin(), input.end())) {
    RunFile(restamped);
  }
  return 0;
}

namespace {

void RunFile(ByteView input) {
  const uint8_t* data = input.data();
  const size_t size = input.size();
  // Each run gets its own file system, so nothing carries over from one input to the next. The
  // options pass it to the check, the open and the final check, which therefore all see the same
  // file.
  auto fs = core::MemFileSystem::Create();
  fs->SetFile("db", input);
  core::OpenOptions options;
  options.fs = fs;
  // The check opens the file read-only: every refusal of a damaged file
  // goes through it too.
  const bool sound = core::CheckFileIntegrity("db", options).ok();
  {
    auto db = core::OpenDatabase("db", options);
    if (!db.ok()) return;
    Work(**db, data, size);
    // A file that failed the first check is still worked, to exercise the error paths, but is not
    // held to being sound afterwards.
    if (sound) {
      const IntegrityReport after = (*db)->CheckIntegrity();
      if (!after.ok()) {
        std::fprintf(stderr, "a sound file is no longer sound after its own changes:\n%s",
                     after.ToString().c_str());
        // Aborting makes the failure a crash, which a fuzzer records together with the input.
        std::abort();
      }
    }
    (void)(*db)->Close();
  }
  if (!sound) return;
  // Runs after the database has been closed and destroyed, so it judges the stored bytes and
  // catches damage that the check on the open database did not show.
  const IntegrityReport reopened = core::CheckFileIntegrity("db", options);
  if (!reopened.ok()) {
    std::fprintf(stderr, "a sound file is not sound after close and reopen:\n%s",
                 reopened.ToString().c_str());
    std::abort();
  }
}

}  // namespace
}  // namespace harbor::fuzz

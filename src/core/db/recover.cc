#include "core/db/recover.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/db/database.h"
#include "core/index/btree/bt_node.h"
#include "core/index/btree/chain_util.h"
#include "core/index/catalog/index_meta_page.h"
#include "core/index/datapage/data_page.h"
#include "core/index/registry/index_handler.h"
#include "core/row/field_type.h"
#include "core/storage/file_open.h"
#include "core/table/schema_area.h"
#include "core/table/table_page.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr size_t kListedRuns = 20;

std::string P(uint32_t page) { return "page " + std::to_string(page); }

// Row ids for a report line, runs of consecutive ids as "a..b": the first
// few runs, then how many ids more.
std::string idList(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  size_t runs = 0, i = 0;
  for (; i < ids.size() && runs < kListedRuns; ++runs) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    out += (runs == 0 ? "" : ", ") + std::to_string(ids[i]);
    if (j > i) out += (j == i + 1 ? ", " : "..") + std::to_string(ids[j]);
    i = j + 1;
  }
  if (i < ids.size()) out += " and " + std::to_string(ids.size() - i) + " more";
  return out;
}

std::string pageList(const std::vector<uint32_t>& pages) {
  std::string out;
  for (uint32_t p : pages) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

// What is wrong with page `page`, as an error about it says it, without
// the file's name and the page number in front.
std::string why(const Error& err, const std::string& path, uint32_t page) {
  std::string text = err.message();
  for (const std::string& prefix : {path + ": ", P(page) + ": "}) {
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  }
  if (err.code() == ErrorCode::kEndOfFile) return "it lies past the end of the file";
  return text;
}

// One table of the damaged file, and what became of it in the new one.
struct Source {
  std::unique_ptr<Table> table;      // as its catalog describes it
  const IndexMeta* store = nullptr;  // the index its rows are read through
  // Its rows could all be reached through `store`: no page of it was
  // damaged, so data pages no structure names are not its.
  bool complete = true;
  Table* dst = nullptr;              // in the new file
  std::vector<uint8_t> fieldMap;     // new field position -> old one
  std::unordered_set<uint64_t> ids;  // row ids saved
  std::vector<std::string> lost;
  // Rows found but not saved, by why: one report line each.
  std::map<std::string, std::vector<uint64_t>> rowsLeft;
  // Data pages given to it by the layout of their rows.
  std::vector<uint32_t> adopted;
  std::string name() const { return std::string(table->info.name()); }
};

// The first live index that stores the table's rows and that this build
// drives.
const IndexMeta* rowStoreOf(const Table& t) {
  for (const IndexMeta& m : t.indexMeta->metas()) {
    if (!m.IsDeleted() && isPrimaryLike(m.IndexType) && Compose().GetHandler(m.IndexType)) {
      return &m;
    }
  }
  return nullptr;
}

// Whether a stored row (row id, then row image) is one of `s`'s: its version
// is one the table knows, it is exactly as long as that version's slots
// (zeros past them: an update of an older row keeps the old length), and a
// primary index's key in it is the row id.
bool fits(const Source& s, ByteView stored) {
  if (stored.size() <= 8) return false;
  const ByteView image = stored.subspan(8);
  const Table& t = *s.table;
  const SchemaVersion* v = t.getVersion(image[0]);
  if (v == nullptr) return false;
  size_t size = 1;
  for (uint8_t pos : v->FieldIndices) {
    if (pos >= t.Field.size()) return false;
    size += getFieldSize(t.Field[pos].FieldType);
  }
  if (image.size() < size || !std::all_of(image.begin() + static_cast<ptrdiff_t>(size), image.end(),
                                          [](uint8_t b) { return b == 0; })) {
    return false;
  }
  if (s.store != nullptr && s.store->IndexType == IndexTypePrimary && s.store->FieldCnt > 0) {
    const std::optional<FieldSlot> key = t.fieldSlot(image[0], s.store->FieldIDs[0]);
    if (!key || key->size != 8 || LoadBE64(image, key->offset) != LoadBE64(stored, 0)) {
      return false;
    }
  }
  return true;
}

class Recovery {
 public:
  Recovery(DB& src, DB& dst, const std::string& path, RecoverReport& report)
      : src_(src), dst_(dst), path_(path), report_(report), strict_(src.handle()) {
    // Catalog pages are read past a failed checksum: their bytes are still
    // parsed with every check, and a table learnt from them is flagged.
    lenient_.ReadPage = [this](uint32_t n, MutableByteView buf) {
      Error err = strict_.ReadPage(n, buf);
      if (err.code() != ErrorCode::kCorrupt) return err;
      if (Error raw = src_.file().readPageRaw(n, buf); !raw.ok()) return err;
      readPast_.emplace(n, why(err, path_, n));
      return Error();
    };
    const auto refuse = [](uint32_t, ByteView) { return ErrReadOnly; };
    lenient_.SavePage = refuse;
    lenient_.NewPage = [] { return uint32_t{0}; };
    lenient_.FreePage = [](uint32_t) {};
  }

  Error Run() {
    sweep();
    learnTables();
    for (Source& s : sources_) createInNewFile(s);
    for (Source& s : sources_) walkRowStore(s);
    adoptUnnamedDataPages();
    return finish();
  }

 private:
  // Reads every page the header counts once: which cannot be read, which
  // are table catalog pages and which are data pages holding rows.
  void sweep() {
    const uint32_t end = src_.header().NextFreePage;
    Bytes image = NewPageBuffer();
    for (uint32_t p = 2; p < end; ++p) {
      if (Error err = strict_.ReadPage(p, image); !err.ok()) {
        unreadable_.emplace(p, why(err, path_, p));
        continue;
      }
      const PageHdr h = PageHdr::Read(image);
      if (h.PageID != p) continue;
      if (h.Type == TableIndex) catalogPages_.push_back(p);
      if (h.Type == DataIndex && LoadLE32(image, dphdr::kRowCount) != 0) dataPages_.push_back(p);
    }
  }

  // The tables: the catalog chain from the header, then catalog pages the
  // chain does not reach (a damaged link cut them off).
  void learnTables() {
    std::set<uint32_t> walked;
    for (uint32_t p = src_.header().TablePage; p != 0 && walked.insert(p).second;) {
      p = learnCatalogPage(p);
    }
    for (uint32_t p : catalogPages_) {
      if (walked.insert(p).second) (void)learnCatalogPage(p);
    }
  }

  // Learns the tables of catalog page `p`; returns the next page of its
  // chain, or 0.
  uint32_t learnCatalogPage(uint32_t p) {
    Bytes page = NewPageBuffer();
    if (Error err = lenient_.ReadPage(p, page); !err.ok()) {
      report_.lost.push_back("table catalog " + P(p) + " cannot be read (" + why(err, path_, p) +
                             "): the tables it describes are lost");
      return 0;
    }
    const bool damaged = readPast_.count(p) != 0;
    Error err = ForEachTableRecord(page, p, [&](uint32_t off, const TableInfo& info) {
      if (!info.IsDeleted()) learnTable(page, p, off, info, damaged);
      return Error();
    });
    if (!err.ok()) {
      report_.lost.push_back(err.message() +
                             ": the tables described behind that point on the page are lost");
    }
    return PageHdr::Read(page).Type == TableIndex ? PageHdr::Read(page).NextPage : 0;
  }

  void learnTable(ByteView page, uint32_t p, uint32_t off, const TableInfo& info, bool damaged) {
    const std::string name(info.name());
    for (const Source& s : sources_) {
      if (s.name() == name) {
        report_.lost.push_back("a second table named " + name + " (catalog " + P(p) +
                               ") is left out");
        return;
      }
    }
    std::set<uint32_t> pastBefore;
    for (const auto& [n, text] : readPast_) pastBefore.insert(n);
    Result<Schema> schema =
        readSchema(lenient_, page, off + TableInfo::kSize, info.FieldAllocateSize);
    if (!schema.ok()) {
      report_.lost.push_back("table " + name + " (catalog " + P(p) +
                             "): its schema cannot be read (" + schema.error().message() +
                             "): the table and its rows are lost");
      return;
    }
    auto indexes = std::make_unique<IndexMetaPage>(lenient_);
    const Error indexDamage = indexes->Init(info.FirstIndexID);
    Source s;
    s.table = std::make_unique<Table>(info, std::move(schema->fields), lenient_, std::move(indexes),
                                      p, off, schema->activeVersion, std::move(schema->versions));
    if (damaged) {
      s.lost.push_back("its catalog record lies on " + P(p) + ", which fails its checksum (" +
                       readPast_[p] +
                       "): its name, fields and indexes were read from that page as it is");
    }
    for (const auto& [n, text] : readPast_) {
      if (n != p && pastBefore.count(n) == 0) {
        s.lost.push_back("its schema or index catalog " + P(n) + " fails its checksum (" + text +
                         "): it was read as it is");
      }
    }
    s.store = rowStoreOf(*s.table);
    if (!indexDamage.ok()) {
      s.lost.push_back("its index catalog is damaged (" + indexDamage.message() +
                       "): the indexes behind the damage are lost");
      if (s.store == nullptr) s.complete = false;
    }
    sources_.push_back(std::move(s));
  }

  // The table in the new file: its live fields, then its indexes in their
  // order (which secondary index resolves through which row store depends
  // on it).
  void createInNewFile(Source& s) {
    const Table& t = *s.table;
    std::vector<FieldInfo> fields;
    std::vector<int> newPos(t.Field.size(), -1);
    for (size_t i = 0; i < t.Field.size(); ++i) {
      if ((t.Field[i].FieldType & FieldTypeDeletedBit) != 0) continue;
      newPos[i] = static_cast<int>(fields.size());
      s.fieldMap.push_back(static_cast<uint8_t>(i));
      fields.push_back(t.Field[i]);
    }
    Result<Table*> created = dst_.CreateTable(t.info.name(), fields);
    if (!created.ok()) {
      s.lost.push_back("it cannot be created in the new file: " + created.error().message());
      return;
    }
    s.dst = *created;
    for (const IndexMeta& m : t.indexMeta->metas()) {
      const std::string index = "index " + std::string(m.Name());
      std::vector<uint8_t> keys;
      for (uint8_t f : m.Fields()) {
        if (f < newPos.size() && newPos[f] >= 0) keys.push_back(static_cast<uint8_t>(newPos[f]));
      }
      if (keys.size() != m.Fields().size()) {
        s.lost.push_back(index + " is keyed by a field the table no longer has: not created");
        continue;
      }
      DB::OpScope op(dst_);
      Result<IndexMeta> made = s.dst->CreateIndex(m.Name(), m.IndexType, keys, IsUniqueIndex(m));
      if (!made.ok()) {
        s.lost.push_back(index + " (kind " + std::to_string(m.IndexType) +
                         ") cannot be created in the new file: " + made.error().message());
      }
    }
  }

  void walkRowStore(Source& s) {
    if (s.store == nullptr) {
      if (s.table->info.TotalRows != 0) {
        s.lost.push_back("no index that stores its rows could be read");
        s.complete = false;
      }
      return;
    }
    if (s.store->EntryPage == 0) return;
    if (s.store->IndexType == IndexTypePrimary) {
      walkPrimaryTree(s);
    } else {
      walkEntryChain(s);
    }
  }

  // Every leaf of the primary tree, depth first; a node that cannot be read
  // is passed over with the rest of its subtree, and its siblings still
  // walked.
  void walkPrimaryTree(Source& s) {
    std::unordered_set<uint32_t> seen;
    std::map<uint32_t, std::vector<uint64_t>> lostOn;  // unreadable data page -> ids named there
    std::map<uint32_t, std::string> whyLost;
    std::function<void(uint32_t, size_t)> node = [&](uint32_t pid, size_t depth) {
      if (depth >= btMaxDepth || !seen.insert(pid).second) {
        brokenStructure(s, pid, "is reached twice or lies deeper than any tree grows");
        return;
      }
      const Result<btNode> n = btLoad(strict_, pid, btPKEntryLen);
      if (!n.ok() || n->image()[hdr::kIndexType] != IndexTypePrimary) {
        brokenStructure(s, pid, "is not a node of the primary tree");
        return;
      }
      for (uint32_t i = 0; i < n->count(); ++i) {
        if (!n->isLeaf()) {
          node(n->pid(i), depth + 1);
          continue;
        }
        const uint32_t dp = n->pid(i);
        if (auto at = lostOn.find(dp); at != lostOn.end()) {
          at->second.push_back(LoadBE64(n->key(i), 0));
        } else if (std::optional<std::string> whyNot = takeDataPage(s, dp)) {
          lostOn[dp].push_back(LoadBE64(n->key(i), 0));
          whyLost[dp] = *whyNot;
        }
      }
    };
    node(s.store->EntryPage, 0);
    for (const auto& [dp, ids] : lostOn) {
      s.lost.push_back("data " + P(dp) + " cannot be read (" + whyLost[dp] + "): rows " +
                       idList(ids) +
                       " are lost (the tree names them there; rows deleted before may be among "
                       "them)");
    }
  }

  // The time index: its entry chain names its data pages.
  void walkEntryChain(Source& s) {
    std::vector<uint32_t> pages;
    Result<bool> walked = walkChain(strict_, s.store->EntryPage, 0, [&](const btNode& page) {
      for (uint32_t i = 0; i < page.count(); ++i) pages.push_back(page.pid(i));
      return false;
    });
    if (!walked.ok()) {
      s.complete = false;
      report_.notes.push_back("table " + s.name() + " index " + std::string(s.store->Name()) +
                              ": " + walked.error().message() +
                              "; the rows it leads to were looked for among the data pages");
    }
    for (uint32_t dp : pages) {
      if (std::optional<std::string> whyNot = takeDataPage(s, dp)) {
        s.lost.push_back("data " + P(dp) + " cannot be read (" + *whyNot + "): its rows are lost");
      }
    }
  }

  // A page of `s`'s row store that cannot be followed: the data pages below
  // it are looked for among the file's data pages.
  void brokenStructure(Source& s, uint32_t page, const std::string& what) {
    s.complete = false;
    if (unreadable_.count(page) != 0) return;  // listed with the unreadable pages
    report_.notes.push_back("table " + s.name() + " index " + std::string(s.store->Name()) + ": " +
                            P(page) + " " + what +
                            "; the rows below it were looked for among the data pages");
  }

  // Saves the live rows of data page `dp`, which `s`'s row store names.
  // Returns why it cannot, if it cannot.
  std::optional<std::string> takeDataPage(Source& s, uint32_t dp) {
    if (auto owner = dataOwner_.find(dp); owner != dataOwner_.end()) {
      if (owner->second != &s) {
        s.lost.push_back("data " + P(dp) + " is named by table " + owner->second->name() +
                         " too: its rows were saved there");
      }
      return std::nullopt;
    }
    if (auto bad = unreadable_.find(dp); bad != unreadable_.end()) return bad->second;
    Bytes image = NewPageBuffer();
    if (Error err = strict_.ReadPage(dp, image); !err.ok()) return why(err, path_, dp);
    const PageHdr h = PageHdr::Read(image);
    if (h.Type != DataIndex || h.PageID != dp) return "it is not a data page";
    dataOwner_[dp] = &s;
    saveRows(s, dp, image);
    return std::nullopt;
  }

  void saveRows(Source& s, uint32_t dp, ByteView image) {
    uint32_t seen = 0;
    for (const DataSlot& slot : DataSlots(image)) {
      ++seen;
      if (slot.deleted) continue;
      const ByteView stored = image.subspan(slot.rowStart, slot.rowLen);
      if (!fits(s, stored)) {
        s.rowsLeft["on data " + P(dp) + " do not decode with the table's schema"].push_back(
            stored.size() >= 8 ? LoadBE64(stored, 0) : 0);
        continue;
      }
      saveRow(s, stored, dp);
    }
    const uint32_t count = LoadLE32(image, dphdr::kRowCount);
    if (seen < count) {
      s.lost.push_back("data " + P(dp) + ": slots " + std::to_string(seen) + " to " +
                       std::to_string(count - 1) + " run past its used size: lost");
    }
  }

  void saveRow(Source& s, ByteView stored, uint32_t dp) {
    const uint64_t id = LoadBE64(stored, 0);
    if (s.dst == nullptr) return;  // counted as lost with the table
    if (!s.ids.insert(id).second) {
      s.rowsLeft["are live a second time on data " + P(dp) + ": the copies there are left out"]
          .push_back(id);
      return;
    }
    const ByteView old = stored.subspan(8);
    // Slot by slot into the new table's layout: the same bytes, in the new
    // file's single schema version.
    Bytes row(s.dst->calcRowDataSize(), 0);
    row[0] = s.dst->activeVersion;
    for (size_t j = 0; j < s.fieldMap.size(); ++j) {
      const std::optional<FieldSlot> from = s.table->fieldSlot(old[0], s.fieldMap[j]);
      const std::optional<FieldSlot> to = s.dst->fieldSlot(j);
      if (!from || !to || uint64_t{from->offset} + from->size > old.size()) continue;
      std::copy_n(old.begin() + from->offset, std::min(from->size, to->size),
                  row.begin() + to->offset);
    }
    Error err;
    {
      DB::OpScope op(dst_);
      err = s.dst->indexMeta->InsertRow(s.dst->schema(), id, row);
    }
    if (!err.ok()) {
      s.ids.erase(id);
      s.rowsLeft["cannot be stored in the new file: " + err.message()].push_back(id);
    }
  }

  // Data pages that no row store named: each goes to the one table, among
  // those whose row store could not be followed whole, whose layout every
  // row on it fits.
  void adoptUnnamedDataPages() {
    std::vector<Source*> open;
    for (Source& s : sources_) {
      if (!s.complete) open.push_back(&s);
    }
    Bytes image = NewPageBuffer();
    for (uint32_t dp : dataPages_) {
      if (dataOwner_.count(dp) != 0) continue;
      if (!strict_.ReadPage(dp, image).ok()) continue;  // read once already
      std::vector<uint64_t> live;
      std::vector<Source*> fitting = open;
      bool any = false;
      for (const DataSlot& slot : DataSlots(image)) {
        const ByteView stored = ByteView(image).subspan(slot.rowStart, slot.rowLen);
        any = true;
        std::erase_if(fitting, [&](Source* s) { return !fits(*s, stored); });
        if (!slot.deleted && stored.size() >= 8) live.push_back(LoadBE64(stored, 0));
      }
      if (live.empty()) continue;  // nothing on it to save
      const std::string page = "data " + P(dp) + " (rows " + idList(live) + ")";
      if (!any || fitting.empty()) {
        report_.lost.push_back(page +
                               ": no table whose rows could not all be reached has its "
                               "layout: left out");
      } else if (fitting.size() > 1) {
        std::string names;
        for (const Source* s : fitting) names += (names.empty() ? "" : " and ") + s->name();
        report_.lost.push_back(page + ": fits tables " + names + " alike: left out");
      } else {
        Source& s = *fitting.front();
        dataOwner_[dp] = &s;
        s.adopted.push_back(dp);
        saveRows(s, dp, image);
      }
    }
  }

  Error finish() {
    PageOwners owners;
    (void)src_.CheckIntegrity(&owners);
    for (const auto& [p, text] : unreadable_) {
      const auto owner = owners.find(p);
      report_.unreadable.push_back(
          P(p) + " (" +
          (owner != owners.end() ? owner->second : "no structure that could be read names it") +
          "): " + text);
    }
    for (const Error& e : src_.damageAtOpen()) report_.notes.push_back(e.message());
    for (Source& s : sources_) {
      if (!s.adopted.empty()) {
        report_.notes.push_back("table " + s.name() + ": the rows of data pages " +
                                pageList(s.adopted) +
                                ", which no readable index names, fit its layout alone");
      }
      RecoverReport::Table out;
      out.name = s.name();
      out.rowsSaved = s.ids.size();
      out.rowsCounted = s.table->info.TotalRows;
      for (const auto& [what, ids] : s.rowsLeft) {
        s.lost.push_back("rows " + idList(ids) + " " + what);
      }
      if (s.dst == nullptr && *out.rowsCounted != 0) {
        s.lost.push_back("its " + std::to_string(*out.rowsCounted) + " rows are lost");
      } else if (out.rowsSaved < *out.rowsCounted) {
        s.lost.push_back(std::to_string(*out.rowsCounted - out.rowsSaved) + " of the " +
                         std::to_string(*out.rowsCounted) +
                         " rows its catalog record counts could not be saved");
      }
      out.lost = std::move(s.lost);
      report_.tables.push_back(std::move(out));
      if (s.dst == nullptr) continue;
      DB::OpScope op(dst_);
      s.dst->info.TotalRows = s.ids.size();
      if (Error err = s.dst->saveTableInfo(); !err.ok()) return err;
    }
    return Error();
  }

  DB& src_;
  DB& dst_;
  const std::string& path_;
  RecoverReport& report_;
  const HandleDb& strict_;
  HandleDb lenient_;
  std::map<uint32_t, std::string> readPast_;  // pages read past a failed checksum
  std::map<uint32_t, std::string> unreadable_;
  std::vector<uint32_t> catalogPages_;
  std::vector<uint32_t> dataPages_;
  std::vector<Source> sources_;
  std::unordered_map<uint32_t, const Source*> dataOwner_;
};

}  // namespace

bool RecoverReport::everythingSaved() const {
  return lost.empty() &&
         std::all_of(tables.begin(), tables.end(), [](const Table& t) { return t.lost.empty(); });
}

Result<RecoverReport> RecoverDatabase(const std::string& damagedPath, const std::string& newPath,
                                      OpenOptions options) {
  options.autoCommitDelay = std::chrono::nanoseconds(0);
  const std::shared_ptr<OsFileSystem> fs = options.fs ? options.fs : PosixFileSystem();
  if (Error err = RequireNoFile(*fs, newPath, "what can be saved"); !err.ok()) return err;
  options.readOnly = true;
  Result<std::unique_ptr<DB>> src = DB::Open(damagedPath, options);
  if (!src.ok()) return src.error();
  options.readOnly = false;
  options.pageChecksums = true;
  Result<std::unique_ptr<DB>> dst = DB::Open(newPath, options);
  if (!dst.ok()) return dst.error();

  RecoverReport report;
  Recovery recovery(**src, **dst, damagedPath, report);
  if (Error err = recovery.Run(); !err.ok()) return err;
  if (Error err = (*dst)->Close(); !err.ok()) return err;
  (void)(*src)->Close();
  report.newFileCheck = CheckFileIntegrity(newPath, options);
  return report;
}

}  // namespace harbor::core

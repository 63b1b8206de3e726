// The parts of the integrity check that the kinds mapping keys to row ids
// share: a chain of entry pages, the width of their entries, and the match
// of their entries against the table's rows (every entry names a row of the
// table, a deleted one allowed, and every live row has the entry of its key
// and row id).
#include <functional>
#include <map>
#include <unordered_set>

#include "core/index/btree/chain_util.h"
#include "core/index/check/index_check.h"
#include "core/index/datapage/data_page.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

std::string P(uint32_t page) { return "page " + std::to_string(page); }

struct KeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return btCmp(a, b) < 0; }
};

// The width of the index's key field in rows of the active version; none
// when the schema is unknown or has no such field.
std::optional<uint32_t> keyWidth(const IndexCheck& c) {
  if (c.schema.versions.empty() || c.meta.Fields().empty()) return std::nullopt;
  const std::optional<FieldSlot> slot =
      findFieldSlot(c.schema, c.schema.activeVersion, c.meta.Fields()[0]);
  if (!slot) return std::nullopt;
  return slot->size;
}

}  // namespace

void CheckEntryNamesRow(IndexCheck& c, uint64_t id) {
  if (c.tableRows != nullptr && c.tableRows->ids.count(id) == 0) {
    c.check.Problem(c.owner + ": an entry names row " + std::to_string(id) +
                    ", which the table does not hold");
  }
}

void CheckRowsHaveEntries(IndexCheck& c,
                          const std::function<Result<bool>(ByteView key, uint64_t id)>& has,
                          const std::string& where) {
  if (c.tableRows == nullptr) return;  // the row store could not be walked
  if (c.schema.versions.empty() || c.meta.Fields().empty()) return;
  // A unique index: the first row met with each key.
  const bool unique = IsUniqueIndex(c.meta);
  std::map<Bytes, uint64_t, KeyLess> keyHolders;
  Bytes image = NewPageBuffer();
  for (uint32_t dp : c.tableRows->dataPages) {
    // Read and checked by the row store's walker already.
    if (!c.check.pages().ReadPage(dp, image).ok()) continue;
    for (const DataSlot& s : DataSlots(image)) {
      if (s.deleted || s.rowLen <= kRowIDSize) continue;
      const uint64_t id = LoadBE64(image, s.rowStart);
      const ByteView row = ByteView(image).subspan(s.rowStart + kRowIDSize, s.rowLen - kRowIDSize);
      const std::optional<ByteView> field = fieldBytes(c.schema, row, c.meta.Fields()[0]);
      if (!field) continue;  // no key: no entry
      const ByteView key = *field;
      if (unique) {
        const auto [holder, first] = keyHolders.emplace(Bytes(key.begin(), key.end()), id);
        if (!first) {
          c.check.Problem(c.owner + ": rows " + std::to_string(holder->second) + " and " +
                          std::to_string(id) + " share a key, and the index is unique");
        }
      }
      const Result<bool> found = has(key, id);
      if (!found.ok()) {
        c.check.Problem(c.owner + ": the entry of row " + std::to_string(id) +
                        " cannot be looked up: " + found.error().message());
        return;
      }
      if (!*found) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " on " + P(dp) +
                        " has no entry for its key" + where);
      }
    }
  }
}

void CheckEntriesAgainstRows(IndexCheck& c, const KeyedEntries& entries) {
  if (c.tableRows == nullptr) return;
  for (const auto& [key, id] : entries) CheckEntryNamesRow(c, id);
  CheckRowsHaveEntries(c, [&](ByteView key, uint64_t id) -> Result<bool> {
    return entries.count(KeyedEntry(Bytes(key.begin(), key.end()), id)) != 0;
  });
}

void CheckEntryLen(IndexCheck& c, uint32_t entryLen, uint32_t tail) {
  const std::optional<uint32_t> width = keyWidth(c);
  if (width && entryLen != *width + tail) {
    c.check.Problem(c.owner + ": entries of " + std::to_string(entryLen) +
                    " bytes, the key field takes " + std::to_string(*width) + " and " +
                    std::to_string(tail) + " more make " + std::to_string(*width + tail));
  }
}

void WalkEntryChain(IndexCheck& c, uint16_t minEntryLen,
                    const std::function<void(const btNode&)>& visit) {
  const std::string owner = c.owner + " entry page";
  std::unordered_set<uint32_t> walked;
  uint16_t el = 0;  // the first page's entry length, every page's
  for (uint32_t pid = c.meta.EntryPage; pid != 0;) {
    if (!walked.insert(pid).second) {
      c.check.Problem(c.owner + ": the chain comes back to " + P(pid));
      return;
    }
    if (!c.check.Claim(pid, owner)) return;
    const Result<btNode> page = chainLoad(c.check.pages(), pid, el);
    if (!page.ok() || page->entryLen() < minEntryLen) {
      c.check.Problem(c.owner + ": " + P(pid) + " is not an entry page" +
                      (el != 0 ? " with " + std::to_string(el) + "-byte entries" : "") +
                      (page.ok() ? "" : " (" + RefusalReason(page.error(), pid) + ")"));
      return;
    }
    el = page->entryLen();
    visit(*page);
    pid = page->nextPage();
  }
}

}  // namespace harbor::core

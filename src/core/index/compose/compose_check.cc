// The compose chain's part of the integrity check: a chain of entry pages,
// each sorted on its own, whose entries (a key, then a row id) are matched
// against the table's rows.
#include "core/index/btree/chain_util.h"
#include "core/index/check/index_check.h"
#include "core/index/compose/compose_entry_page.h"
#include "core/index/compose/compose_handler.h"

namespace harbor::core {
namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

}  // namespace

void ComposeChainHandler::CheckIndex(IndexCheck& c) const {
  KeyedEntries entries;
  bool first = true;
  WalkEntryChain(c, composePKIDSize + 1, [&](const btNode& page) {
    const uint16_t el = page.entryLen();
    if (first) CheckEntryLen(c, el, composePKIDSize);
    first = false;
    const uint32_t keyLen = el - composePKIDSize;
    for (uint32_t i = 0; i < page.count(); ++i) {
      const ByteView e = page.entry(i);
      const std::string at = c.owner + ": " + P(page.pageID()) + " entry " + std::to_string(i);
      if (i > 0 && compareEntryKeys(page.entry(i - 1), e, keyLen) > 0) {
        c.check.Problem(at + ": keys out of order");
      }
      const uint64_t id = LoadBE64(e, keyLen);
      if (!entries.emplace(Bytes(e.begin(), e.begin() + keyLen), id).second) {
        c.check.Problem(at + ": the entry of row " + std::to_string(id) +
                        " for this key is there twice");
      }
    }
  });
  CheckEntriesAgainstRows(c, entries);
}

}  // namespace harbor::core

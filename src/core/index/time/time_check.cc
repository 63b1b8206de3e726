// The time index's part of the integrity check: a chain of entry pages whose
// entries (a time, then a data page number) name the data pages that hold
// the table's rows. A live row on a page no entry names is out of every
// lookup's reach; its page shows up as leaked.
#include <set>
#include <unordered_set>

#include "core/index/btree/chain_util.h"
#include "core/index/check/index_check.h"
#include "core/index/time/time_data_page.h"
#include "core/index/time/time_handler.h"

namespace harbor::core {
namespace {

std::string P(uint32_t page) { return "page " + std::to_string(page); }

constexpr uint32_t kMinTimeKey = 8;

}  // namespace

void TimeIndexHandler::CheckIndex(IndexCheck& c) const {
  const std::string dataPages = c.owner + " data page";
  std::vector<uint32_t> named;  // data pages in entry order, each once
  std::unordered_set<uint32_t> namedSet;
  uint16_t el = 0;
  WalkEntryChain(c, kMinTimeKey + timePageIDSize, [&](const btNode& page) {
    el = page.entryLen();
    const uint32_t keyLen = el - timePageIDSize;
    for (uint32_t i = 0; i < page.count(); ++i) {
      if (i > 0 && compareEntryKeys(page.entry(i - 1), page.entry(i), keyLen) > 0) {
        c.check.Problem(c.owner + ": " + P(page.pageID()) + " entry " + std::to_string(i) +
                        ": times out of order");
      }
      const uint32_t dp = page.pid(i);
      if (namedSet.insert(dp).second) named.push_back(dp);
    }
  });
  if (el != 0) CheckEntryLen(c, el, timePageIDSize);

  uint64_t live = 0;
  std::unordered_set<uint64_t> seen;
  for (uint32_t dp : named) {
    if (!c.check.Claim(dp, dataPages)) continue;
    std::optional<PageRows> rows = CheckDataPage(c, dp);
    if (!rows) continue;
    c.stored.dataPages.push_back(dp);
    c.stored.ids.insert(rows->all.begin(), rows->all.end());
    for (uint64_t id : rows->live) {
      ++live;
      if (!seen.insert(id).second) {
        c.check.Problem(c.owner + ": row " + std::to_string(id) + " is live twice");
      }
    }
  }
  c.liveRows = live;
}

}  // namespace harbor::core

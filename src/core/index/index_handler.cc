/*
 * Maps each index type code to the handler that runs its operations and, for some kinds, to a
 * codec for its entries. Compose() builds the registry on first use by passing a local one through
 * registerIndexKinds, then hands out that same const object, so registration happens before a
 * caller can look anything up.
 */
#include "core/index/index_handler.h"

#include <utility>

#include "core/index/btree_handler.h"
#include "core/index/compose_handler.h"
#include "core/index/composepage/compose_entry_page.h"
#include "core/index/primary_handler.h"
#include "core/index/time_handler.h"
#include "core/index/timedatapage/time_data_page.h"
#include "core/util/errors.h"

namespace harbor::core {

Result<std::vector<uint64_t>> SecondaryIndexHandler::RowIDsWithKey(const HandleDb& /*handle*/,
                                                                   uint32_t /*entryPage*/,
                                                                   ByteView /*indexKey*/,
                                                                   KeyField /*field*/) const {
  // The default for kinds that do not override this: an error rather than an empty list, which
  // would read as a key without rows.
  return InvalidArgument("this index kind cannot list the rows of a key");
}

void ComposeType::registerEntry(uint8_t indexType, std::shared_ptr<const IEntry> entry) {
  // Registering a code again replaces its earlier entry.
  entries_[indexType] = std::move(entry);
}

void ComposeType::RegisterHandler(uint8_t indexType, std::shared_ptr<const IndexHandler> handler) {
  handlers_[indexType] = std::move(handler);
}

void registerIndexKinds(ComposeType& registry) {
  registry.RegisterHandler(IndexTypePrimary, std::make_shared<PrimaryHandler>());
  // One handler object serves both codes, so the two kinds behave alike.
  const auto btree = std::make_shared<BTreeHandler>();
  registry.RegisterHandler(IndexTypeStr, btree);
  registry.RegisterHandler(IndexTypeBTree, btree);
  registry.RegisterHandler(IndexTypeCompose, std::make_shared<ComposeChainHandler>());
  registry.RegisterHandler(IndexTypeTime, std::make_shared<TimeIndexHandler>());
  // Codes 3 and 4 each hold a codec object of their own.
  registry.registerEntry(IndexTypeStr, std::make_shared<ComposeEntry>());
  registry.registerEntry(IndexTypeCompose, std::make_shared<ComposeEntry>());
  registry.registerEntry(IndexTypeTime, std::make_shared<IndexTimeEntry>());
}

const ComposeType& Compose() {
  // Initialisation of a function-local static runs once, even when several threads make the first
  // call together.
  static const ComposeType registry = [] {
    ComposeType r;
    registerIndexKinds(r);
    return r;
  }();
  return registry;
}

}  // namespace harbor::core

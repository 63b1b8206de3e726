// The index kinds this build drives, put in the registry. It lives above the
// kind folders, since it is the one place that names them all; the kinds
// themselves reach the registry only through its interfaces.
#include <memory>

#include "core/index/compose/compose_entry_page.h"
#include "core/index/compose/compose_handler.h"
#include "core/index/primary/primary_handler.h"
#include "core/index/registry/index_handler.h"
#include "core/index/secondary/btree_handler.h"
#include "core/index/time/time_data_page.h"
#include "core/index/time/time_handler.h"

namespace harbor::core {

void registerIndexKinds(ComposeType& registry) {
  registry.RegisterHandler(IndexTypePrimary, std::make_shared<PrimaryHandler>());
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
  static const ComposeType registry = [] {
    ComposeType r;
    registerIndexKinds(r);
    return r;
  }();
  return registry;
}

}  // namespace harbor::core

#include "core/index/registry/index_handler.h"

#include <utility>

namespace harbor::core {

void ComposeType::registerEntry(uint8_t indexType, std::shared_ptr<const IEntry> entry) {
  entries_[indexType] = std::move(entry);
}

void ComposeType::RegisterHandler(uint8_t indexType, std::shared_ptr<const IndexHandler> handler) {
  handlers_[indexType] = std::move(handler);
}

}  // namespace harbor::core

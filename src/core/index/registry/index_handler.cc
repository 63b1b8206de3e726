/*
 * Fills the registry's two tables by kind code and gives secondary kinds a default row-id listing
 * that refuses.
 */
#include "core/index/registry/index_handler.h"

#include <utility>

#include "core/util/errors.h"

namespace harbor::core {

Result<std::vector<uint64_t>> SecondaryIndexHandler::RowIDsWithKey(const HandleDb& /*handle*/,
                                                                   uint32_t /*entryPage*/,
                                                                   ByteView /*indexKey*/,
                                                                   KeyField /*field*/) const {
  // An error rather than an empty list, which would read as a key no row has.
  return InvalidArgument("this index kind cannot list the rows of a key");
}

void ComposeType::registerEntry(uint8_t indexType, std::shared_ptr<const IEntry> entry) {
  // Drops the table's share of the previous codec, so a raw pointer from GetEntryHandler may
  // dangle afterwards.
  entries_[indexType] = std::move(entry);
}

void ComposeType::RegisterHandler(uint8_t indexType, std::shared_ptr<const IndexHandler> handler) {
  // Each slot holds its own share, so a handler registered under two codes outlives replacement of
  // one.
  handlers_[indexType] = std::move(handler);
}

}  // namespace harbor::core

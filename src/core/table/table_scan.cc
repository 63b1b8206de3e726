#include "core/table/table_scan.h"

#include <string>
#include <utility>

#include "core/row/field_type.h"
#include "core/row/row_codec.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

constexpr uint32_t kRowIDSize = 8;

// Built piece by piece: g++ 12 at -O3 warns falsely about `"\"" + s`.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace

TableScan::TableScan(Table& table, size_t metaPos, const IndexMeta& meta, uint32_t keyWidth,
                     std::optional<PrimaryCursor> primary, std::optional<SecondaryCursor> secondary)
    : table_(table),
      metaPos_(metaPos),
      indexName_(meta.Name()),
      indexType_(meta.IndexType),
      keyWidth_(keyWidth),
      primary_(std::move(primary)),
      secondary_(std::move(secondary)) {}

Result<std::unique_ptr<TableScan>> TableScan::Open(Table& table, const ScanOptions& options) {
  const std::vector<IndexMeta>& metas = table.indexMeta->metas();
  const IndexMeta* meta = nullptr;
  if (options.index.empty()) {
    meta = table.indexMeta->primaryIndex();
    if (meta == nullptr) {
      return InvalidArgument("table " + quoted(table.info.name()) +
                             " has no primary index to scan in key order; name an index");
    }
  } else {
    meta = table.indexMeta->findIndexMetaByName(options.index);
    if (meta == nullptr) {
      return InvalidArgument("table " + quoted(table.info.name()) + " has no index " +
                             quoted(options.index));
    }
  }
  const bool secondary = meta->IndexType == IndexTypeStr || meta->IndexType == IndexTypeBTree;
  if (meta->IndexType != IndexTypePrimary && !secondary) {
    return InvalidArgument("index " + quoted(meta->Name()) + " (kind " +
                           std::to_string(meta->IndexType) + ") keeps no key order to scan");
  }
  // The primary tree is keyed by row id, whatever the key field holds; a
  // secondary tree by its key field's stored bytes.
  uint32_t width = kRowIDSize;
  bool signedKeys = false;
  if (secondary) {
    const RowSchema schema = table.schema();
    const std::optional<FieldSlot> slot =
        meta->FieldCnt == 0 ? std::nullopt
                            : findFieldSlot(schema, schema.activeVersion, meta->FieldIDs[0]);
    if (!slot) {
      return InvalidArgument("index " + quoted(meta->Name()) +
                             " is keyed by a field the table's rows do not hold");
    }
    width = slot->size;
    // The tree orders signed keys bytewise, negatives last; the cursor puts
    // them back in numeric order.
    const auto type =
        static_cast<uint8_t>(schema.fields[meta->FieldIDs[0]].FieldType & ~FieldTypeDeletedBit);
    signedKeys = type == FieldType_2byte || type == FieldType_4byte;
  }
  for (const std::optional<ByteString>* bound : {&options.first, &options.last}) {
    if (*bound && (*bound)->size() != width) {
      return InvalidArgument("scan bound of " + std::to_string((*bound)->size()) +
                             " bytes for index " + quoted(meta->Name()) + ", whose keys are " +
                             std::to_string(width) + " bytes");
    }
  }
  const auto pos = static_cast<size_t>(meta - metas.data());
  if (secondary) {
    const auto bytes = [](const std::optional<ByteString>& b) {
      return b ? std::optional<Bytes>(Bytes(b->begin(), b->end())) : std::nullopt;
    };
    return std::unique_ptr<TableScan>(new TableScan(
        table, pos, *meta, width, std::nullopt,
        SecondaryCursor(width, signedKeys, bytes(options.first), bytes(options.last))));
  }
  const uint64_t first = options.first ? LoadBE64(*options.first, 0) : 0;
  const uint64_t last = options.last ? LoadBE64(*options.last, 0) : UINT64_MAX;
  return std::unique_ptr<TableScan>(
      new TableScan(table, pos, *meta, width, PrimaryCursor(first, last), std::nullopt));
}

Result<const IndexMeta*> TableScan::currentMeta() const {
  const std::vector<IndexMeta>& metas = table_.indexMeta->metas();
  if (metaPos_ < metas.size()) {
    const IndexMeta& m = metas[metaPos_];
    if (!m.IsDeleted() && m.IndexType == indexType_ && m.Name() == indexName_) return &m;
  }
  return Error(ErrorCode::kNotFound, "index " + quoted(indexName_) + " of table " +
                                         quoted(table_.info.name()) + " no longer exists");
}

Error TableScan::checkWidth(ByteView key, const char* what) const {
  if (key.size() == keyWidth_) return Error();
  return InvalidArgument(std::string(what) + " of " + std::to_string(key.size()) +
                         " bytes for index " + quoted(indexName_) + ", whose keys are " +
                         std::to_string(keyWidth_) + " bytes");
}

Error TableScan::seek(ByteView key) {
  if (Error err = checkWidth(key, "seek key"); !err.ok()) return err;
  if (secondary_) {
    secondary_->seek(key);
  } else {
    primary_->seek(LoadBE64(key, 0));
  }
  return Error();
}

Result<std::optional<Row>> TableScan::next(uint64_t pageWrites) {
  Result<const IndexMeta*> meta = currentMeta();
  if (!meta.ok()) return meta.error();
  return secondary_ ? nextSecondary(**meta, pageWrites) : nextPrimary(**meta, pageWrites);
}

Result<std::optional<Row>> TableScan::nextSecondary(const IndexMeta& meta, uint64_t pageWrites) {
  for (;;) {
    Result<std::optional<SecondaryCursor::Entry>> entry =
        secondary_->next(table_.handle, meta.EntryPage, pageWrites);
    if (!entry.ok()) return entry.error();
    if (!*entry) return std::optional<Row>();
    // An entry whose row is gone (only a damaged file has one; the integrity
    // check reports it) is passed over, as a lookup through the index does.
    // A row that cannot be read ends the scan with that error.
    Result<std::optional<Bytes>> found = table_.indexMeta->ResolveByPK((*entry)->rowID);
    if (!found.ok()) return found.error();
    const std::optional<Bytes>& stored = *found;
    if (!stored || stored->size() < kRowIDSize) continue;
    Row row;
    row.rowID = (*entry)->rowID;
    row.key.assign((*entry)->key.begin(), (*entry)->key.end());
    row.fields = table_.deserializeRow(ByteView(*stored).subspan(kRowIDSize));
    return std::optional<Row>(std::move(row));
  }
}

Result<std::optional<Row>> TableScan::nextPrimary(const IndexMeta& meta, uint64_t pageWrites) {
  Result<std::optional<Bytes>> stored = primary_->next(table_.handle, meta.EntryPage, pageWrites);
  if (!stored.ok()) return stored.error();
  if (!*stored) return std::optional<Row>();
  const Bytes& s = **stored;
  Row row;
  row.rowID = LoadBE64(s, 0);
  row.key.assign(s.begin(), s.begin() + kRowIDSize);
  row.fields = table_.deserializeRow(ByteView(s).subspan(kRowIDSize));
  return std::optional<Row>(std::move(row));
}

}  // namespace harbor::core

/*
 * Streams a table's rows through one of its indexes. Open picks the index, checks the bounds
 * against its key width and sets one of four cursors; seek and next then dispatch on the cursor
 * that is set. Each next looks the index's catalog record up again first, because the cursor is
 * handed its entry page from there. Primary and time cursors yield whole stored rows, while
 * secondary and compose cursors yield a key and a row id, which resolve turns into a row.
 */
#include "core/table/table_scan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/index/time/time_data_page.h"
#include "core/row/field_type.h"
#include "core/row/row_codec.h"
#include "core/util/errors.h"
#include "core/util/names.h"

namespace harbor::core {
namespace {

// A stored row starts with its row id as 8 big-endian bytes; the image deserializeRow takes begins
// right after them.
constexpr uint32_t kRowIDSize = 8;

// Built piece by piece: g++ 12 at -O3 warns falsely about `"\"" + s`.
}  // namespace

// The reference to the index record is not kept: its position is, with copies of its name and kind
// by which currentMeta recognises it later.
TableScan::TableScan(Table& table, size_t metaPos, const IndexMeta& meta, uint32_t keyWidth)
    : table_(table),
      metaPos_(metaPos),
      indexName_(meta.Name()),
      indexType_(meta.IndexType),
      keyWidth_(keyWidth) {}

Result<std::unique_ptr<TableScan>> TableScan::Open(Table& table, const ScanOptions& options) {
  const std::vector<IndexMeta>& metas = table.indexMeta->metas();
  const IndexMeta* meta = nullptr;
  if (options.index.empty()) {
    // The index that stores the rows, read in row-id order.
    meta = table.indexMeta->primaryIndex();
    // Without a primary index the first live time index serves. Deleted records stay in the list,
    // so they have to be passed over here.
    if (meta == nullptr) {
      const auto time = std::find_if(metas.begin(), metas.end(), [](const IndexMeta& m) {
        return !m.IsDeleted() && m.IndexType == IndexTypeTime;
      });
      if (time != metas.end()) meta = &*time;
    }
    if (meta == nullptr) {
      return InvalidArgument("table " + Quoted(table.info.name()) +
                             " has no primary index or time index to scan by row id; name an "
                             "index");
    }
  } else {
    meta = table.indexMeta->findIndexMetaByName(options.index);
    if (meta == nullptr) return table.noSuchIndex(options.index);
  }
  const uint8_t kind = meta->IndexType;
  const bool secondary = kind == IndexTypeStr || kind == IndexTypeBTree;
  if (kind != IndexTypePrimary && kind != IndexTypeTime && kind != IndexTypeCompose && !secondary) {
    return InvalidArgument("index " + Quoted(meta->Name()) + " (kind " + std::to_string(kind) +
                           ") is of a kind this build cannot scan");
  }
  // A time index is read by row id only when it was chosen by default. Named by the caller, it is
  // read in time order and takes bounds of its field's width.
  const bool byRowID = kind == IndexTypePrimary || (kind == IndexTypeTime && options.index.empty());
  // The primary tree, and a default scan, are keyed by row id whatever the
  // key field holds; the other scans by their key field's stored bytes.
  uint32_t width = kRowIDSize;
  bool signedKeys = false;
  const RowSchema schema = table.schema();
  const uint8_t keyField = meta->FieldCnt == 0 ? 0 : meta->FieldIDs[0];
  // A default time scan needs the slot check as well, since its cursor has to find the time field
  // in each row; only the key width stays at 8 for it.
  if (!byRowID || kind == IndexTypeTime) {
    const std::optional<FieldSlot> slot =
        meta->FieldCnt == 0 ? std::nullopt : findFieldSlot(schema, schema.activeVersion, keyField);
    if (!slot || (kind == IndexTypeTime && slot->size < kRowIDSize)) {
      return InvalidArgument("index " + Quoted(meta->Name()) +
                             " is keyed by a field the table's rows do not hold");
    }
    // With a slot of 4 bytes the width becomes 4, and an 8-byte bound is then refused below.
    if (!byRowID) width = slot->size;
    // Signed keys are stored bytewise, negatives last; the cursors put them
    // back in numeric order.
    const auto type =
        static_cast<uint8_t>(schema.fields[keyField].FieldType & ~FieldTypeDeletedBit);
    signedKeys = type == FieldType_2byte || type == FieldType_4byte;
  }
  // An absent bound leaves that end of the range open. A present one must have the full key width,
  // so a shorter prefix is refused and not padded.
  for (const std::optional<ByteString>* bound : {&options.first, &options.last}) {
    if (*bound && (*bound)->size() != width) {
      return InvalidArgument("scan bound of " + std::to_string((*bound)->size()) +
                             " bytes for index " + Quoted(meta->Name()) + ", whose keys are " +
                             std::to_string(width) + " bytes");
    }
  }
  // The subtraction gives a position only while meta points into metas, so nothing before it may
  // copy the record out.
  const auto pos = static_cast<size_t>(meta - metas.data());
  const auto bytes = [](const std::optional<ByteString>& b) {
    return b ? std::optional<Bytes>(Bytes(b->begin(), b->end())) : std::nullopt;
  };
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<TableScan> scan(new TableScan(table, pos, *meta, width));
  if (secondary) {
    scan->secondary_.emplace(width, signedKeys, bytes(options.first), bytes(options.last),
                             options.reverse);
  } else if (kind == IndexTypeCompose) {
    scan->compose_.emplace(width, signedKeys, bytes(options.first), bytes(options.last),
                           options.reverse);
  } else if (kind == IndexTypeTime) {
    // The key field's place in rows of each schema version the table has.
    TimeCursor::KeyPlaces places{};
    uint32_t fieldWidth = 0;
    // Rows keep the layout of the version they were written in, so the field's place is noted for
    // each version. Places count from the start of the stored row: a field at offset 3 of the
    // image is at 11. A 0 left in the table means the version does not hold the field.
    for (const SchemaVersion& v : table.versions) {
      const std::optional<FieldSlot> slot = findFieldSlot(schema, v.Version, keyField);
      if (slot && places[v.Version] == 0) places[v.Version] = kRowIDSize + slot->offset;
      if (slot && v.Version == schema.activeVersion) fieldWidth = slot->size;
    }
    // The entry size is built from the field's own width, not from the scan's key width, which is
    // 8 in row-id order whatever the field holds.
    scan->time_.emplace(byRowID ? TimeCursor::Order::kRowID : TimeCursor::Order::kTime, fieldWidth,
                        places, static_cast<uint16_t>(fieldWidth + timePageIDSize),
                        bytes(options.first), bytes(options.last), options.reverse);
  } else {
    // Missing bounds become 0 and UINT64_MAX, so the range covers every id. The width check above
    // ensures that a given bound has the 8 bytes read here.
    const uint64_t first = options.first ? LoadBE64(*options.first, 0) : 0;
    const uint64_t last = options.last ? LoadBE64(*options.last, 0) : UINT64_MAX;
    scan->primary_.emplace(first, last, options.reverse);
  }
  return scan;
}

// The position alone proves nothing after a rollback, so the record must also be live and match in
// kind and name. The pointer leads into the catalog's list and is meant for the current step only.
Result<const IndexMeta*> TableScan::currentMeta() const {
  const std::vector<IndexMeta>& metas = table_.indexMeta->metas();
  if (metaPos_ < metas.size()) {
    const IndexMeta& m = metas[metaPos_];
    if (!m.IsDeleted() && m.IndexType == indexType_ && m.Name() == indexName_) return &m;
  }
  return Error(ErrorCode::kIndexNotFound, "index " + Quoted(indexName_) + " of table " +
                                              Quoted(table_.info.name()) + " no longer exists");
}

// Guards the 8-byte load in seek too: in a primary scan a key of any other length stops here.
Error TableScan::checkWidth(ByteView key, const char* what) const {
  if (key.size() == keyWidth_) return Error();
  return InvalidArgument(std::string(what) + " of " + std::to_string(key.size()) +
                         " bytes for index " + Quoted(indexName_) + ", whose keys are " +
                         std::to_string(keyWidth_) + " bytes");
}

// Only repositions the cursor and does not check that the index still exists; if it is gone, the
// following next reports that.
Error TableScan::seek(ByteView key) {
  if (Error err = checkWidth(key, "seek key"); !err.ok()) return err;
  if (secondary_) {
    secondary_->seek(key);
  } else if (compose_) {
    compose_->seek(key);
  } else if (time_) {
    time_->seek(key);
  } else {
    primary_->seek(LoadBE64(key, 0));
  }
  return Error();
}

Result<std::optional<Row>> TableScan::next(uint64_t pageWrites) {
  // Checked on every step, so a scan whose index went away between two calls ends with
  // kIndexNotFound before a cursor uses its entry page.
  Result<const IndexMeta*> meta = currentMeta();
  if (!meta.ok()) return meta.error();
  if (secondary_) return nextSecondary(**meta, pageWrites);
  if (compose_) return nextCompose(**meta, pageWrites);
  if (time_) return nextTime(**meta, pageWrites);
  return nextPrimary(**meta, pageWrites);
}

// An empty result means "skip this entry", not "end of scan"; the callers loop on it. The key is
// copied into the row, so the row does not depend on the cursor's entry.
Result<std::optional<Row>> TableScan::resolve(uint64_t rowID, ByteView key) {
  // An entry whose row is gone (only a damaged file has one; the integrity
  // check reports it) is passed over, as a lookup through the index does.
  // A row that cannot be read ends the scan with that error.
  Result<std::optional<Bytes>> found = table_.indexMeta->ResolveByPK(rowID);
  if (!found.ok()) return found.error();
  const std::optional<Bytes>& stored = *found;
  // A stored value under 8 bytes has no image after the row id to cut out, so it counts as a
  // missing row.
  if (!stored || stored->size() < kRowIDSize) return std::optional<Row>();
  Row row;
  row.rowID = rowID;
  row.key.assign(key.begin(), key.end());
  row.fields = table_.deserializeRow(ByteView(*stored).subspan(kRowIDSize));
  return std::optional<Row>(std::move(row));
}

Result<std::optional<Row>> TableScan::nextCompose(const IndexMeta& meta, uint64_t pageWrites) {
  // Loops past entries without a row. If the entries are for ids 5, 6 and 7 and row 6 is gone,
  // three calls return 5, 7 and the end.
  for (;;) {
    Result<std::optional<ComposeCursor::Entry>> entry =
        compose_->peek(table_.handle, meta.EntryPage, pageWrites);
    if (!entry.ok()) return entry.error();
    if (!*entry) return std::optional<Row>();
    // Past the entry only once its row was read, so a failed read is tried
    // again by the next call.
    Result<std::optional<Row>> row = resolve((*entry)->rowID, (*entry)->key);
    if (!row.ok()) return row.error();
    compose_->advance();
    if (*row) return row;
  }
}

// No resolve is needed, as the cursor hands over the whole stored row, id first.
Result<std::optional<Row>> TableScan::nextTime(const IndexMeta& meta, uint64_t pageWrites) {
  Result<std::optional<TimeCursor::Row>> r = time_->next(table_.handle, meta.EntryPage, pageWrites);
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<Row>();
  const Bytes& s = (*r)->stored;
  Row row;
  row.rowID = LoadBE64(s, 0);
  row.key = std::move((*r)->key);
  row.fields = table_.deserializeRow(ByteView(s).subspan(kRowIDSize));
  return std::optional<Row>(std::move(row));
}

Result<std::optional<Row>> TableScan::nextSecondary(const IndexMeta& meta, uint64_t pageWrites) {
  for (;;) {
    Result<std::optional<SecondaryCursor::Entry>> entry =
        secondary_->next(table_.handle, meta.EntryPage, pageWrites);
    if (!entry.ok()) return entry.error();
    if (!*entry) return std::optional<Row>();
    Result<std::optional<Row>> row = resolve((*entry)->rowID, (*entry)->key);
    // Leaves on an error or a found row; an empty result moves on to the next entry.
    if (!row.ok() || *row) return row;
  }
}

Result<std::optional<Row>> TableScan::nextPrimary(const IndexMeta& meta, uint64_t pageWrites) {
  Result<std::optional<Bytes>> stored = primary_->next(table_.handle, meta.EntryPage, pageWrites);
  if (!stored.ok()) return stored.error();
  if (!*stored) return std::optional<Row>();
  const Bytes& s = **stored;
  Row row;
  row.rowID = LoadBE64(s, 0);
  // The key of a primary scan is the row id in its stored 8 bytes, the same form seek accepts.
  row.key.assign(s.begin(), s.begin() + kRowIDSize);
  row.fields = table_.deserializeRow(ByteView(s).subspan(kRowIDSize));
  return std::optional<Row>(std::move(row));
}

}  // namespace harbor::core

// One live table of an open database: its catalog record, its schema (field
// list, schema versions, active version), its index catalog, and the row
// codec that turns named values into row images and back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/index/catalog/index_meta_page.h"
#include "core/page/page.h"
#include "core/row/row_codec.h"
#include "core/table/table_info.h"
#include "core/util/bytes.h"
#include "harbor/error.h"
#include "harbor/field.h"

namespace harbor::core {

using harbor::FieldInfo;
using harbor::FieldValue;

class Table {
 public:
  Table(TableInfo info, std::vector<FieldInfo> fields, HandleDb handle,
        std::unique_ptr<IndexMetaPage> indexMeta, uint32_t tablePageID, uint32_t tableStartOffset,
        uint8_t activeVersion, std::vector<SchemaVersion> versions);

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The schema as the index layer sees it.
  RowSchema schema() const { return RowSchema{Field, activeVersion, versions}; }

  // The first schema version numbered `version`, or nullptr.
  const SchemaVersion* getVersion(uint8_t version) const;

  // Position of the first field named `name` (byte for byte), or -1.
  int findFieldIndex(std::string_view name) const;

  // Length of a row image in the active version: the version byte plus every
  // slot; 1 when the active version is unknown.
  uint32_t calcRowDataSize() const;

  // Where field `fieldPos` sits in a row image of `version` (the first slot
  // that version gives it), or nullopt when the version is unknown or does
  // not hold the field.
  std::optional<FieldSlot> fieldSlot(uint8_t version, size_t fieldPos) const {
    return findFieldSlot(schema(), version, fieldPos);
  }
  std::optional<FieldSlot> fieldSlot(size_t fieldPos) const {
    return fieldSlot(activeVersion, fieldPos);
  }

  // Builds a row image in the active version; a field without a value stays
  // zero. Refused, with an error naming the field: a name that is no field
  // of the active version, a field named twice, a value of the wrong kind
  // (kTypeMismatch) and a byte string longer than its field. Where two
  // fields share a name, the first of them takes the value.
  Result<Bytes> serializeRow(std::span<const FieldValue> values) const;

  // Decodes a row image by the version its first byte names: one value per
  // slot that the image holds completely, deleted fields left out. An empty
  // image or an unknown version gives no values.
  std::vector<FieldValue> deserializeRow(ByteView image) const;

  // The key `indexName` compares, built from one value for its key field by
  // the very encoding serializeRow gives that field, so a key built here
  // matches the stored rows byte for byte. Refused naming the index and
  // field: a count of values other than one, a value of another kind than
  // the field takes, and a byte string longer than the field (all
  // kInvalidArgument). An index the table lacks gives kFieldNotFound, as
  // SearchByIndex answers it.
  Result<Bytes> IndexKey(std::string_view indexName, std::span<const Value> values);

  // Declares an index over the given field positions, holding the table's
  // rows from the start; see IndexMetaPage::CreateIndexOverRows. Refused
  // here: a kind without a handler, a key field the table lacks, a second
  // row-storing index (kind 1 or 2), a primary index whose key field is not
  // an 8-byte unsigned integer, and `unique` asked of a kind that cannot
  // keep its keys unique (any but a secondary B-tree).
  // With `order`, the rows enter the new index in that order (see
  // IndexMetaPage::CreateIndexOverRows).
  Result<IndexMeta> CreateIndex(std::string_view indexName, uint8_t indexType,
                                std::span<const uint8_t> fieldIDs, bool unique = false,
                                const IndexMetaPage::RowIDOrder& order = {});

  // ---- Row operations (table_rows.cc) ----
  // Stores a row given as named values and returns its row id. In a table
  // with a primary index the row id is the row's key; a key of 0 (or none
  // given) takes the next free id, which is written into the key field.
  // ErrKeyExists when a live row has the key. Row ids are never reused
  // while the table holds a row with that id.
  Result<uint64_t> InsertRow(std::span<const FieldValue> values);
  // The row whose indexed field equals `key`, through the index `indexName`;
  // ErrFieldNotFound when there is none.
  Result<std::vector<FieldValue>> SearchByIndex(std::string_view indexName, ByteView key);
  // Replaces that row with one built from `values` alone (fields without a
  // value become zero, except a primary key: 0 keeps the row's key). A new
  // key moves the row; ErrKeyExists when another row has it.
  Error UpdateRow(std::string_view indexName, ByteView key, std::span<const FieldValue> values);
  Error DeleteRow(std::string_view indexName, ByteView key);
  uint64_t TotalRows() const { return info.TotalRows; }
  void SetOnWrite(std::function<void()> callback) { onWrite = std::move(callback); }
  // Writes the record's counters back to its catalog page.
  Error saveTableInfo();
  // The row operations change the counters in memory only (a catalog page
  // rewritten for every row would cost two page copies per row); this
  // writes them when they changed since they were last written. Every
  // commit calls it first, and so does whatever reads the record from the
  // page (a transaction's begin, the integrity check).
  Error SaveCounters();

  // Takes over the catalog state of `fresh`, the same table loaded anew from
  // its record: record, schema and index catalog. What callers bound to this
  // object stays: its identity, `onWrite`, and the row-id high-water mark
  // (ids are never handed out twice, even if the rows holding them are gone).
  void refreshFrom(Table&& fresh);

  TableInfo info;                            // the decoded catalog record
  std::vector<FieldInfo> Field;              // field definitions in stored order
  HandleDb handle;                           // the database's page callbacks
  std::unique_ptr<IndexMetaPage> indexMeta;  // the table's index catalog
  uint32_t tablePageID = 0;                  // catalog page holding the record
  uint32_t tableStartOffset = 0;             // offset of the record in that page
  uint8_t activeVersion = 0;                 // schema version of new rows
  std::vector<SchemaVersion> versions;
  std::function<void()> onWrite;  // called after every successful row change; may be empty
  // Set when the table's creation was undone. The catalog keeps the object
  // alive for the handles that still name it, but its pages may be reused:
  // nothing may operate on it any more.
  bool retired = false;
  // Set when a read-only open found the table's index catalog damaged: its
  // indexes may be missing, so every operation on it gives this error rather
  // than a wrong "no such row".
  Error indexCatalogDamage;

 private:
  // The next row id to hand out: above every id this table has held, and
  // past any live key. An error when none is left.
  Result<uint64_t> nextRowID();
  // The primary key slot of images of the active version, when the table has
  // a primary index; its error when that index cannot take writes.
  Result<std::optional<FieldSlot>> primaryKeySlot();

  // The largest row id this table has held since it was loaded, counting the
  // ids already stored in its data pages once `maxRowIDLoaded_` is set.
  uint64_t maxRowID_ = 0;
  bool maxRowIDLoaded_ = false;
  bool countersChanged_ = false;  // `info` counts rows its record does not
};

}  // namespace harbor::core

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
  // zero, or keeps its bytes in `base` when that is given (an image of the
  // active version, as rowInActiveVersion gives it). Refused, with an error
  // naming the field: a name that is no field of the active version
  // (kFieldNotFound), a field named twice, a value of the wrong kind
  // (kTypeMismatch) and a byte string longer than its field. Where two
  // fields share a name, the first of them takes the value.
  Result<Bytes> serializeRow(std::span<const FieldValue> values, ByteView base = {}) const;

  // `image`, a row image of any version the table lists, laid out in the
  // active version: each field both versions hold keeps its bytes, the
  // others are zero. An unknown version gives an all-zero row.
  Bytes rowInActiveVersion(ByteView image) const;

  // Decodes a row image by the version its first byte names: one value per
  // slot that the image holds completely, deleted fields left out. An empty
  // image or an unknown version gives no values.
  std::vector<FieldValue> deserializeRow(ByteView image) const;

  // The key `indexName` compares, built from one value for its key field by
  // the very encoding serializeRow gives that field, so a key built here
  // matches the stored rows byte for byte. Refused naming the index and
  // field: a count of values other than one, a value of another kind than
  // the field takes, and a byte string longer than the field (all
  // kInvalidArgument). An index the table lacks gives noSuchIndex, as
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

  // ---- Schema changes (table_schema.cc) ----
  // Each writes a new schema version and makes it active; rows already
  // stored keep their version until they are rewritten. Refused before any
  // page is written: a 256th version, and the checks below.
  //
  // Adds `field` at the end of the field list. Rows of earlier versions read
  // it as zeros. Refused: a name that is empty, holds a zero byte, is longer
  // than 255 bytes or is the name of a live field; a type code that is not
  // one of 1 to 10; a 255th field; a row that would no longer fit a data
  // page.
  Error AddField(const FieldInfo& field);
  // Marks the live field `name` dropped (bit 7 of its type code) and leaves
  // it out of the new version; its slot stays in the rows of older versions.
  // Refused: no live field of that name (kFieldNotFound), a field an index
  // uses (the primary key among them), and the last live field.
  Error DropField(std::string_view name);

  // ---- Row operations (table_rows.cc) ----
  // Stores a row given as named values and returns its row id. In a table
  // with a primary index the row id is the row's key; a key of 0 (or none
  // given) takes the next free id, which is written into the key field.
  // ErrKeyExists when a live row has the key. Row ids are never reused
  // while the table holds a row with that id.
  Result<uint64_t> InsertRow(std::span<const FieldValue> values);
  // What the row operations answer for an index the table lacks
  // (kIndexNotFound) and for a key no live row has (kNotFound, "key not
  // found"), naming the table and the index.
  Error noSuchIndex(std::string_view indexName) const;
  Error noSuchRow(std::string_view indexName) const;

  // The row whose indexed field equals `key`, through the index `indexName`;
  // noSuchRow when there is none, noSuchIndex when the index is missing.
  Result<std::vector<FieldValue>> SearchByIndex(std::string_view indexName, ByteView key);
  // Replaces that row with one built from `values` alone (fields without a
  // value become zero, except a primary key: 0 keeps the row's key). A new
  // key moves the row; ErrKeyExists when another row has it. Missing rows
  // and indexes as for SearchByIndex, with nothing written.
  Error UpdateRow(std::string_view indexName, ByteView key, std::span<const FieldValue> values);
  // Changes only the fields `values` names and keeps the others: the row as
  // it stands with the given values written over it goes the way of
  // UpdateRow (a new primary key moves the row, 0 keeps it).
  Error PatchRow(std::string_view indexName, ByteView key, std::span<const FieldValue> values);
  // Deletes that row from every index; missing rows and indexes as for
  // SearchByIndex, with nothing written.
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
  // Set (with `retired`) when the table was dropped: its handles are
  // refused as naming no table, until a rollback brings the record back.
  bool dropped = false;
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
  // The stored row (row id, then image) that `key` leads to through
  // `indexName`; kNotFound (naming the index) when there is none.
  Result<Bytes> storedRowOf(std::string_view indexName, ByteView key);
  // Puts `image` in place of the row `key` leads to, in every index. `rowID`
  // is that row's id when the caller has looked the row up already.
  Error replaceRow(std::string_view indexName, ByteView key, Bytes& image,
                   std::optional<uint64_t> rowID);

  // Makes `fields` and a new version listing `positions` the table's schema:
  // written to the record's schema area (and heap pages) first, taken into
  // memory once every page is written.
  Error writeNewVersion(std::vector<FieldInfo> fields, std::vector<uint8_t> positions);

  // The largest row id this table has held since it was loaded, counting the
  // ids already stored in its data pages once `maxRowIDLoaded_` is set.
  uint64_t maxRowID_ = 0;
  bool maxRowIDLoaded_ = false;
  bool countersChanged_ = false;  // `info` counts rows its record does not
};

}  // namespace harbor::core

// A table's index catalog: a chain of pages (kind 4) holding one 60-byte
// IndexMeta record per index, in creation order. The in-memory object keeps
// the live records, knows where each sits on disk, and maps every secondary
// index to the primary (or time) index created nearest before it.
//
// Page layout: the 20-byte page header (UseSize = 20 + 60 x records), then
// the records back to back; a page takes at most 272 records, the next one
// goes to a new page linked through NextPage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/page/page.h"
#include "core/row/row_codec.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class SecondaryIndexHandler;

inline constexpr uint32_t IndexNameSize = 24;

// The kinds that store rows (primary 2, time 1); the others map keys to row
// ids.
inline bool isPrimaryLike(uint8_t type) {
  return type == IndexTypePrimary || type == IndexTypeTime;
}
inline constexpr uint32_t IndexMaxFields = 16;

// Bits of a catalog record's Flag byte. A reader that does not know a bit
// leaves it be: bit 0 on an index it drives as an ordinary one still finds
// every row.
inline constexpr uint8_t IndexFlagUnique = 0x01;   // no two live rows share a key
inline constexpr uint8_t IndexFlagDeleted = 0x80;  // the record is dropped

// The catalog record of one index. Encoded little-endian:
//   0 IndexName[24] | 24 IndexType | 25 FieldCnt | 26 FieldIDs[16] | 42 reserved[2]
//   44 EntryPage u32 | 48 PrevMetaID u32 | 52 NextMetaID u32 | 56 Flag | 57 reserved[3]
struct IndexMeta {
  static constexpr uint32_t kSize = 60;

  std::array<uint8_t, IndexNameSize> IndexName{};  // zero-padded; 24 bytes means no terminator
  uint8_t IndexType = 0;
  uint8_t FieldCnt = 0;
  std::array<uint8_t, IndexMaxFields> FieldIDs{};
  uint32_t EntryPage = 0;  // first page of the index's own structure; 0 = none yet
  uint32_t PrevMetaID = 0;
  uint32_t NextMetaID = 0;
  uint8_t Flag = 0;  // IndexFlag... bits

  // Where the record lives, kept in memory only so that a rewrite lands on
  // this very record whatever its name.
  uint32_t metaPageID = 0;
  uint32_t metaOffset = 0;
  // The data page that took this index's last new row, while the catalog
  // object lives (0: none yet). Only a hint: checked before every use.
  uint32_t appendHint = 0;

  // `rec` must hold at least kSize bytes.
  static IndexMeta Decode(ByteView rec);
  void Encode(MutableByteView rec) const;

  // The stored name: the bytes before the first zero, or all 24.
  std::string_view Name() const;
  bool IsDeleted() const;
  // Marked unique. Only a kind whose handler keeps unique keys enforces the
  // mark (see SecondaryIndexHandler::KeepsUniqueKeys); on any other kind, a
  // bit no writer of this system sets, it is ignored.
  bool IsUnique() const { return (Flag & IndexFlagUnique) != 0; }
  // The meaningful field positions (the first FieldCnt, at most 16).
  std::span<const uint8_t> Fields() const;
};

// Whether the unique mark of `meta` is in force: the record has it and its
// kind keeps unique keys.
bool IsUniqueIndex(const IndexMeta& meta);

// Appends the live records of a catalog page image to `out` (when given),
// with their places, stopping at the first sign of damage (a page of another
// kind, a live record with no or more than 16 fields, a UseSize off a record
// boundary or outside the page): the records before it are kept and the
// damage is returned.
Error LoadIndexRecords(ByteView page, uint32_t pageID, std::vector<IndexMeta>* out);

class IndexMetaPage {
 public:
  static constexpr uint32_t hdrSize = PageHdrSize;
  static constexpr uint32_t metaSize = IndexMeta::kSize;

  explicit IndexMetaPage(HandleDb handle);

  // Forgets everything and loads the catalog whose first page is `pageID`
  // (0: the table has no catalog page yet). Loading stops at the first page
  // that cannot be read and at the first sign of damage (a page of another
  // kind, a chain that loops, a UseSize outside the page or off a record
  // boundary, a live record with no or more than 16 fields); the records
  // before it stay loaded. Returns what stopped the load, or ok when the
  // whole chain was read.
  Error Init(uint32_t pageID);

  // Forgets everything and starts an empty catalog on the fresh page
  // `pageID`, writing its empty image without reading it first.
  Error InitNew(uint32_t pageID);

  // Writes an empty catalog page (type 4, UseSize 20) and returns its image.
  Result<Bytes> InitHeader(uint32_t pageID);

  // Appends a record for a new index. The kind and the field positions are
  // not checked here. Fails with the refusals of CheckName (a name that is
  // empty, holds a zero byte or is longer than 24 bytes: never cut, since a
  // cut name could not be looked up by the name given), ErrIndexFieldCount
  // for 0 or more than 16 fields, ErrIndexExists when a live index has the
  // name, and with the read error or a corruption error
  // when the last page cannot be read or is damaged (or loading stopped
  // before the end of the chain): nothing is written then. Returns a copy of
  // the new record; the catalog keeps its own in metas().
  Result<IndexMeta> CreateIndex(std::string_view indexName, uint8_t itype,
                                std::span<const uint8_t> fieldIDs);
  // CreateIndex's own refusals, checked without writing: the name,
  // ErrIndexFieldCount and ErrIndexExists.
  Error checkNewIndex(std::string_view indexName, std::span<const uint8_t> fieldIDs);

  // Rewrites `meta` in its own slot (its metaPageID and metaOffset). A slot
  // that cannot be read, or that no longer holds a record of the same name,
  // is not written and the error is returned.
  Error saveMeta(const IndexMeta& meta);

  // Marks the record of the live index `meta` (an element of metas())
  // deleted on its page and takes it out of metas(); its name is free again.
  // The caller gives the index's pages back. Pointers into metas() end.
  Error DropIndex(const IndexMeta& meta);

  // Maps every live secondary index to the nearest primary or time index
  // created before it. Run lazily by getPrimaryFor; dropped by CreateIndex.
  void buildPrimaryLink();

  // The live primary record that the secondary index `secName` belongs to,
  // as a pointer into metas() so that changing its EntryPage changes the
  // catalog object; nullptr when it belongs to none. Valid until the next
  // CreateIndex or Init.
  IndexMeta* getPrimaryFor(std::string_view secName);
  // The same for the record at position `metaPos` of metas(); nullptr for a
  // primary-like record, or one that belongs to none.
  IndexMeta* primaryOf(size_t metaPos);

  // The first live record named `name`, or nullptr. Valid until the next
  // CreateIndex or Init.
  IndexMeta* findIndexMetaByName(std::string_view name);

  // Live records in catalog order (page chain order, then slot order).
  std::vector<IndexMeta>& metas() { return metas_; }
  const std::vector<IndexMeta>& metas() const { return metas_; }
  const HandleDb& handle() const { return handle_; }

  uint32_t firstPageID() const { return hdr_.PageID; }
  uint32_t lastPageID() const { return lastPageID_; }

  // ---- Row operations over every index of the table (rows/index_rows.cc) ----
  // A row is stored by the primary-like indexes (kind 2 primary, kind 1
  // time); every other index maps its key to the row id. An index key is the
  // stored bytes of the index's first field, cut from the row image. A
  // primary index's key field is an 8-byte unsigned integer holding the row
  // id itself, unique among live rows.

  // The key of `meta` cut from a row image, or nullopt when the image's
  // version is unknown or does not hold the field completely.
  std::optional<Bytes> extractIndexKey(ByteView rowData, const IndexMeta& meta,
                                       const RowSchema& schema) const;
  // Whether some live primary-like index with a registered handler can store
  // this row (it has one and can cut its key from the image). InsertRow
  // refuses a row otherwise, before anything is written.
  bool canStoreRow(ByteView rowData, const RowSchema& schema) const;
  // The table's primary index: the first live kind 2 record with a handler,
  // or nullptr. Its key is the row id of every row.
  IndexMeta* primaryIndex();
  // Where a primary index's key lies in a row image of the active version.
  // An index over anything but an 8-byte unsigned integer field (which only
  // a file written before keys were row ids can hold) gives an error naming
  // the field.
  Result<FieldSlot> primaryKeySlot(const IndexMeta& meta, const RowSchema& schema) const;
  // That error for the first primary index that has it: rows of such a table
  // are not written.
  Error checkWritable(const RowSchema& schema) const;
  // Stores the row in every index of the table: the row-storing ones first,
  // then the others, each group in creation order. A primary index's key in
  // the image must be `pkID`. Refused with nothing written: a row too large
  // for a data page, one no index can store, and one whose key a live row
  // has (ErrKeyExists). When an index fails later on, the entries already
  // written for the row are taken out again and its error returned: a row is
  // in every index or in none.
  Error InsertRow(const RowSchema& schema, uint64_t pkID, ByteView rowData);
  // The stored row (8-byte big-endian row id + row image) of the row whose
  // indexed field equals `indexKey`, through the index named `idxName`;
  // nullopt when there is none (or no such index). A key that is not the key
  // field's width is refused with an error naming the field. A secondary
  // index's hit is resolved through the row-storing index.
  Result<std::optional<Bytes>> SearchByIndex(std::string_view idxName, ByteView indexKey,
                                             const RowSchema& schema);
  // The row id `indexKey` names when `idxName` is the table's row store and
  // a primary index, without a lookup: such a key is the row id (whether a
  // row has it is for the store to say). Nullopt otherwise, and for a key
  // SearchByIndex would refuse.
  std::optional<uint64_t> RowIDOfStoreKey(std::string_view idxName, ByteView indexKey,
                                          const RowSchema& schema);
  // The stored row with that row id, through the first row-storing index.
  Result<std::optional<Bytes>> ResolveByPK(uint64_t pkID);
  // Deletes the row found as SearchByIndex finds it from every index of the
  // table: its row-storing index, and each secondary index by its exact
  // (key, row id) entry. A secondary entry whose row is no longer live is
  // removed, and the result is ErrNotFound.
  Error DeleteByKey(std::string_view idxName, ByteView indexKey, const RowSchema& schema);
  // Replaces the stored row of row id `pkID` and brings every index up to
  // date: the row-storing index rewrites the row found by its id (its error
  // is returned), and each secondary index whose key changed swaps its
  // (old key, row id) entry for (new key, row id). When the new image's
  // primary key differs from `pkID` the row moves to that key, with every
  // index's entries; ErrKeyExists, with nothing written, when a live row has
  // it.
  Error UpdateByKey(std::string_view idxName, ByteView indexKey, ByteView newRowData, uint64_t pkID,
                    const RowSchema& schema);
  // The largest row id the row-storing indexes hold (0 when none): new row
  // ids are taken above it.
  Result<uint64_t> maxStoredRowID();
  // Adds an index (see CreateIndex) with Flag `flags`, holding every live
  // row of the table from the start (a row-storing kind starts empty). The
  // rows are entered first and the record written last, so a failure leaves
  // no index behind: the pages the fill took are given back and the error
  // returned. An index marked unique over rows that repeat a key is refused
  // this way with ErrKeyExists naming the index, the key and two rows.
  //
  // The rows are entered in the order the row-storing index keeps them,
  // unless `order` is given: it then calls its argument with the row ids to
  // enter, in turn, until that returns false, and returns its own error.
  // Ids no live row has are passed by. A copy of a table whose rows come in
  // the new index's key order so fills the index's pages to the brim, where
  // keys in random order leave them about two thirds full.
  using RowIDOrder = std::function<Error(const std::function<bool(uint64_t)>& enter)>;
  Result<IndexMeta> CreateIndexOverRows(std::string_view indexName, uint8_t itype,
                                        std::span<const uint8_t> fieldIDs, uint8_t flags,
                                        const RowSchema& schema, const RowIDOrder& order = {});

 private:
  void reset(uint32_t pageID);

  // A row image that passed every check a row write makes before it changes
  // a page: its size, the table taking writes, and its keys in the unique
  // indexes. Only admitRow (and the fill of a new index, which checks its
  // rows against that index) makes one, and adding a row's entry to an index
  // that maps keys to row ids takes one: so no write path reaches an index
  // with a row that skipped the checks, and a refused row leaves every page
  // as it was.
  class AdmittedRow {
   public:
    ByteView image() const { return image_; }
    uint64_t id() const { return id_; }

   private:
    friend class IndexMetaPage;
    AdmittedRow(ByteView image, uint64_t id) : image_(image), id_(id) {}
    ByteView image_;
    uint64_t id_;
  };
  // Checks the image `rowData` that row `pkID` is to have. `oldImage` is the
  // image the row has now, when it has one and the caller read it: a unique
  // index whose key it keeps is not looked up again.
  Result<AdmittedRow> admitRow(const RowSchema& schema, uint64_t pkID, ByteView rowData,
                               std::optional<ByteView> oldImage);
  // ErrKeyExists naming the index when a live row other than `self` holds
  // `key` in the unique index at position `pos` of metas_.
  Error checkKeyFree(size_t pos, const SecondaryIndexHandler& sh, ByteView key, uint64_t self,
                     const RowSchema& schema);
  // Adds the entry (key cut from the row, row id) to the index `m`, which
  // maps keys to row ids, through `handle`. A row without the key field
  // adds nothing.
  Error addEntry(const AdmittedRow& row, const IndexMeta& m, const HandleDb& handle,
                 uint32_t& entryPage, const RowSchema& schema) const;
  // Enters every live row of the table into `draft`, a new index not yet in
  // the catalog, through `handle`; its EntryPage is set to the result.
  Error fillIndex(IndexMeta& draft, const HandleDb& handle, const RowSchema& schema,
                  const RowIDOrder& order);
  // A row-storing index's operations by row id, whatever its kind.
  Result<std::optional<Bytes>> findInStore(const IndexMeta& store, uint64_t pkID);
  Result<Bytes> deleteFromStore(IndexMeta& store, uint64_t pkID);
  Error updateInStore(IndexMeta& store, uint64_t pkID, ByteView rowData, const RowSchema& schema);
  // Calls visit(rowID, image) for every live row of a row-storing index
  // while it returns true.
  template <typename Visit>
  Error forEachLiveRow(const IndexMeta& store, Visit visit);
  // The row `pkID`, whose image was `oldImage`, has left the row-storing
  // index `from`: it leaves every other index too, each secondary one by
  // its exact (key, row id) entry. Goes on past a failure and returns the
  // first.
  Error dropRowEverywhere(const IndexMeta* from, uint64_t pkID, ByteView oldImage,
                          const RowSchema& schema);
  // The row-storing index a secondary index at position `secPos` resolves
  // its row ids through: its linked primary, else the first row-storing
  // index of the table.
  IndexMeta* storeFor(size_t secPos);
  // A record for a new index as CreateIndex stores it, with Flag `flags`.
  static IndexMeta newRecord(std::string_view indexName, uint8_t itype,
                             std::span<const uint8_t> fieldIDs, uint8_t flags);
  // Appends `meta` at the end of the catalog, as CreateIndex does after its
  // checks, and returns it with its place.
  Result<IndexMeta> appendRecord(IndexMeta meta);
  // Reads page `pageID` and checks that it is an undamaged last page of the
  // chain, so that a record appended at its UseSize is found by the next load.
  Result<Bytes> readAppendable(uint32_t pageID);

  PageHdr hdr_;
  std::vector<IndexMeta> metas_;
  HandleDb handle_;
  uint32_t lastPageID_ = 0;
  // Parallel to metas_: the position of each record's primary, or kNoPrimary.
  // Kept per record rather than per name, so that two indexes whose stored
  // names coincide still each find their own primary.
  static constexpr size_t kNoPrimary = static_cast<size_t>(-1);
  std::optional<std::vector<size_t>> primaryLink_;
};

}  // namespace harbor::core

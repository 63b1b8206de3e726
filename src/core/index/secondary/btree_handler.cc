/*
 * Adapts the secondary B-tree functions to the index handler interface. Each operation first
 * checks the key's width, then hands the entry page to the tree code as its root, where page 0
 * means no tree exists yet. Insert and DeleteEntry write the returned root back to the caller's
 * entryPage only on success, so the caller must keep that value for later calls. Delete and Update
 * are built from the other operations.
 */
#include "core/index/secondary/btree_handler.h"

#include <string>
#include <utility>

#include "core/index/secondary/secondary.h"
#include "core/util/errors.h"

namespace harbor::core {
namespace {

// A field of width 0 fits no key, not even an empty one.
bool fitsField(ByteView key, KeyField field) {
  return field.width != 0 && key.size() == field.width;
}

}  // namespace

Result<uint32_t> BTreeHandler::Insert(const HandleDb& handle, uint32_t& entryPage,
                                      ByteView indexKey, uint64_t pkID, ByteView /*rowData*/,
                                      KeyField field) const {
  if (!fitsField(indexKey, field)) {
    return InvalidArgument("secondary index key of " + std::to_string(indexKey.size()) +
                           " bytes for a field of " + std::to_string(field.width));
  }
  Bytes entry(indexKey.begin(), indexKey.end());
  entry.resize(indexKey.size() + sbtPKIDSize);
  // Big-endian, so that comparing whole entries bytewise sorts equal keys by row id. A 4-byte key
  // with pkID 258 gives 12 bytes ending in 01 02.
  StoreBE64(entry, indexKey.size(), pkID);
  Result<uint32_t> root = SBTInsert(entryPage, entry, handle);
  if (!root.ok()) return root.error();
  entryPage = *root;
  return *root;
}

Result<std::optional<Bytes>> BTreeHandler::Search(const HandleDb& handle, uint32_t entryPage,
                                                  ByteView indexKey, KeyField field) const {
  if (entryPage == 0 || !fitsField(indexKey, field)) return std::optional<Bytes>();
  const Result<std::optional<uint64_t>> id = SBTSearch(entryPage, indexKey, handle);
  if (!id.ok()) return id.error();
  if (!*id) return std::optional<Bytes>();
  return std::optional<Bytes>(EncodeBE64(**id));
}

Error BTreeHandler::Delete(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                           KeyField field) const {
  if (entryPage == 0 || !fitsField(indexKey, field)) return ErrNotFound;
  const Result<std::optional<uint64_t>> id = SBTSearch(entryPage, indexKey, handle);
  if (!id.ok()) return id.error();
  if (!*id) return ErrNotFound;
  return DeleteEntry(handle, entryPage, indexKey, **id, field);
}

Error BTreeHandler::DeleteEntry(const HandleDb& handle, uint32_t& entryPage, ByteView indexKey,
                                uint64_t pkID, KeyField field) const {
  if (entryPage == 0 || !fitsField(indexKey, field)) return ErrNotFound;
  // The tree keeps its root even when its last entry goes, so entryPage does not return to 0.
  Result<uint32_t> root = SBTDeleteWithPKID(entryPage, indexKey, pkID, handle);
  if (!root.ok()) return root.error();
  entryPage = *root;
  return Error();
}

Result<std::vector<uint64_t>> BTreeHandler::RowIDsWithKey(const HandleDb& handle,
                                                          uint32_t entryPage, ByteView indexKey,
                                                          KeyField field) const {
  if (entryPage == 0 || !fitsField(indexKey, field)) return std::vector<uint64_t>();
  Result<std::optional<sbtRun>> run = SBTNextRun(handle, entryPage, indexKey, false);
  if (!run.ok()) return run.error();
  // SBTNextRun gives the first run at or above the key: asked for 5 where only 7 exists, it
  // returns 7's run, which must not count as a match.
  if (!*run || sbtCmp((*run)->key, indexKey) != 0) return std::vector<uint64_t>();
  return std::move((*run)->ids);
}

Error BTreeHandler::Update(const HandleDb& handle, uint32_t& entryPage, ByteView oldKey,
                           ByteView rowData, uint64_t pkID, KeyField field) const {
  // Deleting first matters: with row 4 added before row 9 is removed, Delete could pick the new
  // entry.
  if (Error err = Delete(handle, entryPage, oldKey, field); !err.ok()) return err;
  Result<uint32_t> root = Insert(handle, entryPage, oldKey, pkID, rowData, field);
  return root.ok() ? Error() : root.error();
}

}  // namespace harbor::core

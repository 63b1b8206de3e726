// The page-level codec of the compose chain index: sorted insert, search and
// delete inside the entry area of one entry page.
//
// Compose entry (EntryLen bytes): the key part (EntryLen - 8 bytes, the index
// key byte for byte) followed by the row id as u64 big-endian. The entries of
// a page are sorted by key part, compared as unsigned bytes over the whole key
// part; the row id takes no part in the order. A new entry goes before the
// equal keys already there.
#pragma once

#include <cstdint>
#include <optional>

#include "core/index/registry/index_handler.h"

namespace harbor::core {

inline constexpr uint32_t composePKIDSize = 8;

inline const Error errComposeRowNotFound{ErrorCode::kNotFound, "row not found"};
inline const Error errComposeNoUpdate{ErrorCode::kInvalidArgument,
                                      "compose index does not support update"};
inline const Error errComposeNoDataPages{ErrorCode::kInvalidArgument,
                                         "compose index does not create data pages"};

// Order of two key parts: unsigned bytes over the key part length. A key
// given with another length than the key part compares over the shorter one.
int compareComposeKey(ByteView entryKey, ByteView key);

class ComposeEntryPage final : public IDateEntry {
 public:
  // Always errComposeNoDataPages: the chain keeps only entries.
  Result<uint32_t> CreateDataPage(const HandleDb& handle, ByteView key, uint64_t pkID,
                                  ByteView rowData) const override;
  // Removes an entry whose key part equals `key` (the one the bisection meets
  // first, whatever row it names). errComposeRowNotFound when none does.
  Result<bool> Delete(const HandleDb& handle, MutableByteView indexEntries, uint32_t entryLen,
                      ByteView key, KeyField field) const override;
  // Writes (key, pkID) into its sorted place among the first `count` entries.
  // Returns 0; refuses an area or key that does not fit the entry length.
  Result<uint32_t> Insert(const HandleDb& handle, MutableByteView indexEntries, uint32_t entryLen,
                          uint32_t count, ByteView key, uint64_t pkID,
                          ByteView rowData) const override;
  // The 8 row-id bytes of an entry whose key part equals `key`.
  Result<std::optional<Bytes>> Search(const HandleDb& handle, ByteView indexEntries,
                                      uint32_t entryLen, ByteView key,
                                      KeyField field) const override;
  // Always errComposeNoUpdate.
  Error Update(const HandleDb& handle, ByteView indexEntries, uint32_t entryLen, ByteView key,
               uint64_t pkID, ByteView rowData, KeyField field) const override;

  // Removes the entry (key, pkID), looking through the whole run of entries
  // with that key. False, area unchanged, when there is none.
  static bool DeleteExact(MutableByteView indexEntries, uint32_t entryLen, ByteView key,
                          uint64_t pkID);
};

// The entry codec registered for the compose kinds: the way to the shared,
// stateless ComposeEntryPage.
class ComposeEntry final : public IEntry {
 public:
  const IDateEntry& DataEntry() const override;
};

}  // namespace harbor::core

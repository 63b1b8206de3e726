// A cursor over the live rows of a time index, one stored row per call, in
// time order (the time key's bytes compared unsigned, as rows are placed and
// looked up) or in row-id order, equal times in row-id order: a ChainCursor
// whose fills read every data page the index's entries name. Rows lie on
// their pages in the order they came, and a row's time may change in place,
// so no page bounds the times it holds: each fill looks at every live row.
// Reversed, it hands the batch each key's and row id's complement, whose
// ascending order is the descending order of what they stand for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/index/btree/chain_cursor.h"
#include "core/page/page.h"
#include "core/util/bytes.h"
#include "harbor/error.h"

namespace harbor::core {

class TimeCursor {
 public:
  enum class Order { kTime, kRowID };
  // Where the time key lies in a stored row, by the schema version byte of
  // its image (stored-row offset; 0 where that version has no such field).
  using KeyPlaces = std::array<uint32_t, 256>;

  // Rows whose keys (the time key of `keyWidth` bytes, or the 8-byte
  // big-endian row id) lie in [first, last]; none leaves that end open. The
  // index's entry pages have entries of `entryLen` bytes. A batch holds
  // `batchEntries` rows (0: ChainBatchEntries). Reversed, from the last key
  // down, equal keys in descending row id.
  TimeCursor(Order order, uint32_t keyWidth, const KeyPlaces& places, uint16_t entryLen,
             std::optional<Bytes> first, std::optional<Bytes> last, bool reverse = false,
             size_t batchEntries = 0);

  // The next row is the first whose key is not below `key` (nor below the
  // range's first key), whatever was returned before; reversed, the last
  // whose key is not above `key` (nor above the last key).
  void seek(ByteView key);

  struct Row {
    Bytes key;
    Bytes stored;  // 8-byte big-endian row id, then the row image
  };
  // The next row of the index whose first entry page is `entryPage`, or
  // nullopt once the range is done. A page that cannot be read or is damaged
  // gives its error (kCorrupt naming the page) and leaves the position.
  Result<std::optional<Row>> next(const HandleDb& handle, uint32_t entryPage, uint64_t pageWrites);

 private:
  Error fillFrom(const HandleDb& handle, uint32_t entryPage, ChainBatch& batch) const;
  // The key a stored row is ordered by, or none when it has none.
  std::optional<ByteView> keyOf(ByteView stored) const;

  // A key in the batch's order, or back (the same map).
  Bytes mapped(ByteView key) const;
  std::optional<Bytes> mapped(const std::optional<Bytes>& key) const;

  Order order_;
  bool reverse_;
  uint32_t width_;
  KeyPlaces places_;
  uint16_t entryLen_;
  ChainCursor cursor_;
};

}  // namespace harbor::core

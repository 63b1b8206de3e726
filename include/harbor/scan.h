// Reading a table's rows back in key order: Table::Scan (harbor/db.h) gives a
// RowIterator, or calls a visitor for each row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "harbor/error.h"
#include "harbor/field.h"

namespace harbor {

// One row as a scan returns it.
struct Row {
  uint64_t rowID = 0;  // the row's id: its primary key, or the id a time-index table gave it
  ByteString key;      // the key the scan is ordered by, as stored: 8 big-endian
                       // row-id bytes for a scan in row-id order
  std::vector<FieldValue> fields;  // as SearchByIndex returns them
};

// What a scan reads.
struct ScanOptions {
  // The index whose key order the scan follows. Empty: the index that
  // stores the table's rows (its primary index, else its time index), rows
  // in row-id order. A secondary B-tree index (kinds 3 and 5) or a compose
  // chain (kind 4) gives its own key order, rows with equal keys in row-id
  // order: the key field's numeric order for a signed integer field
  // (FieldType_2byte, FieldType_4byte), so -23 comes before -1 and -1 before
  // 0; byte order of the stored key for every other field (unsigned integers
  // read numerically, strings bytewise). A time index (kind 1) gives time
  // order, the byte order of its key field's stored bytes (a 64-bit time
  // numerically), rows with equal times in row-id order.
  std::string index = {};
  // Inclusive bounds on that key, as the key field's stored bytes
  // (EncodeKey for a 64-bit field, Table::IndexKey for any field; EncodeKey
  // of a row id for a scan in row-id order), read in
  // the order above: for a signed field, first = IndexKey(-5) and
  // last = IndexKey(3) give -5 to 3. None leaves that end open; a first bound
  // above the last gives no rows. A bound of another width than the key
  // field is refused.
  std::optional<ByteString> first = {};
  std::optional<ByteString> last = {};
  // Descending order: the same rows as without it, last to first. Keys come
  // back from the last bound down (a signed field 23 ... 1, then -1 ... -23),
  // rows with equal keys in descending row id; first and last still name the
  // low and the high end of the range. Every index kind scans this way: a
  // B-tree steps back through the parents of its leaves, a compose chain or
  // a time index gathers its batches from the top down, at the same cost
  // as forwards. A secondary tree written by an older version, which keeps
  // a key's rows in the order they came, is read in row-id order forwards
  // and so in descending row id here, exactly the mirror.
  bool reverse = false;
};

// An iterator over the rows of a scan, in the scan's order. Not meant to be shared between
// threads (the database it reads may be).
class RowIterator {
 public:
  virtual ~RowIterator() = default;

  // The next row, or nullopt once every row of the range was returned. An
  // error (a damaged page, a closed database) leaves the position where it
  // was: calling again tries the same step again.
  virtual Result<std::optional<Row>> Next() = 0;
  // Makes the next row the first whose key is not below `key` (nor below the
  // scan's first bound) in the scan's order, forwards or backwards from where
  // the iterator is. In a reverse scan, the last row whose key is not above
  // `key` (nor above the scan's last bound): the rows from there down. A key
  // of another width than the key field is refused.
  virtual Error Seek(std::span<const uint8_t> key) = 0;
};

// Called for each row of a scan, in order; returning false stops the scan.
using RowVisitor = std::function<bool(const Row&)>;

}  // namespace harbor

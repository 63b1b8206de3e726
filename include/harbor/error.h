// Errors are values: every fallible operation returns an Error (or a
// Result<T>) instead of throwing. Fixed errors are named constants with fixed
// texts and compare by code; formatted errors carry their own text under a
// general code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace harbor {

// Every code a call of the store can return, with what it means. A caller
// branches on the code; the message says which table, index, field, page or
// path it concerns. The numbers are stable: new codes are added at the end.
enum class ErrorCode : uint16_t {
  kOk = 0,  // no error
  // General codes, each with a message formatted for the case.
  kIO,            // an operating-system call failed (the message names the call and path)
  kEndOfFile,     // a read reached past the end of the file
  kCorrupt,       // damaged file: stored bytes are not what this system writes (names file, page)
  kNotADatabase,  // the file is not a harbor database (or not yet one: see CheckIntegrity)
  kInvalidArgument,  // bad argument: the caller passed something this system refuses
  kClosed,           // the database handle was closed
  kInjected,         // a fault injected by a test backend
  // Fixed errors: one code each, with a fixed text where one is quoted.
  kNotFound,               // no such row: no live row has the key ("key not found")
  kCommentTooLong,         // the header's description text is too long
  kTableNameTooLong,       // "表名过长": a table name longer than the catalog holds
  kTableExists,            // "表已存在": a live table already has the name
  kInvalidFieldCount,      // "字段数量非法": a table needs 1 to 254 fields
  kFieldAllocateTooLarge,  // "字段分配空间过大": the field list outgrows its catalog space
  kFieldNameTooLong,       // "字段名过长": a field name longer than its one-byte length
  kIndexFieldCount,        // "索引字段数量必须在 1-16 之间"
  kIndexExists,            // "索引已存在": the table already has an index of that name
  kKeyExists,              // "key already exists": another live row has the key
  kFieldNotFound,          // "字段未找到": no such field in the table
  kTypeMismatch,           // a value's kind does not fit its field type
  kRowTooLarge,            // a row (or a table's row layout) does not fit a data page
  kLoadFailed,             // "load failed": a tree page could not be loaded
  kParentLoadFailed,       // "parent load failed": a tree node's parent could not be loaded
  kReloadNodeFailed,       // "reload node failed": a tree node could not be read again
  kNoRowStore,             // the table has no index that stores rows
  kUnknownIndexType,       // an index kind code without a handler
  kTxnState,               // the transaction has already ended (committed or rolled back)
  kLocked,                 // file locked: another open handle holds the database file
  kReadOnly,               // a change asked of a database opened read-only
  kFileMissing,            // no file at the path
  kFileExists,             // a file already has the name
  kTxnOpen,                // refused while a transaction is open
  // A write or flush failed and could not be repaired: the handle refuses
  // every change until the database is reopened (see harbor/db.h). The
  // message names the failure.
  kNeedsReopen,
  kTableNotFound,  // no such table: no live table has the name (or it was dropped)
  kIndexNotFound,  // no such index: the table has no live index of that name
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == ErrorCode::kOk; }
  explicit operator bool() const { return !ok(); }  // true when there is an error
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // Two errors are the same error when their codes match: fixed errors are
  // compared this way, whatever text a caller wrapped around them.
  bool Is(const Error& other) const { return code_ == other.code_; }
  bool operator==(const Error& other) const { return code_ == other.code_; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

inline Error OkError() { return Error(); }

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace harbor

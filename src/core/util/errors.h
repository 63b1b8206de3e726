// The fixed errors shared across the engine, with their fixed texts.
#pragma once

#include <cstdint>
#include <string>

#include "harbor/error.h"

namespace harbor::core {

inline const Error ErrNotFound{ErrorCode::kNotFound, "key not found"};
inline const Error ErrTableNameTooLong{ErrorCode::kTableNameTooLong, "表名过长"};
inline const Error ErrTableExists{ErrorCode::kTableExists, "表已存在"};
inline const Error ErrInvalidFieldCount{ErrorCode::kInvalidFieldCount, "字段数量非法"};
inline const Error ErrFieldAllocateTooLarge{ErrorCode::kFieldAllocateTooLarge, "字段分配空间过大"};
inline const Error ErrFieldNameTooLong{ErrorCode::kFieldNameTooLong, "字段名过长"};
inline const Error ErrIndexFieldCount{ErrorCode::kIndexFieldCount,
                                      "索引字段数量必须在 1-16 之间"};
inline const Error ErrIndexExists{ErrorCode::kIndexExists, "索引已存在"};
inline const Error ErrFieldNotFound{ErrorCode::kFieldNotFound, "字段未找到"};
inline const Error ErrKeyExists{ErrorCode::kKeyExists, "key already exists"};
inline const Error ErrReadOnly{ErrorCode::kReadOnly, "database is opened read-only"};

// Builders for formatted errors under the general codes.
inline Error IOError(const std::string& what) { return Error(ErrorCode::kIO, what); }
inline Error CorruptError(const std::string& what) { return Error(ErrorCode::kCorrupt, what); }
// A page that cannot be used as what its reader expects: its checksum does
// not match, it cannot be read, or its contents do not parse. Layers below
// the database name the page; the database adds the file's name.
inline Error CorruptPage(uint32_t page, const std::string& what) {
  return CorruptError("page " + std::to_string(page) + ": " + what);
}
inline Error InvalidArgument(const std::string& what) {
  return Error(ErrorCode::kInvalidArgument, what);
}

}  // namespace harbor::core

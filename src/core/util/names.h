// The rules every stored name follows: table, field and index names are byte
// strings, compared byte for byte, kept in fixed-width or length-prefixed
// catalog slots.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "harbor/error.h"

namespace harbor::core {

// `name` quoted for a message, its bytes as given.
std::string Quoted(std::string_view name);

// Refuses a name its catalog slot could not give back as it was given: an
// empty one and one holding a zero byte (a stored name ends at its first
// zero byte), both with kInvalidArgument, and one longer than `maxBytes`
// (never cut: a cut name would meet another name's prefix) with `tooLong`
// when given, a fixed error whose text stays as it is, else with
// kInvalidArgument giving both lengths. `what` says whose name it is
// ("table", "index") for the message.
Error CheckName(std::string_view what, std::string_view name, size_t maxBytes,
                const Error* tooLong = nullptr);

}  // namespace harbor::core

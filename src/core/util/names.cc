/*
 * Checks names before they are stored and words the refusals, with Quoted showing the name at
 * fault.
 */
#include "core/util/names.h"

#include "core/util/errors.h"

namespace harbor::core {

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  out += name;
  out += '"';
  return out;
}

Error CheckName(std::string_view what, std::string_view name, size_t maxBytes,
                const Error* tooLong) {
  const std::string whose(what);
  if (name.empty()) return InvalidArgument(whose + ": the name is empty");
  const size_t zero = name.find('\0');
  if (zero != std::string_view::npos) {
    // Only the part before the zero is quoted: "ab", a zero and "c" give "ab" and byte 2.
    return InvalidArgument(whose + ": the name " + Quoted(name.substr(0, zero)) +
                           "... holds a zero byte at byte " + std::to_string(zero) +
                           ", where the stored name would end");
  }
  // The limit counts bytes, not characters, and a name of exactly maxBytes passes.
  if (name.size() > maxBytes) {
    if (tooLong != nullptr) return *tooLong;
    return InvalidArgument(whose + ": the name " + Quoted(name) + " is " +
                           std::to_string(name.size()) + " bytes, more than the " +
                           std::to_string(maxBytes) + " the catalog holds");
  }
  return Error();
}

}  // namespace harbor::core

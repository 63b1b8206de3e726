// Finding a page number or a word in a report without a regular expression
// (the sanitizer build compiles tests with optimisation, where the standard
// regex header trips a compiler warning).
#pragma once

#include <cctype>
#include <string>

namespace harbor::core::testing {

// Whether `text` holds `word` not followed by a digit, so "page 3" does not
// match a report that only names page 31.
inline bool SaysAlone(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

}  // namespace harbor::core::testing

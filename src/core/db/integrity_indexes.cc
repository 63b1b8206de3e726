// The one place where the integrity check learns how to walk an index kind.
// A kind not listed here is reported wherever it has pages, and its pages
// count as leaked.
#include "core/db/integrity_check.h"

namespace harbor::core {

IndexWalker FindIndexWalker(uint8_t indexType) {
  static constexpr struct {
    uint8_t kind;
    IndexWalker walk;
  } kWalkers[] = {
      {IndexTypePrimary, CheckPrimaryIndex},
  };
  for (const auto& w : kWalkers) {
    if (w.kind == indexType) return w.walk;
  }
  return nullptr;
}

}  // namespace harbor::core

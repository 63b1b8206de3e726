// Walking a B-tree's leaves from right to left. Leaves carry a PrePage link,
// but a split that could not read the leaf after it leaves that link stale,
// so a walk that must not miss a leaf goes back through the parents instead:
// it remembers the internal nodes it came down through and the entry it took
// in each, and the leaf before is the rightmost leaf below the nearest
// ancestor entry to the left.
//
// Both trees keep an internal entry's key a lower bound of every key below
// it, so the leaf a key routes to (the last entry not above it, at every
// level) holds the last entries not above that key, or those lie further
// left: never to the right.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/index/btree/bt_node.h"
#include "core/util/bytes.h"
#include "core/util/function_ref.h"
#include "harbor/error.h"

namespace harbor::core {

class btBackWalk {
 public:
  // Reads node `pid` with the tree's own checks.
  using Load = FunctionRef<Result<btNode>(uint32_t pid)>;

  // Descends from `root` (already read) to the leaf `key` routes to with
  // `cmp`, forgetting any earlier walk. The error of a node that fails to
  // load, of an empty internal node or of a descent deeper than btMaxDepth.
  Result<btNode> descend(Load load, btNode root, ByteView key, btCmpFn cmp);

  // The leaf before the one the walk stands on, which the walk then stands
  // on; none when it stands on the first. A leaf met twice (only a damaged
  // tree leads there) is a kCorrupt error naming it.
  Result<std::optional<btNode>> prev(Load load);

 private:
  // One internal node passed on the way down and the entry taken in it. Only
  // these are kept, not the images: a step back reads the node again.
  struct Step {
    uint32_t pid;
    uint32_t childIdx;
  };
  // Goes down from `pid` through the last entry of every internal node.
  Result<btNode> rightmostBelow(Load load, uint32_t pid);
  Result<btNode> atLeaf(Result<btNode> leaf);

  std::vector<Step> path_;
  std::unordered_set<uint32_t> leaves_;
};

}  // namespace harbor::core

// A tree operation that cannot write one of its nodes says so: a split or a
// merge reported as done while a node never reached storage would leave keys
// that later lookups cannot find.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/index/btree/tree_testing.h"
#include "core/index/primary/primary.h"
#include "core/util/errors.h"
#include "support/mem_pages.h"

namespace harbor::core {
namespace {

using testing::Key;
using testing::MemPages;

Error Insert(const HandleDb& h, uint32_t& root, uint64_t key) {
  Result<BTreePKInsertResult> r = BTreePKInsert(root, Key(key), 100, h);
  if (!r.ok()) return r.error();
  root = r->root;
  return Error();
}

// A root leaf holding keys 1..1362, full: the next key splits it.
uint32_t FullRootLeaf(const HandleDb& h) {
  uint32_t root = 0;
  for (uint64_t k = 1; k <= 1362; ++k) EXPECT_TRUE(Insert(h, root, k).ok());
  return root;
}

struct Op {
  const char* name;
  std::function<uint32_t(const HandleDb&)> setup;  // builds the tree, returns its root
  std::function<Error(const HandleDb&, uint32_t root)> run;
};

// Runs op with a store whose failAt-th save during the run fails (0: none);
// returns the run's result and counts its saves.
Error RunWithFailingSave(const Op& op, int failAt, int* saves) {
  MemPages mem;
  HandleDb h = mem.Handle();
  const uint32_t root = op.setup(h);
  auto count = std::make_shared<int>(0);
  h.SavePage = [inner = h.SavePage, count, failAt](uint32_t p, ByteView b) {
    if (++*count == failAt) return IOError("injected save failure");
    return inner(p, b);
  };
  Error err = op.run(h, root);
  *saves = *count;
  return err;
}

TEST(PrimaryBTreeSaves, EveryFailedNodeSaveIsReported) {
  const Op ops[] = {
      {"insert into an empty tree", [](const HandleDb&) { return 0u; },
       [](const HandleDb& h, uint32_t root) { return Insert(h, root, 1); }},
      {"insert splitting the root leaf", FullRootLeaf,
       [](const HandleDb& h, uint32_t root) { return Insert(h, root, 5000); }},
      {"delete merging the two halves again",
       [](const HandleDb& h) {
         uint32_t root = FullRootLeaf(h);
         EXPECT_TRUE(Insert(h, root, 5000).ok());
         return root;
       },
       [](const HandleDb& h, uint32_t root) {
         Result<BTreePKDeleted> r = BTreePKDelete(root, Key(5000), h);
         return r.ok() ? Error() : r.error();
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    int saves = 0;
    ASSERT_TRUE(RunWithFailingSave(op, 0, &saves).ok());
    ASSERT_GT(saves, 0);
    for (int k = 1; k <= saves; ++k) {
      int ignored = 0;
      EXPECT_FALSE(RunWithFailingSave(op, k, &ignored).ok()) << "save " << k << " of " << saves;
    }
  }
}

}  // namespace
}  // namespace harbor::core

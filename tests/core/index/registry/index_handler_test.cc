#include "core/index/registry/index_handler.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/index/compose/compose_entry_page.h"
#include "core/index/compose/compose_handler.h"
#include "core/index/primary/primary_handler.h"
#include "core/index/time/time_data_page.h"
#include "core/index/time/time_handler.h"

namespace harbor::core {
namespace {

TEST(IndexRegistry, EveryKindHasItsHandlerAndTheChainKindsTheirCodecs) {
  const ComposeType& r = Compose();
  ASSERT_NE(nullptr, r.GetHandler(IndexTypeTime));
  EXPECT_NE(nullptr, r.GetHandler(IndexTypeTime)->asTime());
  // Of the kinds that map keys to row ids, only the B-tree lists a key's rows
  // in one lookup: that tells the B-tree's handler from the chain's.
  for (const auto& [code, btree] : {std::pair{IndexTypeStr, true},
                                    std::pair{IndexTypeBTree, true},
                                    std::pair{IndexTypeCompose, false}}) {
    SCOPED_TRACE(int{code});
    ASSERT_NE(nullptr, r.GetHandler(code));
    const SecondaryIndexHandler* keyed = r.GetHandler(code)->asSecondary();
    ASSERT_NE(nullptr, keyed);
    EXPECT_EQ(btree, keyed->KeepsUniqueKeys());
  }
  EXPECT_EQ(r.GetHandler(IndexTypeStr), r.GetHandler(IndexTypeBTree)) << "one shared handler";

  // Each codec kind hands out one stateless page codec, the same object
  // whichever instance is asked: the registered codec must lead to its own.
  ASSERT_NE(nullptr, r.GetEntryHandler(IndexTypeTime));
  EXPECT_EQ(&IndexTimeEntry().DataEntry(), &r.GetEntryHandler(IndexTypeTime)->DataEntry());
  ASSERT_NE(nullptr, r.GetEntryHandler(IndexTypeStr));
  ASSERT_NE(nullptr, r.GetEntryHandler(IndexTypeCompose));
  EXPECT_NE(r.GetEntryHandler(IndexTypeStr), r.GetEntryHandler(IndexTypeCompose))
      << "codes 3 and 4 each hold a codec object of their own";
  EXPECT_EQ(&ComposeEntry().DataEntry(), &r.GetEntryHandler(IndexTypeCompose)->DataEntry());
  EXPECT_EQ(&ComposeEntry().DataEntry(), &r.GetEntryHandler(IndexTypeStr)->DataEntry());
  EXPECT_EQ(&ComposeChainHandler::getDataEntry(),
            &r.GetEntryHandler(IndexTypeCompose)->DataEntry());
  EXPECT_EQ(&TimeIndexHandler::getDataEntry(), &r.GetEntryHandler(IndexTypeTime)->DataEntry());
  EXPECT_EQ(nullptr, r.GetEntryHandler(IndexTypePrimary));
  EXPECT_EQ(nullptr, r.GetEntryHandler(IndexTypeBTree));
}

// The row operations reach a kind's own operations through these accessors:
// each handler answers as exactly its own kind, so a kind that stopped
// answering would have its rows driven as some other kind's, or not at all.
TEST(IndexRegistry, EachHandlerAnswersAsItsOwnKindOnly) {
  struct Case {
    uint8_t code;
    bool secondary, primary, time;
  };
  for (const Case& c :
       {Case{IndexTypeTime, false, false, true}, Case{IndexTypePrimary, false, true, false},
        Case{IndexTypeStr, true, false, false}, Case{IndexTypeCompose, true, false, false},
        Case{IndexTypeBTree, true, false, false}}) {
    SCOPED_TRACE(int{c.code});
    const IndexHandler* h = Compose().GetHandler(c.code);
    ASSERT_NE(nullptr, h);
    // The same object, seen as its kind, or nothing.
    const auto as = [&](bool is, const IndexHandler* seen) { EXPECT_EQ(is ? h : nullptr, seen); };
    as(c.secondary, h->asSecondary());
    as(c.primary, h->asPrimary());
    as(c.time, h->asTime());
  }
}

}  // namespace
}  // namespace harbor::core

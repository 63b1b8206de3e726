#include "core/index/registry/index_handler.h"

#include <gtest/gtest.h>

#include "core/index/compose/compose_entry_page.h"
#include "core/index/compose/compose_handler.h"
#include "core/index/secondary/btree_handler.h"
#include "core/index/time/time_data_page.h"
#include "core/index/time/time_handler.h"

namespace harbor::core {
namespace {

TEST(IndexRegistry, EveryKindHasItsHandlerAndTheChainKindsTheirCodecs) {
  const ComposeType& r = Compose();
  EXPECT_NE(nullptr, dynamic_cast<const TimeIndexHandler*>(r.GetHandler(IndexTypeTime)));
  EXPECT_NE(nullptr, dynamic_cast<const BTreeHandler*>(r.GetHandler(IndexTypeStr)));
  EXPECT_EQ(r.GetHandler(IndexTypeStr), r.GetHandler(IndexTypeBTree)) << "one shared handler";
  EXPECT_NE(nullptr, dynamic_cast<const ComposeChainHandler*>(r.GetHandler(IndexTypeCompose)));

  ASSERT_NE(nullptr, r.GetEntryHandler(IndexTypeTime));
  EXPECT_NE(nullptr,
            dynamic_cast<const TimeDataPage*>(&r.GetEntryHandler(IndexTypeTime)->DataEntry()));
  ASSERT_NE(nullptr, r.GetEntryHandler(IndexTypeStr));
  ASSERT_NE(nullptr, r.GetEntryHandler(IndexTypeCompose));
  EXPECT_NE(r.GetEntryHandler(IndexTypeStr), r.GetEntryHandler(IndexTypeCompose))
      << "codes 3 and 4 each hold a codec object of their own";
  EXPECT_NE(nullptr, dynamic_cast<const ComposeEntryPage*>(
                         &r.GetEntryHandler(IndexTypeCompose)->DataEntry()));
  EXPECT_EQ(&ComposeChainHandler::getDataEntry(),
            &r.GetEntryHandler(IndexTypeCompose)->DataEntry());
  EXPECT_EQ(&TimeIndexHandler::getDataEntry(), &r.GetEntryHandler(IndexTypeTime)->DataEntry());
  EXPECT_EQ(nullptr, r.GetEntryHandler(IndexTypePrimary));
  EXPECT_EQ(nullptr, r.GetEntryHandler(IndexTypeBTree));
}

}  // namespace
}  // namespace harbor::core

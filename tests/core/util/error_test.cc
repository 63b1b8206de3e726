#include "harbor/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace harbor {
namespace {

TEST(ResultTest, ValueMovesOutOfAnRvalueResult) {
  // A move-only value can only come out by move: this does not compile unless
  // operator* of an rvalue Result yields an rvalue.
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  std::unique_ptr<int> p = *std::move(r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);

  Result<std::string> s(std::string(64, 'x'));
  const std::string taken = *std::move(s);
  EXPECT_EQ(taken, std::string(64, 'x'));
  EXPECT_TRUE(s->empty());  // moved from, not copied
}

}  // namespace
}  // namespace harbor

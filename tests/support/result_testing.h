// Results in tests that ask only whether a value came back: an error reads as
// no value, so an assertion on the value fails with it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "harbor/error.h"

namespace harbor::core::testing {

template <typename T>
std::optional<T> OrNone(Result<T> r) {
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// A Result of an optional value, flattened.
template <typename T>
std::optional<T> OrNone(Result<std::optional<T>> r) {
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The value of a Result the test expects to hold one: an error fails the
// test and gives an empty value.
template <typename T>
T Valued(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return T{};
  return std::move(r).value();
}

}  // namespace harbor::core::testing

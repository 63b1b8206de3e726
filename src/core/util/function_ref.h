// A non-owning reference to something callable, for callbacks that run before
// the call that takes them returns (page visitors, say). Unlike std::function
// it never allocates and costs one indirect call; the callable must outlive
// the FunctionRef, which a temporary lambda passed as an argument does.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace harbor::core {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor): a lambda converts
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(obj),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace harbor::core

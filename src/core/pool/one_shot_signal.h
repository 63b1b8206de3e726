// A broadcast signal that writers park on while the pool is locked for a
// collection or full. It is built on a condition variable with a generation
// counter rather than a latched flag: Fire() wakes every thread waiting at that
// moment, and a thread that starts waiting afterwards waits for the next
// Fire(). That makes a fired signal behave like a fresh one without having to
// allocate a new object per firing, and a second Fire() before a waiter runs
// never strands it.
//
// The signal has no mutex of its own: the caller holds the mutex that guards
// the state the waiters test, both around Wait() and around Fire().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace harbor::core {

class OneShotSignal {
 public:
  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  // Releases `lock` and blocks until the next Fire(); returns with `lock`
  // held again. Spurious wake-ups are absorbed by the generation check.
  void Wait(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = generation_;
    cv_.wait(lock, [&] { return generation_ != seen; });
  }

  // Wakes every current waiter. The caller holds the guarding mutex.
  void Fire() {
    ++generation_;
    cv_.notify_all();
  }

 private:
  uint64_t generation_ = 0;
  std::condition_variable cv_;
};

}  // namespace harbor::core

// A one-shot timer on its own thread: Reset arms it to run the callback once
// after a delay (re-arming pushes the deadline back), Stop disarms it. The
// destructor waits for a callback that is already running, so dropping the
// timer is how a caller makes sure no callback runs any more. It must not be
// destroyed from inside its own callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace harbor::core {

class AutoCommitTimer {
 public:
  explicit AutoCommitTimer(std::function<void()> fire);
  ~AutoCommitTimer();
  AutoCommitTimer(const AutoCommitTimer&) = delete;
  AutoCommitTimer& operator=(const AutoCommitTimer&) = delete;

  void Reset(std::chrono::nanoseconds delay);
  void Stop();

 private:
  void run();

  using Clock = std::chrono::steady_clock;
  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool quit_ = false;
  std::thread thread_;  // last: starts after every other member exists
};

}  // namespace harbor::core

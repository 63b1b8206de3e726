#include "core/db/auto_commit_timer.h"

namespace harbor::core {

AutoCommitTimer::AutoCommitTimer(std::function<void()> fire)
    : fire_(std::move(fire)), thread_([this] { run(); }) {}

AutoCommitTimer::~AutoCommitTimer() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    deadline_.reset();
  }
  cv_.notify_all();
  thread_.join();
}

void AutoCommitTimer::Reset(std::chrono::nanoseconds delay) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point when = Clock::now() + delay;
    // A deadline pushed back needs no wake-up: the thread wakes at the old
    // one, finds the new one and sleeps on. Waking it on every row change
    // cost two context switches per row.
    wake = !deadline_ || when < *deadline_;
    deadline_ = when;
  }
  if (wake) cv_.notify_all();
}

void AutoCommitTimer::Stop() {
  std::lock_guard lock(mu_);
  deadline_.reset();
}

void AutoCommitTimer::run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    const auto when = *deadline_;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;  // re-check: the deadline may have moved or been cleared
    }
    deadline_.reset();
    lock.unlock();
    fire_();
    lock.lock();
  }
}

}  // namespace harbor::core

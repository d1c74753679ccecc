#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tarnwick::base {

// A first-in first-out queue with room for `capacity` items, shared by
// threads: Put waits while it is full, Take waits while it is empty, neither
// with a time limit. Nothing is ever dropped. It is never closed. A receiver
// calls Done once it has finished with an item it took, so that WaitDone can
// tell when every item put has been dealt with. Items are numbered from 1 in
// the order they are put; with one receiver that takes and finishes them in
// that order, item n is finished once done_count() >= n.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Returns the item's number.
  uint64_t Put(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_puts_;
    while (items_.size() >= capacity_) not_full_.wait(lock);
    --waiting_puts_;
    ++unfinished_;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return ++put_count_;
  }

  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_takes_;
    while (items_.empty()) not_empty_.wait(lock);
    --waiting_takes_;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The receiver has finished with one item it took.
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (unfinished_ == 0) return;
    ++done_count_;
    --unfinished_;
    all_done_.notify_all();
  }

  // Waits until `n` items have been finished with, or until `deadline`;
  // true in the first case.
  template <typename Clock, typename Duration>
  bool WaitDoneCount(uint64_t n, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    while (done_count_ < n) {
      if (all_done_.wait_until(lock, deadline) == std::cv_status::timeout) return done_count_ >= n;
    }
    return true;
  }

  // How many items have been finished with (Done) so far.
  uint64_t done_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_count_;
  }

  // Waits until every item put has been taken and finished with, or until
  // `deadline`; true in the first case.
  template <typename Clock, typename Duration>
  bool WaitDone(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    while (unfinished_ > 0) {
      if (all_done_.wait_until(lock, deadline) == std::cv_status::timeout) return unfinished_ == 0;
    }
    return true;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // For tests only: Puts that have been called but have not yet placed their
  // item, and Takes that have not yet got one, so that a test can see a
  // sender held up by a full queue or a receiver by an empty one.
  size_t TEST_waiting_puts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_puts_;
  }
  size_t TEST_waiting_takes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_takes_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable all_done_;
  std::deque<T> items_;       // guarded by mu_
  size_t waiting_puts_ = 0;   // guarded by mu_
  size_t waiting_takes_ = 0;  // guarded by mu_
  size_t unfinished_ = 0;     // guarded by mu_; put and not yet Done
  uint64_t put_count_ = 0;    // guarded by mu_
  uint64_t done_count_ = 0;   // guarded by mu_
};

}  // namespace tarnwick::base

#include "internal/base/bounded_queue.h"

#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace tarnwick {
namespace {

TEST(BoundedQueue, FirstInFirstOutAndPutWaitsWhileFull) {
  base::BoundedQueue<int> queue(3);
  for (int i = 0; i < 3; ++i) queue.Put(i);
  std::thread sender([&queue] { queue.Put(3); });
  while (queue.TEST_waiting_puts() == 0) std::this_thread::yield();
  EXPECT_EQ(queue.size(), 3u);  // the fourth waits for room
  EXPECT_EQ(queue.Take(), 0);
  sender.join();
  EXPECT_EQ(queue.TEST_waiting_puts(), 0u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.Take(), i);
}

TEST(BoundedQueue, TakeWaitsForAPut) {
  base::BoundedQueue<std::string> queue(1);
  std::string got;
  std::thread receiver([&] { got = queue.Take(); });
  // The put comes only once the take waits on the empty queue.
  while (queue.TEST_waiting_takes() == 0) std::this_thread::yield();
  EXPECT_EQ(got, "");
  queue.Put("late");
  receiver.join();
  EXPECT_EQ(got, "late");
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tarnwick

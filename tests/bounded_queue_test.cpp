/*
 * Checks the queue's order, its blocking at both ends and its tracking of finished items. The put
 * and take cases wait until the queue itself reports a blocked caller, so that state is certain
 * before it is tested.
 */
#include "internal/base/bounded_queue.h"

#include <chrono>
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
  // Makes the room the sender waits for, so it must come before the join.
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
  // Still empty, and not being written: the receiver assigns only after the put below.
  EXPECT_EQ(got, "");
  queue.Put("late");
  receiver.join();
  EXPECT_EQ(got, "late");
  EXPECT_EQ(queue.size(), 0u);
}
TEST(BoundedQueue, WaitDoneUntilEveryItemTakenIsDone) {
  base::BoundedQueue<int> queue(4);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_TRUE(queue.WaitDone(soon()));  // nothing put
  queue.Put(1);
  queue.Put(2);
  EXPECT_FALSE(queue.WaitDone(soon()));
  EXPECT_EQ(queue.Take(), 1);
  EXPECT_EQ(queue.Take(), 2);
  // Two items were taken and one is now done, so the next wait runs out.
  queue.Done();
  EXPECT_FALSE(queue.WaitDone(soon()));  // taken, but the second not done with
  std::thread receiver([&queue] { queue.Done(); });
  EXPECT_TRUE(queue.WaitDone(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  receiver.join();
}

}  // namespace
}  // namespace tarnwick

/*
 * Exercises the bounded queue first from one thread, then with a producer and a consumer on
 * separate threads. Most calls pass a zero timeout, so a full or empty queue answers at once and
 * the result code can be checked; waits of an hour show that something else must end them. Closing
 * or stopping the queue is what lets a waiting consumer finish, so the threaded tests do that
 * before they join.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using core::bounded_queue;
using core::queue_result;

TEST(bounded_queue, keeps_order_and_refuses_more_than_its_capacity) {
  bounded_queue<int> queue(2);
  for (int value : {1, 2}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(queue.push(value, 0ms), queue_result::ok);
  }
  int extra = 3;
  EXPECT_EQ(queue.push(extra, 0ms), queue_result::timed_out);
  int item = 0;
  ASSERT_EQ(queue.pop(item, 0ms), queue_result::ok);
  EXPECT_EQ(item, 1);
  // The freed slot takes the next item, which comes out after the older one.
  ASSERT_EQ(queue.push(extra, 0ms), queue_result::ok);
  ASSERT_EQ(queue.pop(item, 0ms), queue_result::ok);
  EXPECT_EQ(item, 2);
  ASSERT_EQ(queue.pop(item, 0ms), queue_result::ok);
  EXPECT_EQ(item, 3);
  EXPECT_EQ(queue.pop(item, 0ms), queue_result::timed_out);
}

TEST(bounded_queue, a_push_that_cannot_go_in_leaves_the_item_alone) {
  bounded_queue<std::unique_ptr<int>> queue(1);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  ASSERT_EQ(queue.push(first, 0ms), queue_result::ok);
  // A successful push moves out of the caller's variable, which is why push needs an lvalue.
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(queue.push(second, 0ms), queue_result::timed_out);
  ASSERT_NE(second, nullptr);
  queue.stop();
  // Being closed is reported even though the queue is also still without room for the item.
  EXPECT_EQ(queue.push(second, 0ms), queue_result::closed);
  EXPECT_NE(second, nullptr);
}

TEST(bounded_queue, close_drains_what_is_queued_and_stop_drops_it) {
  struct case_t {
    bool stop;
    std::vector<int> handed_out;
  };
  // Both ways refuse new items; they differ in whether 1 and 2 still come out before pop reports
  // closed.
  for (const case_t& c : {case_t{false, {1, 2}}, case_t{true, {}}}) {
    SCOPED_TRACE(c.stop ? "stop" : "close");
    bounded_queue<int> queue(4);
    for (int value : {1, 2}) ASSERT_EQ(queue.push(value, 0ms), queue_result::ok);
    c.stop ? queue.stop() : queue.close();
    int late = 3;
    EXPECT_EQ(queue.push(late, 0ms), queue_result::closed);
    std::vector<int> handed_out;
    int item = 0;
    queue_result result;
    while ((result = queue.pop(item, 0ms)) == queue_result::ok) handed_out.push_back(item);
    EXPECT_EQ(result, queue_result::closed);
    EXPECT_EQ(handed_out, c.handed_out);
  }
}

TEST(bounded_queue, stop_wakes_both_sides_waiting_for_long) {
  bounded_queue<int> full(1);
  int value = 1;
  ASSERT_EQ(full.push(value, 0ms), queue_result::ok);
  bounded_queue<int> empty(1);
  // Both results start as ok, so closed can only come from the calls in the threads.
  queue_result push_result = queue_result::ok;
  queue_result pop_result = queue_result::ok;
  std::thread producer([&] {
    int item = 2;
    push_result = full.push(item, 1h);
  });
  std::thread consumer([&] {
    int item = 0;
    pop_result = empty.pop(item, 1h);
  });
  // Either thread may not be waiting yet when this runs. The outcome is the same, because a
  // stopped queue also turns away later calls.
  full.stop();
  empty.stop();
  producer.join();
  consumer.join();
  EXPECT_EQ(push_result, queue_result::closed);
  EXPECT_EQ(pop_result, queue_result::closed);
}

TEST(bounded_queue, hands_every_item_across_threads_in_order) {
  // Few slots and many items: both sides wait on each other often, woken
  // at every item or at every batch.
  constexpr int count = 20000;
  struct case_t {
    std::size_t capacity;
    std::size_t wake_batch;
  };
  for (const case_t& c : {case_t{2, 1}, case_t{8, 2}, case_t{16, 4}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " slots, batch " << c.wake_batch);
    // Vectors show a moved-from item: it would arrive empty, and at(0) would throw.
    bounded_queue<std::vector<int>> queue(c.capacity, c.wake_batch);
    std::vector<int> received;
    std::thread consumer([&] {
      std::vector<int> item;
      while (queue.pop(item) == queue_result::ok) received.push_back(item.at(0));
    });
    for (int i = 0; i < count; ++i) {
      std::vector<int> item{i};
      if (queue.push(item, 1h) != queue_result::ok) {
        // Not a fatal assertion, which would return while the consumer is still joinable and so
        // terminate the process. Breaking out still reaches the close and the join.
        ADD_FAILURE() << "push " << i;
        break;
      }
    }
    queue.close();
    // Joined before received is read, as the consumer writes it without a lock.
    consumer.join();
    ASSERT_EQ(received.size(), std::size_t{count});
    for (int i = 0; i < count; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
  }
}

TEST(bounded_queue, a_wake_batch_never_holds_back_what_is_there) {
  bounded_queue<int> queue(8, 4);
  int item = 0;
  EXPECT_EQ(queue.pop(item, 0ms), queue_result::timed_out);
  int value = 1;
  ASSERT_EQ(queue.push(value, 0ms), queue_result::ok);
  // One item is less than a batch, but nobody waits while there is one.
  ASSERT_EQ(queue.pop(item, 0ms), queue_result::ok);
  EXPECT_EQ(item, 1);
  // A consumer waiting for a batch still gets a smaller rest once closed.
  std::vector<int> received;
  std::thread consumer([&] {
    int taken = 0;
    while (queue.pop(taken) == queue_result::ok) received.push_back(taken);
  });
  for (int v : {2, 3}) ASSERT_EQ(queue.push(v, 0ms), queue_result::ok);
  // Two items never fill the batch of 4, so without this a consumer that went to sleep early could
  // keep waiting.
  queue.close();
  consumer.join();
  EXPECT_EQ(received, (std::vector<int>{2, 3}));
}

}  // namespace

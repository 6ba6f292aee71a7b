#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/async_queue.hpp"

using namespace ivra;

TEST(AsyncQueue, ConsumersAreServedInOrderAndCancelLosesNothing) {
  auto q = AsyncQueue<int>::create();
  std::vector<std::pair<char, std::optional<int>>> got;
  auto consumer = [&](char who) { return [&got, who](std::optional<int> v) { got.emplace_back(who, v); }; };
  q->pop(consumer('a'));
  const auto b = q->pop(consumer('b'));
  q->pop(consumer('c'));
  EXPECT_TRUE(q->cancel(b));
  EXPECT_FALSE(q->cancel(b));
  q->push(1);
  q->push(2);
  q->push(3);  // nobody waits: kept
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<char, std::optional<int>>{'a', 1}));
  EXPECT_EQ(got[1], (std::pair<char, std::optional<int>>{'c', 2}));
  q->push_front(9);  // an item a cancelled consumer gave back comes first
  q->pop(consumer('d'));
  q->pop(consumer('e'));
  EXPECT_EQ(got[2].second, 9);
  EXPECT_EQ(got[3].second, 3);
}

TEST(AsyncQueue, ClosesWhenTheLastProducerIsGone) {
  auto q = AsyncQueue<int>::create();
  std::vector<std::optional<int>> got;
  {
    QueueProducer<int> producer(q);
    QueueProducer<int> copy = producer;
    producer.push(1);
    q->pop([&](std::optional<int> v) { got.push_back(v); });
    q->pop([&](std::optional<int> v) { got.push_back(v); });  // waits
    EXPECT_FALSE(q->closed());
  }
  // Waiting consumers get the end; later ones get it at once, every time.
  q->pop([&](std::optional<int> v) { got.push_back(v); });
  EXPECT_TRUE(q->closed());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 1);
  EXPECT_FALSE(got[1].has_value());
  EXPECT_FALSE(got[2].has_value());
  EXPECT_FALSE(q->push(5));
}

TEST(AsyncQueue, ConcurrentProducersAndConsumersDeliverEachItemOnce) {
  auto q = AsyncQueue<int>::create();
  constexpr int kPerProducer = 20000;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) q->push(p * kPerProducer + i);
    });
  std::thread consumer([&] {
    while (received.load() < 2 * kPerProducer) {
      const auto t = q->pop([&](std::optional<int> v) {
        if (v) {
          sum += *v;
          ++received;
        }
      });
      if (q->cancel(t)) std::this_thread::yield();  // nothing was there yet
    }
  });
  for (auto& t : threads) t.join();
  consumer.join();
  const long n = 2L * kPerProducer;
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

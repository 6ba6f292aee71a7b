/*
 * Exercises a queue whose consumer polls with take() and, once it finds nothing, calls arm() to
 * ask for a single wake-up. The first two tests run on one thread, so wake counts and the point of
 * closing are exact. The last one races two producers against the consumer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/async_queue.hpp"

using namespace ivra;
using Take = AsyncQueue<int>::Take;

TEST(AsyncQueue, ArmedQueueWakesOncePerBurst) {
  auto q = AsyncQueue<int>::create();
  int wakes = 0;
  q->set_waker([&] { ++wakes; });
  q->push(1);  // not armed: no wake
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(q->arm());  // an item is there: take it instead of waiting
  int v = 0;
  EXPECT_EQ(q->take(v), Take::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q->take(v), Take::Empty);
  EXPECT_TRUE(q->arm());
  q->push(2);
  q->push(3);
  q->push(4);
  EXPECT_EQ(wakes, 1);  // one wake-up for the burst
  for (int want : {2, 3, 4}) {
    ASSERT_EQ(q->take(v), Take::Item);
    EXPECT_EQ(v, want);
  }
  // The burst's wake used up the earlier arming, so the consumer must arm again for close() to
  // raise the count from 1 to 2.
  EXPECT_TRUE(q->arm());
  q->close();
  EXPECT_EQ(wakes, 2);  // the end wakes an armed consumer too
  EXPECT_EQ(q->take(v), Take::Closed);
  EXPECT_FALSE(q->arm());
  EXPECT_FALSE(q->push(5));
}

TEST(AsyncQueue, ClosesWhenTheLastProducerIsGoneAfterQueuedItems) {
  auto q = AsyncQueue<int>::create();
  {
    QueueProducer<int> producer(q);
    QueueProducer<int> copy = producer;
    producer.push(1);
    EXPECT_FALSE(q->closed());
  }
  EXPECT_TRUE(q->closed());
  int v = 0;
  EXPECT_EQ(q->take(v), Take::Item);  // what was queued before the close is still there
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q->take(v), Take::Closed);
  EXPECT_EQ(q->take(v), Take::Closed);
}

TEST(AsyncQueue, ConcurrentProducersDeliverEachItemOnceInProducerOrder) {
  auto q = AsyncQueue<int>::create();
  constexpr int kPerProducer = 20000;
  std::atomic<int> wakes{0};
  q->set_waker([&] { ++wakes; });
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&, p] {
      // Producer 0 pushes 1 to 20000 and producer 1 pushes 20001 to 40000, so a value alone tells
      // its producer.
      for (int i = 1; i <= kPerProducer; ++i) q->push(p * kPerProducer + i);
    });
  long sum = 0;
  int received = 0;
  int last[2] = {0, 0};
  bool ordered = true;
  while (received < 2 * kPerProducer) {
    int v = 0;
    if (q->take(v) == Take::Item) {
      sum += v;
      ++received;
      const int p = v > kPerProducer ? 1 : 0;
      ordered = ordered && v > last[p];
      last[p] = v;
    } else if (q->arm()) {
      // A false arm() retries take() at once; a true one only yields, because the waker here just
      // counts.
      std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  const long n = 2L * kPerProducer;
  EXPECT_EQ(sum, n * (n + 1) / 2);
  EXPECT_TRUE(ordered);
  EXPECT_LE(wakes.load(), received);
}

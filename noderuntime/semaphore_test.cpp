// The re-entrant mutex and the manual-reset event, across real threads.
#include "noderuntime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// One thread holds the mutex twice, so it must release twice before a second thread, blocked in
// Wait, can take it.
TEST(MutexSemaphore, OwnerWaitsAgainAndOtherThreadBlocksUntilBothReleases) {
  MutexSemaphore mutex;
  ASSERT_TRUE(mutex.IsValid());
  ASSERT_TRUE(mutex.Wait());
  ASSERT_TRUE(mutex.Wait(0));  // re-entrant: succeeds at once

  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_FALSE(mutex.Wait(0));  // held by the main thread
    ASSERT_TRUE(mutex.Wait());
    acquired = true;
    mutex.Release();
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(mutex.Release());
  std::this_thread::sleep_for(50ms);
  // After one release the main thread still holds one count, so the other thread must still be
  // blocked.
  EXPECT_FALSE(acquired) << "one release of two must not free the mutex";
  ASSERT_TRUE(mutex.Release());
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(MutexSemaphore, ReleaseByNonOwnerFailsAndChangesNothing) {
  MutexSemaphore mutex(1);  // owned by this thread from the start
  std::thread other([&] {
    EXPECT_FALSE(mutex.Release());
    // A timed wait by the non-owner also fails, because the main thread still holds the mutex.
    EXPECT_FALSE(mutex.Wait(20));
  });
  other.join();
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release()) << "no more holds to release";
}

TEST(MutexSemaphore, TimedWaitExpires) {
  MutexSemaphore mutex;
  ASSERT_TRUE(mutex.Wait());
  std::thread other([&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mutex.Wait(100));
    // Allows 10 ms of slack under the 100 ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  });
  other.join();
  mutex.Release();
}

TEST(MutexSemaphore, AbandonedMutexReportsFalseButNoLongerBlocks) {
  MutexSemaphore mutex;
  std::thread owner([&] { ASSERT_TRUE(mutex.Wait()); });  // ends without releasing
  owner.join();
  EXPECT_FALSE(mutex.Wait(2000)) << "an abandoned wait is not the ordinary signalled result";
  // The waiter took it over as the platform does; it is usable again afterwards.
  EXPECT_TRUE(mutex.Release());
  // A zero wait succeeds, so the mutex is free once the taken-over hold has been released.
  EXPECT_TRUE(mutex.Wait(0));
  EXPECT_TRUE(mutex.Release());
}

TEST(EventSemaphore, SetReleasesEveryWaiterUntilReset) {
  EventSemaphore event;
  ASSERT_TRUE(event.IsValid());
  EXPECT_FALSE(event.Wait(0));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait()) ++released;
    });
  }
  // Before Set, none of the four waiters may pass; the sleep gives them time to reach Wait.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(released, 0);
  ASSERT_TRUE(event.Set());
  // Each join returns only after its waiter has passed its untimed Wait, so one Set released all
  // four.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 4);
  EXPECT_TRUE(event.Wait(0)) << "manual-reset: stays set";
  ASSERT_TRUE(event.Reset());
  EXPECT_FALSE(event.Wait(10));
}

TEST(EventSemaphore, InitiallySet) {
  EventSemaphore event(1);
  // A second zero wait also succeeds, so waiting does not use up the manual-reset state.
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
}

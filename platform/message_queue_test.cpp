// Thread queues in one process: posts between threads, the quit, peeking, waiting, timers.
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/process_info.h"
#include "platform/sync.h"

namespace {

using plat::Message;

// Narrows plat::CurrentThreadId to the 32-bit ThreadId that PostThreadMessage takes.
plat::ThreadId Self() {
  return static_cast<plat::ThreadId>(plat::CurrentThreadId());
}

TEST(MessageQueue, PostsFromAnotherThreadArriveInOrderThenTheQuit) {
  const plat::ThreadId main = Self();
  Message msg;
  ASSERT_FALSE(plat::PeekMessage(&msg, true));  // makes the queue, finds nothing
  std::thread poster([main] {
    for (uintptr_t i = 1; i <= 100; ++i) {
      ASSERT_TRUE(plat::PostThreadMessage(main, plat::kMsgUser, i, -static_cast<intptr_t>(i)));
    }
    // The quit is posted like any other message, between the hundred and 999, so it comes out in
    // posting order: after the hundred, before 999.
    ASSERT_TRUE(plat::PostThreadMessage(main, plat::kMsgQuit, 3, 0));
    ASSERT_TRUE(plat::PostThreadMessage(main, plat::kMsgUser, 999, 0));
  });
  for (uintptr_t i = 1; i <= 100; ++i) {
    ASSERT_EQ(plat::GetMessage(&msg), 1);
    EXPECT_EQ(msg.message, plat::kMsgUser);
    EXPECT_EQ(msg.window, 0u);
    EXPECT_EQ(msg.wParam, i);
    EXPECT_EQ(msg.lParam, -static_cast<intptr_t>(i));
  }
  // A fetched quit makes GetMessage return 0 and hands back its wParam, here 3, as the exit code.
  EXPECT_EQ(plat::GetMessage(&msg), 0);
  EXPECT_EQ(msg.wParam, 3u);
  // Fetching a quit does not close the queue: what was posted after it still comes out.
  EXPECT_EQ(plat::GetMessage(&msg), 1);
  EXPECT_EQ(msg.wParam, 999u);
  poster.join();
}

TEST(MessageQueue, PostQuitComesAfterWhatIsAlreadyPostedAndPeekCanLeaveIt) {
  ASSERT_TRUE(plat::PostThreadMessage(Self(), plat::kMsgApp, 1, 0));
  plat::PostQuitMessage(42);
  Message msg;
  // Peeking without remove leaves kMsgApp in place, so the next peek with remove takes the same
  // message.
  ASSERT_TRUE(plat::PeekMessage(&msg, false));
  EXPECT_EQ(msg.message, plat::kMsgApp);
  ASSERT_TRUE(plat::PeekMessage(&msg, true));
  EXPECT_EQ(msg.message, plat::kMsgApp);
  // The pending quit comes after the posted message and, peeked without remove, stays pending for
  // the GetMessage below.
  ASSERT_TRUE(plat::PeekMessage(&msg, false));
  EXPECT_EQ(msg.message, plat::kMsgQuit);
  EXPECT_EQ(plat::GetMessage(&msg), 0);
  EXPECT_EQ(msg.wParam, 42u);
  EXPECT_FALSE(plat::PeekMessage(&msg, true));
}

TEST(MessageQueue, AThreadPostedToBeforeItsFirstGetKeepsTheMessage) {
  plat::Event posted(true, false);
  std::atomic<plat::ThreadId> tid{0};
  plat::Event started(true, false);
  Message received;
  int rc = -1;
  std::thread worker([&] {
    tid = Self();
    // started keeps main from reading tid before it is set; posted holds the worker's first get
    // back until main has posted, so the message must wait in a queue made by the post.
    started.Set();
    posted.Wait();
    rc = plat::GetMessage(&received);
  });
  started.Wait();
  ASSERT_TRUE(plat::PostThreadMessage(tid, plat::kMsgUser + 7, 5, 6));
  posted.Set();
  worker.join();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(received.message, plat::kMsgUser + 7);
  EXPECT_EQ(received.wParam, 5u);
  EXPECT_EQ(received.lParam, 6);
}

TEST(MessageQueue, PostToAThreadThatDoesNotExistFails) {
  std::atomic<plat::ThreadId> tid{0};
  std::thread ended([&] { tid = Self(); });
  ended.join();
  // The joined thread's id names no live thread, so the post is refused.
  EXPECT_FALSE(plat::PostThreadMessage(tid, plat::kMsgUser, 0, 0));
  EXPECT_FALSE(plat::PostThreadMessage(0, plat::kMsgUser, 0, 0));
  // With no queue for this id, ProcessOfThread reads no Tgid for it and returns 0, so the post
  // fails.
  EXPECT_FALSE(plat::PostThreadMessage(0x7ffffff0, plat::kMsgUser, 0, 0));
}

TEST(MessageQueue, WaitMessageTimesOutOrWakesForAPost) {
  EXPECT_FALSE(plat::WaitMessage(20));
  const plat::ThreadId main = Self();
  std::thread poster([main] { plat::PostThreadMessage(main, plat::kMsgUser, 1, 0); });
  EXPECT_TRUE(plat::WaitMessage(plat::kInfinite));
  poster.join();
  Message msg;
  // WaitMessage leaves the message in place, so this peek still finds it.
  EXPECT_TRUE(plat::PeekMessage(&msg, true));
  EXPECT_EQ(plat::GetMessage(nullptr), -1);
}

// Timer procedures get no context pointer, so their counts live in globals.
std::atomic<int> g_timerCalls{0};
std::atomic<uintptr_t> g_timerId{0};
void CountingTimer(plat::WindowHandle, uint32_t msg, uintptr_t id, uint32_t) {
  if (msg == plat::kMsgTimer) ++g_timerCalls;
  g_timerId = id;
}
void OtherTimer(plat::WindowHandle, uint32_t, uintptr_t, uint32_t) {
  g_timerCalls += 1000;
}

TEST(Timers, ATimerComesOutOfABlockingGetPeriodicallyUntilKilled) {
  g_timerCalls = 0;
  // Window 0 and id 0 ask this thread's queue for a new timer firing every 10 ms.
  uintptr_t id = plat::SetTimer(0, 0, 10, CountingTimer);
  ASSERT_NE(id, 0u);
  const uint32_t start = plat::TickCount();
  for (int i = 0; i < 3; ++i) {
    Message msg;
    ASSERT_EQ(plat::GetMessage(&msg), 1);
    ASSERT_EQ(msg.message, plat::kMsgTimer);
    EXPECT_EQ(msg.wParam, id);
    // The timer message carries CountingTimer in lParam, matching the registered procedure, so
    // dispatch calls it.
    plat::DispatchMessage(msg);
  }
  EXPECT_GE(plat::TickCount() - start, 25u) << "three periods of 10 ms";
  EXPECT_EQ(g_timerCalls, 3);
  EXPECT_EQ(g_timerId, id);

  ASSERT_TRUE(plat::KillTimer(0, id));
  EXPECT_FALSE(plat::KillTimer(0, id));
  // A live 10 ms timer would make WaitMessage return true within 60 ms.
  EXPECT_FALSE(plat::WaitMessage(60)) << "a killed timer fires no more";
}

TEST(Timers, ResettingAnIdChangesTheTimerAndTwoTimersStayApart) {
  // Both periods are a minute, so neither fires on its own during the test.
  uintptr_t slow = plat::SetTimer(0, 0, 60000, CountingTimer);
  uintptr_t fast = plat::SetTimer(0, 0, 60000, CountingTimer);
  ASSERT_NE(slow, fast);
  // With window 0, an existing id is changed in place: the same id comes back, now with a 5 ms
  // period.
  EXPECT_EQ(plat::SetTimer(0, fast, 5, CountingTimer), fast);
  Message msg;
  ASSERT_EQ(plat::GetMessage(&msg), 1);
  EXPECT_EQ(msg.message, plat::kMsgTimer);
  EXPECT_EQ(msg.wParam, fast);
  EXPECT_TRUE(plat::KillTimer(0, slow));
  EXPECT_TRUE(plat::KillTimer(0, fast));
}

TEST(Timers, DispatchCallsOnlyTheProcedureRegisteredForTheTimer) {
  g_timerCalls = 0;
  uintptr_t id = plat::SetTimer(0, 0, 60000, CountingTimer);
  // lParam names a procedure not registered for id, so DispatchMessage finds no match and, with
  // window 0, returns 0 without calling anything.
  Message forged{0, plat::kMsgTimer, id, reinterpret_cast<intptr_t>(&OtherTimer), 0};
  plat::DispatchMessage(forged);
  EXPECT_EQ(g_timerCalls, 0) << "a posted timer message chose the code to run";
  Message genuine{0, plat::kMsgTimer, id, reinterpret_cast<intptr_t>(&CountingTimer), 0};
  plat::DispatchMessage(genuine);
  EXPECT_EQ(g_timerCalls, 1);
  plat::KillTimer(0, id);
  // After the kill TimerProcedure has nothing for id, so even the matching lParam calls nothing.
  plat::DispatchMessage(genuine);
  EXPECT_EQ(g_timerCalls, 1) << "a killed timer's queued message does nothing";
}

TEST(MessageQueue, CrossThreadPingPongWakesEachSide) {
  // Many round trips: a lost wake-up would hang here.
  const plat::ThreadId main = Self();
  Message msg;
  plat::PeekMessage(&msg, true);
  std::atomic<plat::ThreadId> peer{0};
  plat::Event ready(true, false);
  std::thread echo([&] {
    Message m;
    plat::PeekMessage(&m, true);
    peer = Self();
    ready.Set();
    while (plat::GetMessage(&m) > 0) plat::PostThreadMessage(main, m.message, m.wParam + 1, 0);
  });
  ready.Wait();
  // Main posts even numbers and echo returns each plus one: 10000 round trips, each needing a
  // wake-up on both sides.
  for (uintptr_t i = 0; i < 20000; i += 2) {
    ASSERT_TRUE(plat::PostThreadMessage(peer, plat::kMsgUser, i, 0));
    ASSERT_EQ(plat::GetMessage(&msg), 1);
    ASSERT_EQ(msg.wParam, i + 1);
  }
  // The quit makes echo's GetMessage return 0, ending its loop so the join returns.
  plat::PostThreadMessage(peer, plat::kMsgQuit, 0, 0);
  echo.join();
}

}  // namespace

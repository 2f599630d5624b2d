// Windows in one process: posts and dispatch, sends served inside the owner's get, sends
// that must not hang, and finding published windows.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/runtime.h"
#include "platform/sync.h"

namespace {

using plat::Message;
using plat::WindowHandle;

plat::ThreadId Self() {
  return static_cast<plat::ThreadId>(plat::CurrentThreadId());
}

// The procedure records where and with what it ran and answers with w + l.
struct Seen {
  // Atomics because the procedure may run on the owner thread while the test thread reads these
  // fields.
  std::atomic<plat::ThreadId> thread{0};
  std::atomic<uint32_t> message{0};
  std::atomic<int> calls{0};
};

// The Seen comes back through the window's user data; with none it only answers, so a send with w
// 40 and l 7 returns 47 either way.
intptr_t RecordingProc(WindowHandle window, uint32_t msg, uintptr_t w, intptr_t l) {
  auto* seen = static_cast<Seen*>(plat::WindowUserData(window));
  if (seen) {
    seen->thread = Self();
    seen->message = msg;
    ++seen->calls;
  }
  return static_cast<intptr_t>(w) + l;
}

// Runs a message loop on its own thread, with one window, until quit.
class OwnerThread {
 public:
  // Waiting on ready_ makes window_ and tid_ set before the constructor returns, so the tests
  // never see a zero handle or thread.
  explicit OwnerThread(Seen* seen) {
    thread_ = std::thread([this, seen] {
      window_ = plat::CreateWindow(nullptr, nullptr, RecordingProc, seen);
      tid_ = Self();
      ready_.Set();
      Message msg;
      while (plat::GetMessage(&msg) > 0) plat::DispatchMessage(msg);
    });
    ready_.Wait();
  }
  // The loop runs while GetMessage returns more than 0; the quit posted to the owner's queue ends
  // it, and only then can join return.
  ~OwnerThread() {
    plat::PostThreadMessage(tid_, plat::kMsgQuit, 0, 0);
    thread_.join();
  }
  WindowHandle window() const { return window_; }
  plat::ThreadId tid() const { return tid_; }

 private:
  plat::Event ready_{true, false};
  WindowHandle window_ = 0;
  plat::ThreadId tid_ = 0;
  std::thread thread_;
};

// Each send is queued on the owner's queue and runs inside its GetMessage, so every one of the 200
// calls lands on the owner thread and returns 40 + i.
TEST(Window, SendFromAnotherThreadRunsOnTheOwnerInsideItsGet) {
  Seen seen;
  OwnerThread owner(&seen);
  ASSERT_NE(owner.window(), 0u);
  EXPECT_EQ(plat::WindowThread(owner.window()), owner.tid());
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(plat::SendMessage(owner.window(), plat::kMsgUser, 40, i), 40 + i);
  }
  EXPECT_EQ(seen.thread, owner.tid());
  EXPECT_EQ(seen.calls, 200);
}

// Both queues are the calling thread's own, so SendMessage calls the procedure at once without
// queueing: 1 + 2 gives 3.
TEST(Window, SendToOwnThreadIsADirectCall) {
  Seen seen;
  WindowHandle window = plat::CreateWindow(nullptr, nullptr, RecordingProc, &seen);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(plat::SendMessage(window, plat::kMsgApp, 1, 2), 3);
  EXPECT_EQ(seen.thread, Self());
  EXPECT_TRUE(plat::DestroyWindow(window));
}

// Two threads whose procedures send to each other's window: each must serve the other's send
// while waiting for its own.
WindowHandle g_partner = 0;
// For kMsgUser the procedure sends kMsgApp on to g_partner and multiplies the answer by 10; for
// anything else it returns w + l.
intptr_t ForwardingProc(WindowHandle window, uint32_t msg, uintptr_t w, intptr_t l) {
  if (msg == plat::kMsgUser) return plat::SendMessage(g_partner, plat::kMsgApp, w, l) * 10;
  return static_cast<intptr_t>(w) + l;
}

TEST(Window, SendsInBothDirectionsDoNotDeadlock) {
  g_partner = plat::CreateWindow(nullptr, nullptr, ForwardingProc, nullptr);
  // The relay's procedure sends back to this thread while this thread waits in its send.
  plat::Event done(true, false);
  std::atomic<WindowHandle> relay{0};
  std::thread relayOwner([&] {
    relay = plat::CreateWindow(nullptr, nullptr, ForwardingProc, nullptr);
    done.Set();
    Message msg;
    while (plat::GetMessage(&msg) > 0) plat::DispatchMessage(msg);
  });
  done.Wait();
  // Trace: relay gets kMsgUser(2, 3) and sends kMsgApp(2, 3) to g_partner; this thread, still
  // waiting in its own send, serves it and answers 5; relay returns 5 * 10 = 50.
  EXPECT_EQ(plat::SendMessage(relay, plat::kMsgUser, 2, 3), 50);
  plat::PostThreadMessage(plat::WindowThread(relay), plat::kMsgQuit, 0, 0);
  relayOwner.join();
  plat::DestroyWindow(g_partner);
}

TEST(Window, SendToAWindowWhoseOwnerEndsReturnsZero) {
  plat::Event created(true, false), release(true, false);
  std::atomic<WindowHandle> window{0};
  // The owner never calls GetMessage, so the send can finish only through the thread ending, when
  // its queue is closed and waiting senders get 0.
  std::thread owner([&] {
    window = plat::CreateWindow(nullptr, nullptr, RecordingProc, nullptr);
    created.Set();
    release.Wait();  // never fetches: the send waits until the thread ends
  });
  created.Wait();
  std::thread ender([&] {
    // Let the send be queued first; the result is the same either way.
    plat::Event never(true, false);
    // An event nobody sets, used only for its timeout as a pause before the owner is released.
    never.Wait(30);
    release.Set();
  });
  EXPECT_EQ(plat::SendMessage(window, plat::kMsgUser, 1, 1), 0);
  ender.join();
  owner.join();
  // The ending thread's windows were forgotten with its queue, so the lookup fails: send 0, post
  // false, no owner.
  EXPECT_EQ(plat::SendMessage(window, plat::kMsgUser, 1, 1), 0);
  EXPECT_FALSE(plat::PostMessage(window, plat::kMsgUser, 1, 1));
  EXPECT_EQ(plat::WindowThread(window), 0u);
}

TEST(Window, PostedMessagesReachTheProcedureThroughDispatchUntilDestroyed) {
  Seen seen;
  WindowHandle window = plat::CreateWindow(nullptr, nullptr, RecordingProc, &seen);
  // A message for the window and one for the thread alone (window 0) come back in the order they
  // were posted; dispatch answers 5 + 6 = 11.
  ASSERT_TRUE(plat::PostMessage(window, plat::kMsgUser + 1, 5, 6));
  ASSERT_TRUE(plat::PostMessage(0, plat::kMsgUser + 2, 0, 0));
  Message msg;
  ASSERT_EQ(plat::GetMessage(&msg), 1);
  EXPECT_EQ(msg.window, window);
  EXPECT_EQ(plat::DispatchMessage(msg), 11);
  EXPECT_EQ(seen.message, plat::kMsgUser + 1);
  ASSERT_EQ(plat::GetMessage(&msg), 1);
  EXPECT_EQ(msg.window, 0u);
  EXPECT_EQ(msg.message, plat::kMsgUser + 2);

  ASSERT_TRUE(plat::PostMessage(window, plat::kMsgUser + 3, 0, 0));
  // Destroying drops the record but leaves the already queued message in the thread's queue, so it
  // is still fetched below, while calls stays at 1.
  ASSERT_TRUE(plat::DestroyWindow(window));
  EXPECT_FALSE(plat::DestroyWindow(window));
  ASSERT_EQ(plat::GetMessage(&msg), 1);
  EXPECT_EQ(plat::DispatchMessage(msg), 0) << "a queued message for a destroyed window";
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(plat::PostMessage(window, plat::kMsgUser, 0, 0));
  EXPECT_EQ(plat::WindowUserData(window), nullptr);
}

int g_windowTimerCalls = 0;
void WindowTimer(WindowHandle, uint32_t, uintptr_t, uint32_t) {
  ++g_windowTimerCalls;
}

TEST(Window, WindowTimersGoWithTheWindow) {
  WindowHandle window = plat::CreateWindow(nullptr, nullptr, RecordingProc, nullptr);
  EXPECT_EQ(plat::SetTimer(window, 0, 5, WindowTimer), 0u);
  ASSERT_EQ(plat::SetTimer(window, 77, 5, WindowTimer), 77u);
  Message msg;
  // GetMessage sleeps until the 5-unit timer 77 is due and hands it back as a kMsgTimer with the
  // id in wParam.
  ASSERT_EQ(plat::GetMessage(&msg), 1);
  EXPECT_EQ(msg.window, window);
  EXPECT_EQ(msg.message, plat::kMsgTimer);
  EXPECT_EQ(msg.wParam, 77u);
  plat::DispatchMessage(msg);
  EXPECT_EQ(g_windowTimerCalls, 1);
  plat::DestroyWindow(window);
  // Destroying the window killed its timers, so nothing arrives within the wait and KillTimer
  // finds no timer 77.
  EXPECT_FALSE(plat::WaitMessage(40));
  EXPECT_FALSE(plat::KillTimer(window, 77));
  EXPECT_EQ(plat::SetTimer(window, 78, 5, WindowTimer), 0u);
}

TEST(Window, FindWindowFindsPublishedWindowsOnly) {
  WindowHandle hidden = plat::CreateWindow(nullptr, nullptr, RecordingProc, nullptr);
  WindowHandle shown = plat::CreateWindow("Net/Class", "Title one", RecordingProc, nullptr);
  ASSERT_NE(shown, 0u);
  // These are found in this process's own table; a class with no window here falls through to the
  // publication directory, and a null class is refused at once.
  EXPECT_EQ(plat::FindWindow("Net/Class", "Title one"), shown);
  EXPECT_EQ(plat::FindWindow("Net/Class", nullptr), shown);
  EXPECT_EQ(plat::FindWindow("Net/Class", "Title two"), 0u);
  EXPECT_EQ(plat::FindWindow("Other", nullptr), 0u);
  EXPECT_EQ(plat::FindWindow(nullptr, nullptr), 0u);
  plat::DestroyWindow(shown);
  // Destroying removed the publication file too, so the directory lookup finds nothing.
  EXPECT_EQ(plat::FindWindow("Net/Class", "Title one"), 0u);
  plat::DestroyWindow(hidden);
}

TEST(Window, DamagedOrStalePublicationsAreNotFound) {
  const std::string dir = plat::RuntimeSubdir("windows");
  ASSERT_FALSE(dir.empty());
  const std::string self = std::to_string(getpid());
  for (const std::string& text :
       {std::string(), std::string("garbage"), std::string("0 1 1"), std::string("1 0 1"),
        std::string("1 1 0"), std::string("4194305 1 0"), std::string("-1 -1 -1"),
        std::string("99999999999 1 1"), self + " 1 1", std::string(5000, '7')}) {
    // Each text is written where FindWindow looks for class Junk and title t; empty, unparsable,
    // zero or overlong fields, or a start time that does not match the named process, all read as
    // no window.
    std::ofstream(dir + "/Junk.t") << text;
    EXPECT_EQ(plat::FindWindow("Junk", "t"), 0u) << text;
    EXPECT_EQ(plat::FindWindow("Junk", nullptr), 0u) << text;
  }
}

TEST(Window, CreateNeedsAProcedure) {
  EXPECT_EQ(plat::CreateWindow(nullptr, nullptr, nullptr, nullptr), 0u);
}

}  // namespace

// Descriptors watched by a thread's wait for messages: who runs the ready call, when, and
// what is refused.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/message_queue.h"
#include "platform/process_info.h"
#include "platform/sync.h"

namespace {

// Converts the calling thread's id to the ThreadId type that the message and watch calls take.
plat::ThreadId Self() {
  return static_cast<plat::ThreadId>(plat::CurrentThreadId());
}

// A pipe whose read end is watched; ready drains it and posts what it read to the thread it
// runs on, noting that thread.
struct WatchedPipe {
  // O_NONBLOCK lets Ready's read loop end with a failed read once the pipe is empty, instead of
  // blocking the thread. ok stays false when pipe2 fails, and the destructor then closes nothing.
  WatchedPipe() { ok = pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }
  ~WatchedPipe() {
    if (!ok) return;
    close(fds[0]);
    close(fds[1]);
  }
  // Called with the pipe as context. It drains every waiting byte, so one call can post several
  // messages, all to the thread it runs on.
  static void Ready(void* context) {
    auto* self = static_cast<WatchedPipe*>(context);
    self->calls++;
    self->thread = Self();
    unsigned char byte;
    while (read(self->fds[0], &byte, 1) == 1) {
      plat::PostThreadMessage(Self(), plat::kMsgUser, byte, 0);
    }
  }
  void Write(unsigned char byte) const { ASSERT_EQ(write(fds[1], &byte, 1), 1); }

  int fds[2] = {-1, -1};
  bool ok = false;
  // Atomic because Ready may run on a worker thread while the test thread reads these.
  std::atomic<int> calls{0};
  std::atomic<plat::ThreadId> thread{0};
};

TEST(DescriptorWatch, ReadyRunsOnTheSleepingThreadAndWhatItPostsComesOutOfThatGet) {
  WatchedPipe pipe;
  ASSERT_TRUE(pipe.ok);
  plat::Event watching(true, false);
  std::atomic<plat::ThreadId> worker{0};
  plat::Message got;
  int result = -1;
  std::thread thread([&] {
    worker = Self();
    plat::Message none;
    plat::PeekMessage(&none, false);  // makes the queue
    // watching is set only after a successful watch, so the main thread never writes into a pipe
    // that nobody watches yet.
    if (plat::WatchDescriptor(Self(), pipe.fds[0], WatchedPipe::Ready, &pipe)) watching.Set();
    result = plat::GetMessage(&got);
    plat::UnwatchDescriptor(Self(), pipe.fds[0]);
  });
  ASSERT_EQ(watching.Wait(20000), plat::WaitResult::kSignalled);
  pipe.Write(42);
  // Joining before the checks makes result and got, which the worker wrote, visible here without
  // atomics.
  thread.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got.message, plat::kMsgUser);
  EXPECT_EQ(got.wParam, 42u);
  EXPECT_EQ(pipe.thread.load(), worker.load());
}

TEST(DescriptorWatch, OnlyAWaitRunsReadyAndAnUnwatchedDescriptorWakesNothing) {
  WatchedPipe pipe;
  ASSERT_TRUE(pipe.ok);
  ASSERT_TRUE(plat::WatchDescriptor(Self(), pipe.fds[0], WatchedPipe::Ready, &pipe));
  pipe.Write(7);
  plat::Message msg;
  // A peek does not sleep, so it leaves the descriptor to whoever else reads it.
  EXPECT_FALSE(plat::PeekMessage(&msg, true));
  EXPECT_EQ(pipe.calls.load(), 0);
  // WaitMessage sleeps, so it runs Ready, which posts 7 to this thread; the message then waits for
  // the peek below.
  ASSERT_TRUE(plat::WaitMessage(20000));
  EXPECT_EQ(pipe.calls.load(), 1);
  ASSERT_TRUE(plat::PeekMessage(&msg, true));
  EXPECT_EQ(msg.wParam, 7u);

  ASSERT_TRUE(plat::UnwatchDescriptor(Self(), pipe.fds[0]));
  EXPECT_FALSE(plat::UnwatchDescriptor(Self(), pipe.fds[0]));
  pipe.Write(8);
  // The byte 8 stays in the pipe, yet the wait only times out and Ready is not called again.
  EXPECT_FALSE(plat::WaitMessage(30));
  EXPECT_EQ(pipe.calls.load(), 1);
}

TEST(DescriptorWatch, WhatCannotBeWatchedIsRefused) {
  WatchedPipe pipe;
  ASSERT_TRUE(pipe.ok);
  plat::ThreadId ended = 0;
  // This thread makes its queue and ends, leaving an id that once had a queue but no longer has a
  // thread.
  std::thread([&] {
    ended = Self();
    plat::Message none;
    plat::PeekMessage(&none, false);
  }).join();
  int notADescriptor = -1;
  {
    // A descriptor number that is surely closed.
    const int fd = dup(pipe.fds[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    notADescriptor = fd;
  }
  struct Case {
    const char* what;
    plat::ThreadId thread;
    int fd;
    plat::DescriptorReady ready;
  };
  const Case cases[] = {
      {"negative descriptor", Self(), -1, WatchedPipe::Ready},
      {"closed descriptor", Self(), notADescriptor, WatchedPipe::Ready},
      {"no ready call", Self(), pipe.fds[0], nullptr},
      {"thread that ended", ended, pipe.fds[0], WatchedPipe::Ready},
      {"no thread", 0, pipe.fds[0], WatchedPipe::Ready},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(plat::WatchDescriptor(c.thread, c.fd, c.ready, &pipe)) << c.what;
  }
  // The pipe, this thread and Ready together are accepted, so each refusal above came from its one
  // bad field; the watch is removed before pipe is destroyed.
  ASSERT_TRUE(plat::WatchDescriptor(Self(), pipe.fds[0], WatchedPipe::Ready, &pipe));
  EXPECT_FALSE(plat::WatchDescriptor(Self(), pipe.fds[0], WatchedPipe::Ready, &pipe))
      << "watched twice";
  EXPECT_TRUE(plat::UnwatchDescriptor(Self(), pipe.fds[0]));
}

}  // namespace

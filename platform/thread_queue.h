// Inside the platform layer: one queue per thread (posted messages, messages sent from other
// threads, the quit flag, timers) and the per-process table that finds a thread's queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/message_queue.h"

namespace plat::detail {

using Clock = std::chrono::steady_clock;

class ThreadQueue;

// A message sent to a window of another thread; lives on the sender's stack until done.
struct SentMessage {
  Message message;
  std::shared_ptr<ThreadQueue> sender;  // its lock guards result and done
  intptr_t result = 0;
  bool done = false;
};

class ThreadQueue {
 public:
  explicit ThreadQueue(ThreadId owner);
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  ThreadId owner() const { return owner_; }

  // Any thread. False once the owner thread has ended.
  bool Post(const Message& message);
  void PostQuit(int exitCode);

  // Any thread but the owner: queues the message for the owner's get, then waits on the
  // caller's own queue (serving what is sent to it) for the result. 0 when the owner ends.
  intptr_t Send(const std::shared_ptr<ThreadQueue>& caller, const Message& message);

  enum class Fetched { kMessage, kQuit, kNothing };
  // Owner thread only. Serves sent messages, then looks for a posted message, the quit, a due
  // timer. With wait it sleeps until one is there or until deadline.
  Fetched Next(Message* out, bool remove, bool wait, Clock::time_point deadline);

  // Timers of this queue; see SetTimer in message_queue.h.
  uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t ms, TimerProc proc);
  bool KillTimer(WindowHandle window, uintptr_t id);
  void KillWindowTimers(WindowHandle window);
  // The procedure registered for this timer; null if none.
  TimerProc TimerProcedure(WindowHandle window, uintptr_t id);

  // Descriptors whose readability wakes the owner's sleep; see WatchDescriptor in
  // message_queue.h. Any thread.
  bool Watch(int fd, DescriptorReady ready, void* context);
  bool Unwatch(int fd);

  // The owner thread has ended: waiting senders get 0, later posts are refused.
  void Close();

  ~ThreadQueue();

 private:
  struct Timer {
    WindowHandle window;
    uintptr_t id;
    Clock::duration period;
    TimerProc proc;
    Clock::time_point due;
  };

  struct Watched {
    uint64_t key;  // the epoll key: never reused, unlike the descriptor number
    int fd;
    DescriptorReady ready;
    void* context;
  };

  Timer* FindTimer(WindowHandle window, uintptr_t id);
  static void Complete(SentMessage* sent, intptr_t result);
  static void Serve(SentMessage* sent);
  // Owner thread, lock held on entry and on return (released meanwhile): sleeps until woken,
  // a watched descriptor is readable or deadline, and runs the ready descriptors' callbacks.
  void Sleep(std::unique_lock<std::mutex>& guard, Clock::time_point deadline);
  // Lock held: whether the owner must be woken by a write to wakeWrite_ after the unlock
  // (WakeWrite). A running owner looks at its queue anyway and costs no system call.
  bool NeedsWake();
  void WakeWrite();

  const ThreadId owner_;
  std::mutex lock_;
  // The owner sleeps in epoll_wait on its wake pipe and its watched descriptors. A pipe,
  // not an eventfd: a pipe write is a synchronous wake-up, so the woken owner tends to run
  // on the waker's CPU instead of waking another one. The condition variable is for a
  // queue whose descriptors could not be made (descriptor limit): it then works as before,
  // without watched descriptors.
  int epoll_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  bool sleeping_ = false;   // the owner is in (or about to enter) its epoll_wait
  bool signalled_ = false;  // a byte is in the pipe or on its way
  std::condition_variable wake_;
  std::vector<Watched> watched_;
  uint64_t nextWatchKey_ = 1;
  std::deque<Message> posted_;
  std::deque<SentMessage*> sent_;
  std::vector<Timer> timers_;
  bool quitPending_ = false;
  int quitCode_ = 0;
  bool closed_ = false;
};

// The calling thread's queue, made on first use (then the process endpoint is made too);
// removed and closed when the thread ends, except the main thread's, which lasts until the
// process ends. Never null.
const std::shared_ptr<ThreadQueue>& CurrentQueue();

// The queue of a thread of this process. With create, a live thread without one gets one
// that keeps its messages for its first get. Null for no such thread.
std::shared_ptr<ThreadQueue> QueueOfThread(ThreadId thread, bool create);

// Runs the window's procedure on the calling thread; 0 when the window is gone. In window.cpp.
intptr_t CallWindowProcedure(const Message& message);

// Forgets the windows of a thread that has ended. In window.cpp.
void DestroyThreadWindows(ThreadId thread);

}  // namespace plat::detail

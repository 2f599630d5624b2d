// The per-thread queue. One mutex and one condition variable per queue: a post from another
// thread costs a lock and a wake-up, and a waiting get sleeps until a post, a send, a quit or
// its next timer, never polling.
#include "platform/thread_queue.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "platform/process_endpoint.h"
#include "platform/process_info.h"
#include "platform/sync.h"

namespace plat::detail {
namespace {

// Ids of timers without a window are unique in the process, so that a timer of one thread
// is never confused with another's.
std::atomic<uintptr_t> g_nextTimerId{1};

struct QueueTable {
  std::mutex lock;
  std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
};

// Never destroyed: threads that end during exit still find it.
QueueTable& Table() {
  static QueueTable* table = new QueueTable;
  return *table;
}

bool IsThreadOfThisProcess(ThreadId thread) {
  return thread != 0 && syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), 0) == 0;
}

// The calling thread's queue. A plain pointer, so that it outlives the thread's other
// thread-local objects: the main thread's go at exit before the exit handlers run, and those
// still post, send and fetch while they stop what the process started.
thread_local std::shared_ptr<ThreadQueue>* t_queue = nullptr;

// Takes the queue of an ending thread down; the main thread's stays until the process ends.
struct ThreadExitGuard {
  bool armed = false;
  ~ThreadExitGuard() {
    std::shared_ptr<ThreadQueue>* queue = t_queue;
    if (!armed || !queue || (*queue)->owner() == static_cast<ThreadId>(getpid())) return;
    t_queue = nullptr;
    {
      QueueTable& table = Table();
      std::lock_guard<std::mutex> guard(table.lock);
      auto it = table.queues.find((*queue)->owner());
      if (it != table.queues.end() && it->second == *queue) table.queues.erase(it);
    }
    (*queue)->Close();
    DestroyThreadWindows((*queue)->owner());
    delete queue;
  }
};

thread_local ThreadExitGuard t_exitGuard;

}  // namespace

bool ThreadQueue::Post(const Message& message) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return false;
    posted_.push_back(message);
  }
  wake_.notify_one();
  return true;
}

void ThreadQueue::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    quitPending_ = true;
    quitCode_ = exitCode;
  }
  wake_.notify_one();
}

intptr_t ThreadQueue::Send(const std::shared_ptr<ThreadQueue>& caller, const Message& message) {
  SentMessage sent{message, caller};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return 0;
    sent_.push_back(&sent);
  }
  wake_.notify_one();
  std::unique_lock<std::mutex> guard(caller->lock_);
  while (!sent.done) {
    // Serving sends to our own windows while we wait keeps two threads that send to each
    // other from blocking for ever.
    if (!caller->sent_.empty()) {
      SentMessage* incoming = caller->sent_.front();
      caller->sent_.pop_front();
      guard.unlock();
      Serve(incoming);
      guard.lock();
      continue;
    }
    caller->wake_.wait(guard);
  }
  return sent.result;
}

void ThreadQueue::Complete(SentMessage* sent, intptr_t result) {
  // The sender may return as soon as done is seen, taking *sent with it; its queue stays
  // alive through this copy. Waking it after the unlock spares it waiting for our lock.
  std::shared_ptr<ThreadQueue> sender = sent->sender;
  {
    std::lock_guard<std::mutex> guard(sender->lock_);
    sent->result = result;
    sent->done = true;
  }
  sender->wake_.notify_all();
}

void ThreadQueue::Serve(SentMessage* sent) {
  Complete(sent, CallWindowProcedure(sent->message));
}

ThreadQueue::Fetched ThreadQueue::Next(Message* out, bool remove, bool wait,
                                       Clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (!sent_.empty()) {
      SentMessage* incoming = sent_.front();
      sent_.pop_front();
      guard.unlock();
      Serve(incoming);
      guard.lock();
      continue;
    }
    if (!posted_.empty()) {
      *out = posted_.front();
      if (remove) posted_.pop_front();
      return out->message == kMsgQuit ? Fetched::kQuit : Fetched::kMessage;
    }
    if (quitPending_) {
      *out = Message{0, kMsgQuit, static_cast<uintptr_t>(quitCode_), 0, TickCount()};
      if (remove) quitPending_ = false;
      return Fetched::kQuit;
    }
    const Clock::time_point now = Clock::now();
    Timer* due = nullptr;
    Clock::time_point next = Clock::time_point::max();
    for (Timer& timer : timers_) {
      if (timer.due <= now && (!due || timer.due < due->due)) due = &timer;
      if (timer.due < next) next = timer.due;
    }
    if (due) {
      *out = Message{due->window, kMsgTimer, due->id, reinterpret_cast<intptr_t>(due->proc),
                     TickCount()};
      // Missed periods fold into this one message, as a busy thread expects.
      if (remove) due->due = now + due->period;
      return Fetched::kMessage;
    }
    if (!wait || now >= deadline) return Fetched::kNothing;
    if (deadline < next) next = deadline;
    if (next == Clock::time_point::max()) {
      wake_.wait(guard);
    } else {
      wake_.wait_until(guard, next);
    }
  }
}

ThreadQueue::Timer* ThreadQueue::FindTimer(WindowHandle window, uintptr_t id) {
  for (Timer& timer : timers_) {
    if (timer.window == window && timer.id == id) return &timer;
  }
  return nullptr;
}

uintptr_t ThreadQueue::SetTimer(WindowHandle window, uintptr_t id, uint32_t ms, TimerProc proc) {
  const Clock::duration period = std::chrono::milliseconds(ms == 0 ? 1 : ms);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return 0;
    Timer* timer = FindTimer(window, id);
    if (!timer) {
      if (window == 0) id = g_nextTimerId.fetch_add(1);
      timers_.push_back(Timer{window, id, period, proc, {}});
      timer = &timers_.back();
    }
    timer->period = period;
    timer->proc = proc;
    timer->due = Clock::now() + period;
  }
  wake_.notify_one();
  return id;
}

bool ThreadQueue::KillTimer(WindowHandle window, uintptr_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->window == window && it->id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void ThreadQueue::KillWindowTimers(WindowHandle window) {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(timers_, [window](const Timer& timer) { return timer.window == window; });
}

TimerProc ThreadQueue::TimerProcedure(WindowHandle window, uintptr_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  Timer* timer = FindTimer(window, id);
  return timer ? timer->proc : nullptr;
}

void ThreadQueue::Close() {
  std::deque<SentMessage*> waiting;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    waiting.swap(sent_);
    posted_.clear();
    timers_.clear();
  }
  for (SentMessage* sent : waiting) Complete(sent, 0);
}

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
  if (!t_queue) {
    const ThreadId self = static_cast<ThreadId>(CurrentThreadId());
    {
      QueueTable& table = Table();
      std::lock_guard<std::mutex> guard(table.lock);
      std::shared_ptr<ThreadQueue>& slot = table.queues[self];
      if (!slot) slot = std::make_shared<ThreadQueue>(self);
      t_queue = new std::shared_ptr<ThreadQueue>(slot);
    }
    t_exitGuard.armed = true;
    StartProcessEndpoint();
  }
  return *t_queue;
}

std::shared_ptr<ThreadQueue> QueueOfThread(ThreadId thread, bool create) {
  if (thread == static_cast<ThreadId>(CurrentThreadId())) return CurrentQueue();
  QueueTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.queues.find(thread);
  if (it != table.queues.end()) return it->second;
  if (!create || !IsThreadOfThisProcess(thread)) return nullptr;
  auto queue = std::make_shared<ThreadQueue>(thread);
  table.queues.emplace(thread, queue);
  return queue;
}

}  // namespace plat::detail

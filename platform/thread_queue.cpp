// The per-thread queue. One mutex per queue; the owner sleeps in epoll_wait on a wake pipe
// and the descriptors it watches. A post to a running owner costs only the lock; a post to a
// sleeping one adds one pipe write. A waiting get sleeps until a post, a send, a quit, a
// watched descriptor or its next timer, never polling.
#include "platform/thread_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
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

// The wake pipe's epoll key; watched descriptors get keys from 1 on.
constexpr uint64_t kWakeKey = 0;

// Milliseconds for epoll_wait until deadline, rounded up so that a timer is due when the
// sleep ends; -1 for no deadline.
int SleepMilliseconds(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

ThreadQueue::ThreadQueue(ThreadId owner) : owner_(owner) {
  int pipeFds[2];
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(epoll_);
    epoll_ = -1;
    return;
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeRead_, &event) != 0) {
    close(epoll_);
    close(wakeRead_);
    close(wakeWrite_);
    epoll_ = wakeRead_ = wakeWrite_ = -1;
  }
}

ThreadQueue::~ThreadQueue() {
  if (epoll_ < 0) return;
  close(epoll_);
  close(wakeRead_);
  close(wakeWrite_);
}

bool ThreadQueue::NeedsWake() {
  if (epoll_ < 0) return true;  // the condition variable: notify always
  if (!sleeping_ || signalled_) return false;
  signalled_ = true;
  return true;
}

void ThreadQueue::WakeWrite() {
  if (epoll_ < 0) {
    wake_.notify_all();
    return;
  }
  const char byte = 0;
  // The pipe holds a byte or two at most (signalled_), so the write never finds it full.
  while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void ThreadQueue::Sleep(std::unique_lock<std::mutex>& guard, Clock::time_point deadline) {
  if (epoll_ < 0) {
    if (deadline == Clock::time_point::max()) {
      wake_.wait(guard);
    } else {
      wake_.wait_until(guard, deadline);
    }
    return;
  }
  sleeping_ = true;
  guard.unlock();
  epoll_event events[16];
  const int n = epoll_wait(epoll_, events, 16, SleepMilliseconds(deadline));
  guard.lock();
  sleeping_ = false;
  // A waker that set signalled_ may write its byte only after this wake-up (for another
  // reason); that byte then ends the next sleep at once and is read there. So the pipe is
  // read when epoll says so, never on the flag's word, which could find it still empty.
  signalled_ = false;
  // The callbacks run without the lock: they post to this queue.
  struct Ready {
    DescriptorReady ready;
    void* context;
  };
  Ready ready[16];
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      char bytes[64];
      while (read(wakeRead_, bytes, sizeof bytes) < 0 && errno == EINTR) {
      }
      continue;
    }
    for (const Watched& watched : watched_) {
      if (watched.key == events[i].data.u64) ready[count++] = Ready{watched.ready, watched.context};
    }
  }
  if (count == 0) return;
  guard.unlock();
  for (int i = 0; i < count; ++i) ready[i].ready(ready[i].context);
  guard.lock();
}

bool ThreadQueue::Watch(int fd, DescriptorReady ready, void* context) {
  if (fd < 0 || !ready) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || epoll_ < 0) return false;
  for (const Watched& watched : watched_) {
    if (watched.fd == fd) return false;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = nextWatchKey_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watched_.push_back(Watched{nextWatchKey_++, fd, ready, context});
  return true;
}

bool ThreadQueue::Unwatch(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = watched_.begin(); it != watched_.end(); ++it) {
    if (it->fd == fd) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      watched_.erase(it);
      return true;
    }
  }
  return false;
}

bool ThreadQueue::Post(const Message& message) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return false;
    posted_.push_back(message);
    wake = NeedsWake();
  }
  if (wake) WakeWrite();
  return true;
}

void ThreadQueue::PostQuit(int exitCode) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    quitPending_ = true;
    quitCode_ = exitCode;
    wake = NeedsWake();
  }
  if (wake) WakeWrite();
}

intptr_t ThreadQueue::Send(const std::shared_ptr<ThreadQueue>& caller, const Message& message) {
  SentMessage sent{message, caller};
  bool wake;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return 0;
    sent_.push_back(&sent);
    wake = NeedsWake();
  }
  if (wake) WakeWrite();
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
    caller->Sleep(guard, Clock::time_point::max());
  }
  return sent.result;
}

void ThreadQueue::Complete(SentMessage* sent, intptr_t result) {
  // The sender may return as soon as done is seen, taking *sent with it; its queue stays
  // alive through this copy. Waking it after the unlock spares it waiting for our lock.
  std::shared_ptr<ThreadQueue> sender = sent->sender;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(sender->lock_);
    sent->result = result;
    sent->done = true;
    wake = sender->NeedsWake();
  }
  if (wake) sender->WakeWrite();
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
    Sleep(guard, next);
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
  bool wake;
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
    wake = NeedsWake();
  }
  if (wake) WakeWrite();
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
    for (const Watched& watched : watched_) epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.fd, nullptr);
    watched_.clear();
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

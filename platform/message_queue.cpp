// The public face of the thread queues: get, peek, dispatch, posts to threads here and in
// other processes, and timers.
#include "platform/message_queue.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/process_endpoint.h"
#include "platform/process_info.h"
#include "platform/sync.h"
#include "platform/thread_queue.h"
#include "platform/window.h"

namespace plat {
namespace {

using detail::Clock;
using detail::ThreadQueue;

// The process a thread id belongs to, from /proc/<tid>/status; 0 when there is none.
pid_t ProcessOfThread(ThreadId thread) {
  std::ifstream in("/proc/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "Tgid:") == 0) {
      return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    }
  }
  return 0;
}

// The queue that keeps a window's timers: the owner thread's, or the caller's for window 0.
std::shared_ptr<ThreadQueue> TimerQueue(WindowHandle window) {
  if (window == 0) return detail::CurrentQueue();
  ThreadId owner = WindowThread(window);
  return owner ? detail::QueueOfThread(owner, false) : nullptr;
}

}  // namespace

int GetMessage(Message* msg) {
  if (!msg) return -1;
  switch (detail::CurrentQueue()->Next(msg, true, true, Clock::time_point::max())) {
    case ThreadQueue::Fetched::kQuit:
      return 0;
    case ThreadQueue::Fetched::kMessage:
      return 1;
    case ThreadQueue::Fetched::kNothing:
      break;
  }
  return -1;
}

bool PeekMessage(Message* msg, bool remove) {
  if (!msg) return false;
  return detail::CurrentQueue()->Next(msg, remove, false, Clock::time_point::max()) !=
         ThreadQueue::Fetched::kNothing;
}

bool WaitMessage(uint32_t timeoutMs) {
  Clock::time_point deadline = timeoutMs == kInfinite
                                   ? Clock::time_point::max()
                                   : Clock::now() + std::chrono::milliseconds(timeoutMs);
  Message ignored;
  return detail::CurrentQueue()->Next(&ignored, false, true, deadline) !=
         ThreadQueue::Fetched::kNothing;
}

void TranslateMessage(const Message&) {}

intptr_t DispatchMessage(const Message& msg) {
  if (msg.message == kMsgTimer && msg.lParam != 0) {
    // Only a procedure that this process registered for the timer is called: a posted
    // message, maybe from another process, must never choose the code we jump to.
    std::shared_ptr<ThreadQueue> queue = TimerQueue(msg.window);
    TimerProc proc = queue ? queue->TimerProcedure(msg.window, msg.wParam) : nullptr;
    if (proc && reinterpret_cast<intptr_t>(proc) == msg.lParam) {
      proc(msg.window, kMsgTimer, msg.wParam, TickCount());
      return 0;
    }
  }
  if (msg.window == 0) return 0;
  return detail::CallWindowProcedure(msg);
}

bool PostThreadMessage(ThreadId thread, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (thread == 0) return false;
  if (std::shared_ptr<ThreadQueue> queue = detail::QueueOfThread(thread, true)) {
    return queue->Post(Message{0, msg, wParam, lParam, TickCount()});
  }
  pid_t process = ProcessOfThread(thread);
  if (process <= 0 || process == getpid()) return false;
  switch (detail::PostToProcess(process, thread, 0, msg, wParam, lParam)) {
    case detail::RemotePost::kSent:
      return true;
    case detail::RemotePost::kNoEndpoint:
      // An ordinary program: the quit to its main thread is the signal it understands.
      if (msg == kMsgQuit && static_cast<pid_t>(thread) == process) {
        return kill(process, SIGTERM) == 0;
      }
      return false;
    case detail::RemotePost::kFailed:
      break;
  }
  return false;
}

void PostQuitMessage(int exitCode) {
  detail::CurrentQueue()->PostQuit(exitCode);
}

bool WatchDescriptor(ThreadId thread, int fd, DescriptorReady ready, void* context) {
  std::shared_ptr<ThreadQueue> queue = detail::QueueOfThread(thread, false);
  return queue && queue->Watch(fd, ready, context);
}

bool UnwatchDescriptor(ThreadId thread, int fd) {
  std::shared_ptr<ThreadQueue> queue = detail::QueueOfThread(thread, false);
  return queue && queue->Unwatch(fd);
}

uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t ms, TimerProc proc) {
  if (window != 0 && id == 0) return 0;  // its success could not be told from failure
  std::shared_ptr<ThreadQueue> queue = TimerQueue(window);
  return queue ? queue->SetTimer(window, id, ms, proc) : 0;
}

bool KillTimer(WindowHandle window, uintptr_t id) {
  std::shared_ptr<ThreadQueue> queue = TimerQueue(window);
  return queue && queue->KillTimer(window, id);
}

}  // namespace plat

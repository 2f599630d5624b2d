// Thread message queues: post to a thread by id (also a thread of another process), blocking
// get, peek, the quit message, dispatch, and thread timers that come out of the get.
#pragma once

#include <cstdint>

#include "platform/message_ids.h"

namespace plat {

// A Linux thread id; the main thread's id is the process id.
using ThreadId = uint32_t;
// 0 = none; the high 32 bits are the owning process id, the low 32 bits the window id.
using WindowHandle = uint64_t;

struct Message {
  WindowHandle window = 0;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  uint32_t time = 0;  // TickCount() when it was posted
};

// Blocks until a message is there. Messages sent to this thread's windows from other threads
// are served inside (the procedure runs here) and not returned; a due timer comes out as
// kMsgTimer. Returns 0 when the quit message is fetched (msg->wParam = exit code), -1 on
// error (null msg), 1 otherwise. Order: sent, posted, quit, timers.
int GetMessage(Message* msg);

// Like GetMessage but never blocks: false when nothing is there. With remove false the
// message stays (a timer stays due, a quit stays pending).
bool PeekMessage(Message* msg, bool remove);

// Waits until a message (posted, quit or a due timer) is there or timeoutMs passed, serving
// sent messages meanwhile. True when one is there. kInfinite (sync.h) waits for ever.
bool WaitMessage(uint32_t timeoutMs);

// Nothing to translate here; kept so message loops read as usual.
void TranslateMessage(const Message& msg);

// Calls the window procedure of msg.window, or for kMsgTimer with lParam set the timer
// procedure that this thread registered for that timer. Returns the procedure's result, 0
// when there is none to call.
intptr_t DispatchMessage(const Message& msg);

// Posts to a thread of this process (its queue is made if it has none yet, so the message
// waits for its first get) or of another process of this runtime directory (through that
// process's endpoint). A quit to the main thread of a process that runs no queue of ours is
// delivered as SIGTERM. False when the thread does not exist or cannot be reached.
bool PostThreadMessage(ThreadId thread, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// Makes the calling thread's next get return the quit message once its posted messages are
// fetched.
void PostQuitMessage(int exitCode);

// Timer procedure, called inside DispatchMessage of the timer message.
using TimerProc = void (*)(WindowHandle window, uint32_t msg, uintptr_t id, uint32_t tick);

// A periodic timer (monotonic clock, period ms, 0 taken as 1) kept by the queue of the
// window's owner thread, or of the calling thread when window is 0. With window 0 a new id is
// returned unless id names an existing timer of this thread, which is then changed; with a
// window, (window, id) names the timer and id is returned. 0 on failure: a window that is not
// a live window of this process, or id 0 with a window.
uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t ms, TimerProc proc);

// Stops the timer; its messages come no more. False when there is no such timer.
bool KillTimer(WindowHandle window, uintptr_t id);

// Called on the watching thread when a watched descriptor is readable.
using DescriptorReady = void (*)(void* context);

// Lets a thread of this process, while it sleeps for messages (GetMessage, WaitMessage, a
// SendMessage to another thread), also wait for fd to become readable; ready(context) then
// runs on that thread inside that call, before it looks at its queue again, so that what
// ready posts to the thread comes out of that same get. It runs only while the thread
// sleeps: a busy thread leaves fd alone. The thread waits as an exclusive waiter
// (EPOLLEXCLUSIVE): of the exclusive waiters on fd, the kernel wakes the earliest registered
// one that is asleep, not all of them. False when the thread has no queue, has ended, or fd
// cannot be watched. A descriptor is watched once per thread.
bool WatchDescriptor(ThreadId thread, int fd, DescriptorReady ready, void* context);

// Stops watching fd (before it is closed). A ready call collected just before may still run
// once on the watching thread: give a context that stays valid or that ready can check.
bool UnwatchDescriptor(ThreadId thread, int fd);

}  // namespace plat

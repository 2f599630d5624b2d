// The native start's wait. The bus's node directory is watched (inotify) so that a node that
// appears wakes the wait at once, and the child's exit descriptor so that a service that dies
// at start is reported at once. A timer of 500 ms stays as a backstop, so a missed event
// costs latency, never the outcome.
#include "harbord/start_wait.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "harbord/manager_clock.h"
#include "harbord/service_table.h"
#include "noderuntime/ipc_binding.h"
#include "platform/message_queue.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/sync.h"

namespace {

// Posted to the waiting thread by an event; it only ends the thread's fetch.
constexpr uint32_t kMsgStartWaitWake = plat::kMsgApp + 0x102;
constexpr uint32_t kBackstopMs = 500;

void NothingToDo(plat::WindowHandle, uint32_t, uintptr_t, uint32_t) {}

void PostWake() {
  plat::PostThreadMessage(static_cast<plat::ThreadId>(plat::CurrentThreadId()), kMsgStartWaitWake,
                          0, 0);
}

// The exit descriptor of the started process. Lives on the waiting frame; its ready call runs
// on the same thread, inside a fetch of this wait or of a wait nested in it.
struct Watch {
  int fd = -1;
  bool fired = false;
};

// The watch on the bus's node directory, one per thread for the thread's life: closing an
// inotify instance waits for the kernel to retire it (milliseconds), far longer than a start
// takes, so it is made once and reused by every wait of the thread, nested ones included.
struct BusDirectoryWatch {
  int fd = -1;
  int depth = 0;  // waits of this thread that use it now
  ~BusDirectoryWatch() {
    if (fd >= 0) close(fd);
  }
};
thread_local BusDirectoryWatch t_busWatch;

void Drain(int fd) {
  char events[4096];
  while (read(fd, events, sizeof events) > 0) {
  }
}

void DirectoryChanged(void* context) {
  // Drained here: the descriptor stays readable until read, and would wake every fetch.
  Drain(static_cast<BusDirectoryWatch*>(context)->fd);
  PostWake();
}

// Starts using the thread's watch; false when the directory cannot be watched (the backstop
// timer then stands in).
bool EnterBusWatch(plat::ThreadId self) {
  BusDirectoryWatch& watch = t_busWatch;
  if (watch.fd < 0) {
    const std::string busDirectory = plat::RuntimeSubdir("bus");
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    if (busDirectory.empty() ||
        inotify_add_watch(fd, busDirectory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      close(fd);
      return false;
    }
    watch.fd = fd;
  }
  if (watch.depth == 0 && !plat::WatchDescriptor(self, watch.fd, DirectoryChanged, &watch)) {
    return false;
  }
  ++watch.depth;
  return true;
}

void LeaveBusWatch(plat::ThreadId self) {
  BusDirectoryWatch& watch = t_busWatch;
  if (--watch.depth > 0) return;
  plat::UnwatchDescriptor(self, watch.fd);
  Drain(watch.fd);  // events of this wait must not wake the next one
}

void ProcessEnded(void* context) {
  auto* watch = static_cast<Watch*>(context);
  // The exit descriptor stays readable until the child is reaped, which the waiting loop
  // does once it runs again; a wait nested inside it would otherwise be woken over and over.
  if (!watch->fired) {
    watch->fired = true;
    plat::UnwatchDescriptor(static_cast<plat::ThreadId>(plat::CurrentThreadId()), watch->fd);
    PostWake();
  }
}

bool NodeIsThere(const std::string& nodeName) {
  return NodeExists(nodeName.c_str()) != 0;
}

}  // namespace

void WakeStartWait(uint32_t threadId) {
  plat::PostThreadMessage(threadId, kMsgStartWaitWake, 0, 0);
}

StartWaitOutcome WaitForServiceNode(const std::string& nodeName, uint32_t processId,
                                    uint32_t limitMs, ServiceTable* table) {
  const auto self = static_cast<plat::ThreadId>(plat::CurrentThreadId());
  plat::Message peek;
  plat::PeekMessage(&peek, false);  // makes sure the thread has its queue

  const bool busWatched = EnterBusWatch(self);
  Watch exit;
  if (processId) {
    exit.fd = plat::ProcessExitDescriptor(processId);
    if (exit.fd >= 0 && !plat::WatchDescriptor(self, exit.fd, ProcessEnded, &exit)) exit.fd = -1;
  }
  if (table) table->AddWaiter(self);
  const uintptr_t timer = plat::SetTimer(0, 0, kBackstopMs, NothingToDo);

  const uint64_t start = Clock().MonotonicMs();
  StartWaitOutcome outcome = StartWaitOutcome::kTimedOut;
  for (;;) {
    // The node is looked at first: a service that registered and ended at once still started.
    if (NodeIsThere(nodeName)) {
      outcome = StartWaitOutcome::kNodeAppeared;
      break;
    }
    if (processId && !plat::IsProcessAlive(processId)) {
      outcome = StartWaitOutcome::kProcessEnded;
      break;
    }
    if (table && table->StopRequested()) {
      outcome = StartWaitOutcome::kStopRequested;
      break;
    }
    if (Clock().MonotonicMs() - start >= limitMs) break;
    plat::Message message;
    const int got = plat::GetMessage(&message);
    if (got == 0) {
      outcome = StartWaitOutcome::kQuit;
      break;
    }
    if (got < 0) break;
    plat::TranslateMessage(message);
    plat::DispatchMessage(message);
  }

  if (timer) plat::KillTimer(0, timer);
  if (table) table->RemoveWaiter(self);
  if (exit.fd >= 0 && !exit.fired) plat::UnwatchDescriptor(self, exit.fd);
  if (busWatched) LeaveBusWatch(self);
  if (outcome == StartWaitOutcome::kQuit) {
    // The loops further out (nested waits, the main loop) must see the quit too; the manager
    // is going away, so no further start begins.
    if (table) table->RequestStop();
    plat::PostQuitMessage(static_cast<int>(0));
  }
  return outcome;
}

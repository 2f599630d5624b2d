// Inside the platform layer: the process's endpoint, a datagram socket <runtime>/proc/<pid>
// through which other processes of the same user post to our threads and published windows.
#pragma once

#include <sys/types.h>

#include "platform/message_queue.h"

namespace plat::detail {

// Makes the endpoint and its receiving thread once per process; true when it is there.
bool StartProcessEndpoint();

enum class RemotePost {
  kSent,
  kNoEndpoint,  // the process runs no endpoint in this runtime directory (or is gone)
  kFailed,
};

// Posts to a thread (window 0) or to a published window of process pid.
RemotePost PostToProcess(pid_t pid, ThreadId thread, WindowHandle window, uint32_t msg,
                         uintptr_t wParam, intptr_t lParam);

// Queues a message that arrived for a published window of this process; in window.cpp.
bool PostToPublishedWindow(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

}  // namespace plat::detail

// SIGTERM and SIGINT as the quit message. The handler only writes a byte to a pipe, which is
// async-signal-safe; a watcher thread reads it and posts the quit to the main thread.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/message_queue.h"

namespace plat {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe already holds a quit request, so a failed write loses nothing.
  ssize_t ignored = write(g_signalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void WatchSignals(int fd) {
  char bytes[64];
  for (;;) {
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    PostThreadMessage(static_cast<ThreadId>(getpid()), kMsgQuit, 0, 0);
  }
}

bool Install() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
  int flags = fcntl(g_signalPipe[1], F_GETFL);
  if (flags < 0 || fcntl(g_signalPipe[1], F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // The watcher must not take the signals itself: block them while it starts, so it inherits
  // the mask, then restore ours.
  sigset_t termination, previous;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  pthread_sigmask(SIG_BLOCK, &termination, &previous);
  std::thread(WatchSignals, g_signalPipe[0]).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

bool RouteTerminationSignalsToQuit() {
  static std::once_flag once;
  static bool installed = false;
  static int cause = 0;  // every caller learns why the one attempt failed
  std::call_once(once, [] {
    installed = Install();
    cause = installed ? 0 : errno;
  });
  if (!installed) errno = cause;
  return installed;
}

}  // namespace plat

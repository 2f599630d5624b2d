// Cross-thread round trips through thread queues and window sends, against a raw Unix-socket
// ping-pong between the same two threads as the baseline.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/message_queue.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace {

plat::ThreadId Self() {
  return static_cast<plat::ThreadId>(plat::CurrentThreadId());
}

// The baseline: one byte each way over a SOCK_SEQPACKET pair; the echo thread stops on a failed
// read or a zero byte.
void BM_RawSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = fds[1]] {
    char byte;
    while (read(fd, &byte, 1) == 1 && byte) {
      if (write(fd, &byte, 1) != 1) break;
    }
  });
  char byte = 1;
  for (auto _ : state) {
    if (write(fds[0], &byte, 1) != 1 || read(fds[0], &byte, 1) != 1) break;
  }
  // The zero byte ends the echo thread's loop, so join returns.
  byte = 0;
  if (write(fds[0], &byte, 1) != 1) state.SkipWithError("write");
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

void BM_PostThreadMessagePingPong(benchmark::State& state) {
  const plat::ThreadId main = Self();
  plat::Message msg;
  // The echo thread peeks, then publishes its id, then sets `ready`, so the first post to it comes
  // only after its own PeekMessage.
  plat::PeekMessage(&msg, true);
  std::atomic<plat::ThreadId> peer{0};
  plat::Event ready(true, false);
  std::thread echo([&] {
    plat::Message m;
    plat::PeekMessage(&m, true);
    peer = Self();
    ready.Set();
    while (plat::GetMessage(&m) > 0) plat::PostThreadMessage(main, m.message, m.wParam, 0);
  });
  ready.Wait();
  for (auto _ : state) {
    plat::PostThreadMessage(peer, plat::kMsgUser, 1, 0);
    // Blocks until the echoed message arrives, closing one round trip.
    plat::GetMessage(&msg);
  }
  plat::PostThreadMessage(peer, plat::kMsgQuit, 0, 0);
  echo.join();
}
BENCHMARK(BM_PostThreadMessagePingPong)->UseRealTime();

// Returns wParam, so each SendMessage below yields 1.
intptr_t Echo(plat::WindowHandle, uint32_t, uintptr_t w, intptr_t) {
  return static_cast<intptr_t>(w);
}

void BM_SendMessageAcrossThreads(benchmark::State& state) {
  std::atomic<plat::WindowHandle> window{0};
  std::atomic<plat::ThreadId> owner{0};
  plat::Event ready(true, false);
  std::thread loop([&] {
    // The window is created on the loop thread, whose loop dispatches its messages, so each
    // SendMessage from the benchmark thread crosses threads.
    window = plat::CreateWindow(nullptr, nullptr, Echo, nullptr);
    owner = Self();
    ready.Set();
    plat::Message m;
    while (plat::GetMessage(&m) > 0) plat::DispatchMessage(m);
  });
  ready.Wait();
  for (auto _ : state) benchmark::DoNotOptimize(plat::SendMessage(window, plat::kMsgUser, 1, 0));
  // The quit goes to the owning thread's queue, not to the window.
  plat::PostThreadMessage(owner, plat::kMsgQuit, 0, 0);
  loop.join();
}
BENCHMARK(BM_SendMessageAcrossThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

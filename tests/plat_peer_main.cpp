// The other process of the platform layer's cross-process tests. It reports on standard
// output, one line per event, so the test can follow it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/atoms.h"
#include "platform/message_queue.h"
#include "platform/named_mutex.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace {

void Say(const std::string& line) {
  std::string out = line + "\n";
  ssize_t ignored = write(1, out.data(), out.size());
  (void)ignored;
}

intptr_t PeerWindowProc(plat::WindowHandle, uint32_t msg, uintptr_t w, intptr_t l) {
  Say("window " + std::to_string(msg) + " " + std::to_string(w) + " " + std::to_string(l));
  return 0;
}

// A main thread and a worker thread, each with a queue, and a published window. Each message
// is reported with the thread that got it; the quit ends both with its exit code.
int RunThreads(const char* windowTitle) {
  if (!plat::RouteTerminationSignalsToQuit()) return 3;
  plat::Message msg;
  plat::PeekMessage(&msg, true);
  plat::Event workerReady(true, false);
  plat::ThreadId worker = 0;
  std::thread thread([&] {
    plat::Message m;
    plat::PeekMessage(&m, true);
    worker = static_cast<plat::ThreadId>(plat::CurrentThreadId());
    workerReady.Set();
    while (plat::GetMessage(&m) > 0) {
      Say("worker " + std::to_string(m.message) + " " + std::to_string(m.wParam));
    }
  });
  workerReady.Wait();
  plat::WindowHandle window = plat::CreateWindow("PeerClass", windowTitle, PeerWindowProc, nullptr);
  Say("ready " + std::to_string(worker) + " " + std::to_string(window));
  int rc;
  while ((rc = plat::GetMessage(&msg)) > 0) {
    if (msg.window) {
      plat::DispatchMessage(msg);
    } else {
      Say("main " + std::to_string(msg.message) + " " + std::to_string(msg.wParam));
    }
  }
  Say("quit " + std::to_string(msg.wParam));
  plat::PostThreadMessage(worker, plat::kMsgQuit, 0, 0);
  thread.join();
  return rc < 0 ? 100 : static_cast<int>(msg.wParam);
}

// Takes the lock and keeps it until killed.
int HoldLock(const char* name) {
  bool existed = false;
  auto lock = plat::NamedMutex::Create(name, &existed);
  Say(!lock ? "failed" : existed ? "existed" : "held");
  for (;;) pause();
}

// Adds count names of its own and count names shared with other peers; reports each atom.
int AddAtoms(const char* prefix, int count) {
  for (int i = 0; i < count; ++i) {
    for (const std::string& name :
         {std::string(prefix) + std::to_string(i), "shared" + std::to_string(i)}) {
      Say(name + " " + std::to_string(plat::GlobalAddAtom(name.c_str())));
    }
  }
  return 0;
}

// Exit handlers still have the main thread's queue and windows, as a clean stop needs them.
void UseQueueAtExit() {
  plat::WindowHandle window = plat::CreateWindow(nullptr, nullptr, PeerWindowProc, nullptr);
  plat::Message msg;
  bool ok = window != 0 && plat::PostMessage(window, plat::kMsgUser, 1, 2) &&
            plat::PeekMessage(&msg, true) && msg.window == window && msg.wParam == 1;
  Say(ok ? "atexit ok" : "atexit failed");
}

int QueueAtExit() {
  plat::Message msg;
  plat::PeekMessage(&msg, true);
  plat::CreateWindow(nullptr, nullptr, PeerWindowProc, nullptr);
  atexit(UseQueueAtExit);
  Say("exiting");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "threads" && argc == 3) return RunThreads(argv[2]);
  if (mode == "lock" && argc == 3) return HoldLock(argv[2]);
  if (mode == "atoms" && argc == 4) return AddAtoms(argv[2], std::atoi(argv[3]));
  if (mode == "find" && argc == 4) {
    Say(std::to_string(plat::FindWindow(argv[2], argv[3])));
    return 0;
  }
  if (mode == "atexit") return QueueAtExit();
  if (mode == "cmdline") {
    Say(plat::CommandLine());
    return 0;
  }
  fprintf(stderr,
          "usage: plat_peer threads TITLE | lock NAME | atoms PREFIX N | find CLASS TITLE | "
          "cmdline ...\n");
  return 2;
}

// Helpers of the bus tests: a node inbox that records what the bus hands it, a message pump
// that dispatches the calling thread's queue until a condition holds, echo peers, local nodes,
// raw connections and harborctl runs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "platform/message_queue.h"
#include "platform/process_info.h"
#include "platform/sync.h"
#include "qoripc/qoripc.h"
#include "tests/peer_process.h"

namespace testing_support {

struct Inbox {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<uint32_t> ticks;      // elapsed ms of each tick
  std::vector<uint32_t> tickTimes;  // TickCount() at each tick
  std::vector<uint32_t> threads;    // thread of every call

  // The receive callback for CreateSvcNode, with the inbox as context.
  static int Receive(void* context, void* message, uint32_t param) {
    Inbox* inbox = static_cast<Inbox*>(context);
    inbox->threads.push_back(static_cast<uint32_t>(plat::CurrentThreadId()));
    if (!message) {
      inbox->ticks.push_back(param);
      inbox->tickTimes.push_back(plat::TickCount());
      return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(message);
    inbox->messages.emplace_back(bytes, bytes + param);
    FreeMessageBuffer(message);
    return 0;
  }
};

// Dispatches this thread's messages until done() or timeoutMs; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    if (!plat::WaitMessage(static_cast<uint32_t>(left.count()))) continue;
    plat::Message message;
    while (plat::PeekMessage(&message, true)) {
      if (message.message == plat::kMsgQuit) return done();
      plat::DispatchMessage(message);
    }
  }
  return true;
}

inline std::string StagedProgram(const char* name) {
  return std::string(QOR_STAGE_DIR) + "/bin/" + name;
}

inline std::string TestProgram(const char* name) {
  return std::string(QOR_TEST_BIN_DIR) + "/" + name;
}

// demosvc echoes every request; it is the far end of most tests here.
struct EchoPeer {
  explicit EchoPeer(const char* name) : process({StagedProgram("demosvc"), name}) {
    ready = process.ReadLine() == std::string("demosvc: node ") + name + " registered";
  }
  PeerProcess process;
  bool ready = false;
};

// A node of this process on the calling thread, with its inbox.
struct LocalNode {
  explicit LocalNode(const char* n) : name(n) { id = CreateSvcNode(n, &inbox, Inbox::Receive); }
  ~LocalNode() {
    if (id) DeleteSvcNode(name.c_str());
  }
  std::string name;
  Inbox inbox;
  uint32_t id = 0;
};

inline uint8_t* Request(const char* from, const char* to, uint32_t code, const std::string& parm) {
  Command command(code);
  command.SetReturnAddress(from);
  command.SetDestinationAddress(to);
  if (!parm.empty()) command.AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
  return command.BuildRequest();
}

// A raw connection to a node's socket in the bus folder of the runtime directory, for
// feeding it bytes the library would never send. -1 when it cannot be made.
inline int ConnectRaw(const char* node) {
  const std::string path = std::string(std::getenv("QOR_RUNTIME_DIR")) + "/bus/" + node + ".sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct CtlRun {
  int exitCode = -1;
  std::string out;
};

// Runs harborctl to its end; its standard output, and its exit code.
inline CtlRun Harborctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{StagedProgram("harborctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  PeerProcess process(argv);
  CtlRun run;
  for (std::string line = process.ReadLine(); !line.empty(); line = process.ReadLine()) {
    run.out += line + "\n";
  }
  const int status = process.Wait();
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace testing_support

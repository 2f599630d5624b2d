// Peers of the cross-process bus tests: echo services, nodes of the test process, requests,
// raw connections to a node's socket and harborctl runs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "qoripc/qoripc.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/peer_process.h"

namespace testing_support {

// demosvc echoes every request; it is the far end of most bus tests.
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

using CtlRun = ProgramRun;

// Runs harborctl to its end; its standard output, and its exit code.
inline CtlRun Harborctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{StagedProgram("harborctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv);
}

}  // namespace testing_support

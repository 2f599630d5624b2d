// demosvc: a demo native service. Registers its node, answers every command with return code
// 0 and its inputs echoed as outputs, and ends with status 0 on the quit message.
#include <cstdio>

#include "noderuntime/service_node.h"
#include "platform/signals.h"

namespace {

class EchoNode : public ServiceNode {
 public:
  explicit EchoNode(const char* name) : ServiceNode(name, 1, 0, 0x8000, 1) {}

  int CommandReceived(Command* command) override {
    for (uint32_t i = 0; i < command->InputParmCount(); ++i) {
      uint32_t length = 0;
      void* block = command->TakeInputParm(i, &length);
      command->AdoptOutputParm(block, length);
    }
    command->SetReturnCode(0);
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: demosvc NAME\n");
    return 2;
  }
  EchoNode node(argv[1]);
  if (!node.IsRegistered()) {
    std::fprintf(stderr, "demosvc: cannot register node %s\n", argv[1]);
    return 1;
  }
  if (!plat::RouteTerminationSignalsToQuit()) {
    std::fprintf(stderr, "demosvc: cannot route SIGTERM and SIGINT to the quit message\n");
    return 1;
  }
  // Whoever started us may wait for this line instead of polling the bus.
  std::printf("demosvc: node %s registered\n", argv[1]);
  std::fflush(stdout);
  node.Run();
  return 0;
}

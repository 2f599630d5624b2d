// harborctl listen: keeps a node of a chosen name on the bus, optionally sends commands from
// it first (a subscription, say), and prints every request it receives - change notices -
// until it is stopped, a number of them came, or a time is up.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/service_node.h"
#include "platform/signals.h"
#include "tools/harborctl.h"
#include "tools/harborctl_parms.h"
#include "tools/harborctl_regs.h"

namespace {

// Runs a bus node under a name given on the command line. RunListen parses the optional --send
// commands and limits, registers a Listener, sends each queued command from it and prints the
// replies, then hands control to the node's message loop. Listener answers every incoming command
// with return code 0 after printing its code, its parameters and any registration items, and it
// counts down its notice limit. The loop ends when CommandReceived or Periodic returns 0. Because
// the sends run before the loop, their replies are printed before any notice.
constexpr char kListenUsage[] =
    "usage: harborctl listen NAME [--send NODE CODE [--text S|--hex H|--u32 N|--timeout "
    "MS]...]...\n"
    "                        [--count N] [--for MS]\n"
    "Puts node NAME on the bus and prints every command it receives (\"notice CODE from ADDR\"\n"
    "and its parameters; registration items also readably), answering each with 0. Each\n"
    "--send first sends a command from NAME and prints its reply (a subscription, for\n"
    "instance: --send SvcMgr 774 --u32 900). Runs until SIGTERM or Ctrl-C, until N notices\n"
    "came (--count), or for MS milliseconds (--for). Exit 0; 1 when NAME cannot be put on the\n"
    "bus or a --send got no reply.\n";

class Listener : public ServiceNode {
 public:
  Listener(const char* name, uint64_t count) : ServiceNode(name, 1, 0, 0, 1), left_(count) {}

  // Each input parameter is printed as hex and text and then, where it reads as a registration
  // item, as an indented line.
  int CommandReceived(Command* command) override {
    const char* from = command->DestinationAddress();
    std::printf("notice %" PRIu32 " from %s: %" PRIu32 " parameters\n", command->CommandCode(),
                from ? from : "", command->InputParmCount());
    for (uint32_t i = 0; i < command->InputParmCount(); ++i) {
      const auto* data = static_cast<const uint8_t*>(command->InputParm(i));
      const uint32_t length = command->InputParmLength(i);
      PrintParm(stdout, "  input", i, data, length);
      PrintRegistrationItemLine(stdout, "    ", data, length);
    }
    std::fflush(stdout);
    // The reply code is set before the count is checked, so the last notice is still answered.
    // With --count 2, the first notice leaves left_ at 1 and keeps the loop going, and the second
    // brings it to 0 and stops it. Without --count, left_ stays 0 and this never stops the loop.
    command->SetReturnCode(0);
    // Returning 0 asks the node's thread to quit, once the notices asked for have come.
    return left_ == 0 || --left_ > 0;
  }
  int Periodic() override { return 0; }  // the time given with --for is up

 private:
  uint64_t left_;  // 0: no limit
};

int RunListen(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kListenUsage, stdout);
    return kExitOk;
  }
  // main has already removed "harborctl listen", so argv[0] is NAME. A NAME starting with '-' is
  // refused so that an option cannot be taken for it.
  if (argc < 1 || !*argv[0] || argv[0][0] == '-') {
    return UsageError("listen", "listen needs a node NAME");
  }
  const char* name = argv[0];
  std::vector<std::unique_ptr<Command>> sends;
  uint64_t count = 0;
  uint64_t forMs = 0;
  for (int i = 1; i < argc;) {
    const char* option = argv[i];
    if (!std::strcmp(option, "--send")) {
      int used = 0;
      std::unique_ptr<Command> command;
      // stopAtOther lets the send end at the next --send, --count or --for. With "--send SvcMgr
      // 774 --u32 900 --count 3", used is 4 and i moves 5 words on, to --count.
      const int rc = ParseCommandArgs("listen", argc - i - 1, argv + i + 1, &used, &command, true);
      if (rc != kExitOk) return rc;
      sends.push_back(std::move(command));
      i += 1 + used;
    } else if ((!std::strcmp(option, "--count") || !std::strcmp(option, "--for")) && i + 1 < argc) {
      // The third character tells --count from --for.
      uint64_t* target = option[2] == 'c' ? &count : &forMs;
      // Zero is refused for both options, so any count given is at least 1.
      if (!ParseNumber(argv[i + 1], 0xFFFFFFFF, target) || *target == 0) {
        return UsageError("listen", "%s needs a positive number", option);
      }
      i += 2;
    } else {
      return UsageError("listen", "unknown option '%s'", option);
    }
  }

  if (!plat::RouteTerminationSignalsToQuit()) {
    // Still usable: --count and --for end it cleanly, a signal just ends it at once.
    std::fprintf(stderr, "harborctl: SIGTERM and Ctrl-C will end the listener abruptly\n");
  }
  Listener listener(name, count);
  if (!listener.IsRegistered()) {
    std::fprintf(stderr, "harborctl: cannot put node %s on the bus\n", name);
    return kExitFailed;
  }
  std::printf("listening as %s\n", name);
  for (const std::unique_ptr<Command>& command : sends) {
    // A send that gets no reply ends the command at once with SendCommand's exit code, before the
    // message loop starts.
    const int sent = SendCommand(listener, *command);
    if (sent != kExitOk) return sent;
    std::printf("reply to %" PRIu32 " from %s: ", command->CommandCode(),
                command->DestinationAddress());
    PrintReply(stdout, *command);
    for (uint32_t i = 0; i < command->OutputParmCount(); ++i) {
      PrintRegistrationItemLine(stdout, "    ", static_cast<const uint8_t*>(command->OutputParm(i)),
                                command->OutputParmLength(i));
    }
  }
  std::fflush(stdout);
  // Without --for no period is set, so only the count or a signal ends the loop.
  if (forMs) listener.SetPeriod(static_cast<uint32_t>(forMs));
  listener.MessageLoop();
  return kExitOk;
}

// Constructing this constant during static initialization adds listen to harborctl's command
// table.
const HarborctlCommand kListen("listen", "keep a node open and print the notices it receives",
                               RunListen);

}  // namespace

// harborctl send / exists / post-quit: talking to nodes on the bus from the command line.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/message_queue.h"
#include "tools/harborctl.h"
#include "tools/harborctl_parms.h"

namespace {

constexpr char kSendUsage[] =
    "usage: harborctl send NODE CODE [--text S] [--hex H] [--u32 N] ... [--timeout MS]\n"
    "                      [--from NAME]\n"
    "Sends one command from a temporary node and prints the reply. Each --text (the text with\n"
    "its terminating zero), --hex (bytes as hex digits) or --u32 (4 bytes, little-endian)\n"
    "adds one input parameter, in order. --from names the temporary node: the sender's\n"
    "address that the receiver sees (e.g. \"sysA::mgr::node\"). Exit 0 when a reply came, 1\n"
    "on a time-out or a refused send.\n";

int RunSend(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kSendUsage, stdout);
    return kExitOk;
  }
  const char* from = nullptr;
  // --from may stand anywhere among the options; the rest describe the command.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // A trailing --from with no value is not taken here, so it reaches ParseCommandArgs as an
    // ordinary word.
    if (!std::strcmp(argv[i], "--from") && i + 1 < argc) {
      from = argv[++i];
      // An empty node name after --from is refused.
      if (!*from) return UsageError("send", "--from needs a node name");
    } else {
      rest.push_back(argv[i]);
    }
  }
  int used = 0;
  std::unique_ptr<Command> command;
  const int rc =
      ParseCommandArgs("send", static_cast<int>(rest.size()), rest.data(), &used, &command, false);
  if (rc != kExitOk) return rc;
  // ParseCommandArgs reports how many words it consumed, and the first word left over is reported
  // as an unknown option.
  if (used != static_cast<int>(rest.size())) {
    return UsageError("send", "unknown option '%s'", rest[used]);
  }
  // SenderNodeName receives the --from value, which is null when none was given.
  const std::string self = SenderNodeName(from);
  ServiceNode sender(self.c_str(), 1, 0, 0, 1);
  // If the node is not registered there is nothing to send from, so the command stops before
  // sending.
  if (!sender.IsRegistered()) {
    std::fprintf(stderr, "harborctl: cannot put node %s on the bus\n", self.c_str());
    return kExitFailed;
  }
  const int sent = SendCommand(sender, *command);
  // A failed send's exit code is returned as it is, and nothing is printed on standard output.
  if (sent != kExitOk) return sent;
  PrintReply(stdout, *command);
  return kExitOk;
}

int RunExists(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::puts("usage: harborctl exists NODE\nPrints yes or no; exit 0 or 1.");
    return kExitOk;
  }
  if (argc != 1) return UsageError("exists", "exists needs exactly one NODE");
  const bool live = NodeExists(argv[0]) != 0;
  std::puts(live ? "yes" : "no");
  // The exit code matches the printed answer: yes gives 0, no gives 1.
  return live ? kExitOk : kExitFailed;
}

int RunPostQuit(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::puts(
        "usage: harborctl post-quit THREAD_ID\n"
        "Posts the quit message to that thread (a process's main thread id is its pid).");
    return kExitOk;
  }
  uint64_t thread = 0;
  // The thread id must fit in 32 bits and must not be 0.
  if (argc != 1 || !ParseNumber(argv[0], 0xFFFFFFFF, &thread) || thread == 0) {
    return UsageError("post-quit", "post-quit needs one THREAD_ID");
  }
  if (!plat::PostThreadMessage(static_cast<plat::ThreadId>(thread), plat::kMsgQuit, 0, 0)) {
    std::fprintf(stderr, "harborctl: no thread %" PRIu64 " to post to\n", thread);
    return kExitFailed;
  }
  return kExitOk;
}

// All three commands are registered during static initialization.
const HarborctlCommand kSend("send", "send one command to a bus node and print the reply", RunSend);
const HarborctlCommand kExists("exists", "tell whether a bus node exists", RunExists);
const HarborctlCommand kPostQuit("post-quit", "post the quit message to a thread", RunPostQuit);

}  // namespace

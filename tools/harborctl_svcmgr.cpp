// harborctl list / start / stop: what an operator asks of the service manager, over the bus
// to its node "SvcMgr".
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/byte_order.h"
#include "platform/process_info.h"
#include "stores/service_record.h"
#include "tools/harborctl.h"
#include "tools/harborctl_list.h"

namespace {

constexpr int kExitManagerNotRunning = 3;
constexpr const char kManagerNode[] = "SvcMgr";
constexpr uint32_t kListServices = 256;
constexpr uint32_t kStartService = 257;
constexpr uint32_t kStopService = 258;
constexpr uint32_t kNotAvailable = 0xFFFF0001;
constexpr uint32_t kStartFailed = 0xFFFF0003;
// A start may wait for the prestart and then up to a minute for the service's node.
constexpr uint32_t kRequestTimeoutMs = 150000;
constexpr const char kVersionRecordName[] = "$$VERSION$$";
constexpr size_t kVersionOffset = 177;

// Sends one request to the manager. False, with the message printed and *exitCode set, when
// no reply came.
bool AskManager(Command* command, int* exitCode) {
  if (!NodeExists(kManagerNode)) {
    std::fprintf(stderr, "harborctl: the service manager is not running (no node %s)\n",
                 kManagerNode);
    *exitCode = kExitManagerNotRunning;
    return false;
  }
  const std::string self = "harborctl-" + std::to_string(plat::CurrentProcessId());
  ServiceNode sender(self.c_str(), 1, 0, 0, 1);
  if (!sender.IsRegistered()) {
    std::fprintf(stderr, "harborctl: cannot put node %s on the bus\n", self.c_str());
    *exitCode = kExitFailed;
    return false;
  }
  command->SetDestinationAddress(kManagerNode);
  command->SetTimeout(kRequestTimeoutMs);
  sender.Send(command);
  const uint32_t rc = command->ReturnCode();
  if (rc == RC_ENQUEUE_FAILED || rc == RC_NO_NODE) {
    std::fprintf(stderr, "harborctl: the service manager is not running (no node %s)\n",
                 kManagerNode);
    *exitCode = kExitManagerNotRunning;
    return false;
  }
  if (rc == RC_TIMED_OUT || rc == RC_NO_MESSAGE) {
    std::fprintf(stderr, "harborctl: no answer from the service manager\n");
    *exitCode = kExitFailed;
    return false;
  }
  return true;
}

int RunList(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::puts(
        "usage: harborctl list [--extended] [--json]\n"
        "Lists the services the manager offers: those that run or could be started.\n"
        "--extended asks for the extended listing (service names, profile names, the system\n"
        "record with the computer's name and the product version); --json prints either\n"
        "listing as JSON.\n"
        "Exit 0; 1 when it lists none; 3 when the manager is not running.");
    return kExitOk;
  }
  bool extended = false;
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--extended")) {
      extended = true;
    } else if (!std::strcmp(argv[i], "--json")) {
      json = true;
    } else {
      return UsageError("list", "unknown option '%s'", argv[i]);
    }
  }
  if (extended || json) return PrintListing(extended, json);
  Command command(kListServices);
  int exitCode = kExitOk;
  if (!AskManager(&command, &exitCode)) return exitCode;
  if (command.ReturnCode() == kNotAvailable) {
    std::puts("no services available");
    return kExitFailed;
  }
  if (command.ReturnCode() != 0) {
    std::fprintf(stderr, "harborctl: the manager refused the listing (0x%08" PRIX32 ")\n",
                 command.ReturnCode());
    return kExitFailed;
  }
  std::printf("%-29s  %-8s  %-22s  %s\n", "NAME", "STATE", "FLAGS", "PROGRAM AND ARGUMENTS");
  uint32_t version = 0;
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    if (command.OutputParmLength(i) != ServiceRecord::kSize) continue;  // not a service item
    const ServiceRecord record =
        ServiceRecord::FromBytes(command.OutputParm(i), command.OutputParmLength(i));
    if (record.name() == kVersionRecordName) {
      version = plat::LoadLe32(record.bytes() + kVersionOffset);
      continue;
    }
    const bool running = NodeExists(record.name().c_str()) != 0;
    std::string program = record.gathererName();
    if (!record.arguments().empty()) program += " " + record.arguments();
    std::printf("%-29s  %-8s  %-22s  %s\n", record.name().c_str(), running ? "running" : "stopped",
                FormatServiceFlags(record.flags()).c_str(), program.c_str());
  }
  if (version) std::printf("agent version %" PRIu32 "\n", version);
  return kExitOk;
}

int StartOrStop(const char* verb, uint32_t code, int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: harborctl %s NAME\n"
        "Asks the manager to %s the service NAME (letter case does not matter).\n"
        "Exit 0 done; 1 refused, failed or no such service; 3 the manager is not running.\n",
        verb, verb);
    return kExitOk;
  }
  if (argc != 1 || argv[0][0] == '\0') return UsageError(verb, "%s needs one service NAME", verb);
  const std::string name = argv[0];
  Command command(code);
  command.AddInputParm(name.c_str(), static_cast<uint32_t>(name.size() + 1));
  int exitCode = kExitOk;
  if (!AskManager(&command, &exitCode)) return exitCode;
  const uint32_t rc = command.ReturnCode();
  if (rc == 0) {
    std::printf(code == kStartService ? "%s started\n" : "%s stopped\n", name.c_str());
    return kExitOk;
  }
  if (code == kStartService && rc == 1) {
    std::fprintf(stderr, "harborctl: no service named %s\n", name.c_str());
  } else if (code == kStopService && rc == 1) {
    std::fprintf(stderr, "harborctl: %s is not a service the manager runs, or it would not stop\n",
                 name.c_str());
  } else if (rc == kStartFailed) {
    std::fprintf(stderr, "harborctl: %s did not start\n", name.c_str());
  } else if (rc == kNotAvailable) {
    std::fprintf(stderr, "harborctl: the manager is stopping; %s was not started\n", name.c_str());
  } else {
    std::fprintf(stderr, "harborctl: the manager refused to %s %s (0x%08" PRIX32 ")\n", verb,
                 name.c_str(), rc);
  }
  return kExitFailed;
}

int RunStart(int argc, char** argv) {
  return StartOrStop("start", kStartService, argc, argv);
}

int RunStop(int argc, char** argv) {
  return StartOrStop("stop", kStopService, argc, argv);
}

const HarborctlCommand kListCommand("list", "list the services the manager offers", RunList);
const HarborctlCommand kStartCommand("start", "start a service through the manager", RunStart);
const HarborctlCommand kStopCommand("stop", "stop a service through the manager", RunStop);

}  // namespace

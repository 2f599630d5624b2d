// harborctl list / start / stop / enable / disable / delay / reboot / poweroff / shutdown: what
// an operator asks of the service manager, over the bus to its node "SvcMgr".
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "platform/byte_order.h"
#include "stores/service_record.h"
#include "tools/harborctl.h"
#include "tools/harborctl_list.h"
#include "tools/harborctl_parms.h"

namespace {

constexpr uint32_t kListServices = 256;
constexpr uint32_t kStartService = 257;
constexpr uint32_t kStopService = 258;
constexpr uint32_t kReboot = 260;
constexpr uint32_t kDisableService = 268;
constexpr uint32_t kEnableService = 269;
constexpr uint32_t kPowerOff = 270;
constexpr uint32_t kShutdown = 271;
constexpr uint32_t kDelayedStart = 777;
// delay treats kNoSuchService as an unknown name, and enable and disable treat kNoMatchingService
// that way; start and stop compare against a literal 1 instead.
constexpr uint32_t kNoSuchService = 1;
constexpr uint32_t kNoMatchingService = 4;
// The manager runs the system's stop command (up to two tries of two minutes) before it answers.
constexpr uint32_t kSystemStopTimeoutMs = 260000;
// For list this prints "no services available"; for start or stop it is reported as the manager
// stopping.
constexpr uint32_t kNotAvailable = 0xFFFF0001;
constexpr uint32_t kStartFailed = 0xFFFF0003;
// A start may wait for the prestart and then up to a minute for the service's node.
constexpr uint32_t kRequestTimeoutMs = 150000;
// An output item with this name carries a little-endian 32-bit number at byte kVersionOffset. It
// is read as the agent version and not printed as a service.
constexpr const char kVersionRecordName[] = "$$VERSION$$";
constexpr size_t kVersionOffset = 177;

// Asks the manager within a time-out. False, with the message printed and *exitCode set,
// when no reply came.
bool AskWithin(Command* command, int* exitCode, uint32_t timeoutMs = kRequestTimeoutMs) {
  command->SetTimeout(timeoutMs);
  *exitCode = AskManager(*command);
  return *exitCode == kExitOk;
}

// --extended or --json hand the whole job to PrintListing; only the plain listing is done here,
// with command 256.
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
      // list takes no positional words; anything but the two options is a usage error.
      return UsageError("list", "unknown option '%s'", argv[i]);
    }
  }
  if (extended || json) return PrintListing(extended, json);
  Command command(kListServices);
  int exitCode = kExitOk;
  if (!AskWithin(&command, &exitCode)) return exitCode;
  // Unlike other failures, this message goes to stdout, and the exit code 1 matches the help's "1
  // when it lists none".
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
    // Items of any other length are skipped without a message.
    if (command.OutputParmLength(i) != ServiceRecord::kSize) continue;  // not a service item
    const ServiceRecord record =
        ServiceRecord::FromBytes(command.OutputParm(i), command.OutputParmLength(i));
    if (record.name() == kVersionRecordName) {
      // The version number is read from the record's raw bytes, since it is not one of its named
      // fields.
      version = plat::LoadLe32(record.bytes() + kVersionOffset);
      continue;
    }
    // The running state comes from a separate NodeExists check on a node with the service's name
    // at the time of printing, not from the manager's reply.
    const bool running = NodeExists(record.name().c_str()) != 0;
    std::string program = record.gathererName();
    // Program and arguments share one column, joined by a single space only when there are
    // arguments.
    if (!record.arguments().empty()) program += " " + record.arguments();
    std::printf("%-29s  %-8s  %-22s  %s\n", record.name().c_str(), running ? "running" : "stopped",
                FormatServiceFlags(record.flags()).c_str(), program.c_str());
  }
  // The version line appears only when a version item was seen with a non-zero value.
  if (version) std::printf("agent version %" PRIu32 "\n", version);
  return kExitOk;
}

// Reads the one service NAME of a request's command line and asks the manager the command
// (built with its code) for it.
// False, with *exitCode set, when that is all (help shown, a usage error, no answer); help is
// a format with the verb twice.
bool AskForOneService(const char* verb, const char* help, int argc, char** argv, Command* command,
                      std::string* name, int* exitCode) {
  *exitCode = kExitOk;
  // Help is a normal end: it returns false with *exitCode still kExitOk.
  if (WantsHelp(argc, argv)) {
    std::printf(help, verb, verb);
    return false;
  }
  // Exactly one non-empty NAME is required; "" or two names are usage errors.
  if (argc != 1 || argv[0][0] == '\0') {
    *exitCode = UsageError(verb, "%s needs one service NAME", verb);
    return false;
  }
  *name = argv[0];
  // The name is sent with its terminating NUL, so "web" goes out as 4 bytes.
  command->AddInputParm(name->c_str(), static_cast<uint32_t>(name->size() + 1));
  return AskWithin(command, exitCode);
}

int StartOrStop(const char* verb, uint32_t code, int argc, char** argv) {
  static const char kHelp[] =
      "usage: harborctl %s NAME\n"
      "Asks the manager to %s the service NAME (letter case does not matter).\n"
      "Exit 0 done; 1 refused, failed or no such service; 3 the manager is not running.\n";
  Command command(code);
  std::string name;
  int exitCode = kExitOk;
  if (!AskForOneService(verb, kHelp, argc, argv, &command, &name, &exitCode)) {
    return exitCode;
  }
  // The same return code 1 is read differently depending on whether the command was start or stop.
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

// Prints the outcome of a request that names a service; the exit code.
int ServiceOutcome(const char* verb, const std::string& name, uint32_t rc, uint32_t noSuchCode,
                   const char* doneText) {
  if (rc == 0) {
    std::printf("%s %s\n", name.c_str(), doneText);
    return kExitOk;
  }
  if (rc == noSuchCode) {
    std::fprintf(stderr, "harborctl: no service named %s\n", name.c_str());
  } else {
    std::fprintf(stderr, "harborctl: the manager refused to %s %s (0x%08" PRIX32 ")\n", verb,
                 name.c_str(), rc);
  }
  return kExitFailed;
}

int EnableOrDisable(const char* verb, uint32_t code, int argc, char** argv) {
  static const char kHelp[] =
      "usage: harborctl %s NAME\n"
      "Asks the manager to %s every service named exactly NAME (letter case counts).\n"
      "A disabled service cannot be started, and counts as neither running nor available;\n"
      "one that runs is not stopped.\n"
      "Exit 0 done; 1 no such service or refused; 3 the manager is not running.\n";
  Command command(code);
  std::string name;
  int exitCode = kExitOk;
  if (!AskForOneService(verb, kHelp, argc, argv, &command, &name, &exitCode)) {
    return exitCode;
  }
  return ServiceOutcome(verb, name, command.ReturnCode(), kNoMatchingService,
                        code == kDisableService ? "disabled" : "enabled");
}

int RunDisable(int argc, char** argv) {
  return EnableOrDisable("disable", kDisableService, argc, argv);
}

int RunEnable(int argc, char** argv) {
  return EnableOrDisable("enable", kEnableService, argc, argv);
}

// A whole number of seconds, 0 to 4294967295, written in decimal digits only.
bool ParseSeconds(const char* text, uint32_t* seconds) {
  // The 10-character limit keeps the 64-bit accumulator far from overflow, and the range check
  // then rejects values such as "9999999999". Leading zeros count toward the limit: "0000000005"
  // gives 5, "00000000005" fails. "", "+5" and " 5" fail.
  if (!*text || std::strlen(text) > 10) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (value > 0xFFFFFFFFu) return false;
  *seconds = static_cast<uint32_t>(value);
  return true;
}

int RunDelay(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::puts(
        "usage: harborctl delay NAME SECONDS\n"
        "Asks the manager to start the service NAME (letter case does not matter) once SECONDS\n"
        "have passed; the manager looks once a minute. 0 cancels a pending delayed start.\n"
        "Exit 0 scheduled; 1 no such service or refused; 3 the manager is not running.");
    return kExitOk;
  }
  if (argc != 2 || argv[0][0] == '\0') {
    return UsageError("delay", "delay needs a service NAME and a number of SECONDS");
  }
  uint32_t seconds = 0;
  if (!ParseSeconds(argv[1], &seconds)) {
    return UsageError("delay", "SECONDS must be a whole number from 0 to 4294967295, not %s",
                      argv[1]);
  }
  const std::string name = argv[0];
  Command command(kDelayedStart);
  // Two input parms: the name with its NUL, then the seconds as 4 little-endian bytes. 90 seconds
  // is sent as 5a 00 00 00.
  command.AddInputParm(name.c_str(), static_cast<uint32_t>(name.size() + 1));
  uint8_t delay[4];
  plat::StoreLe32(delay, seconds);
  command.AddInputParm(delay, sizeof delay);
  int exitCode = kExitOk;
  if (!AskWithin(&command, &exitCode)) return exitCode;
  // The temporary string behind the done text lives until the end of this full expression, so its
  // c_str() stays valid throughout the call.
  return ServiceOutcome("delay", name, command.ReturnCode(), kNoSuchService,
                        ("starts in " + std::to_string(seconds) + " seconds").c_str());
}

// Takes no arguments, and a zero return code only means the manager answered after trying the stop
// command, not that the computer will stop.
int SystemStop(const char* verb, uint32_t code, int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: harborctl %s\n"
        "Asks the manager to %s the computer through the command configured for it.\n"
        "The manager answers once it has tried; whether the command worked is in its log.\n"
        "Exit 0 asked; 1 no answer or refused; 3 the manager is not running.\n",
        verb, verb);
    return kExitOk;
  }
  if (argc != 0) return UsageError(verb, "%s takes no arguments", verb);
  Command command(code);
  int exitCode = kExitOk;
  // The longer time-out is needed because the manager replies only after running the system's stop
  // command.
  if (!AskWithin(&command, &exitCode, kSystemStopTimeoutMs)) return exitCode;
  if (command.ReturnCode() != 0) {
    std::fprintf(stderr, "harborctl: the manager refused to %s (0x%08" PRIX32 ")\n", verb,
                 command.ReturnCode());
    return kExitFailed;
  }
  std::printf("the manager was asked to %s\n", verb);
  return kExitOk;
}

int RunReboot(int argc, char** argv) {
  return SystemStop("reboot", kReboot, argc, argv);
}

int RunPowerOff(int argc, char** argv) {
  return SystemStop("poweroff", kPowerOff, argc, argv);
}

int RunShutdown(int argc, char** argv) {
  return SystemStop("shutdown", kShutdown, argc, argv);
}

// Each object ties a command word and its one-line summary to its handler through
// HarborctlCommand.
const HarborctlCommand kListCommand("list", "list the services the manager offers", RunList);
const HarborctlCommand kStartCommand("start", "start a service through the manager", RunStart);
const HarborctlCommand kStopCommand("stop", "stop a service through the manager", RunStop);
const HarborctlCommand kDisableCommand("disable", "keep a service from starting", RunDisable);
const HarborctlCommand kEnableCommand("enable", "let a disabled service start again", RunEnable);
const HarborctlCommand kDelayCommand("delay", "start a service after some seconds", RunDelay);
const HarborctlCommand kRebootCommand("reboot", "reboot the computer through the manager",
                                      RunReboot);
const HarborctlCommand kPowerOffCommand("poweroff", "power the computer off through the manager",
                                        RunPowerOff);
const HarborctlCommand kShutdownCommand("shutdown", "shut the computer down through the manager",
                                        RunShutdown);

}  // namespace

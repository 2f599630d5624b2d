// harborctl's command table: each command group lives in its own harborctl_<group>.cpp and
// registers itself with a static HarborctlCommand.
#pragma once

// Exit codes shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// The manager's node ("SvcMgr") is not on the bus.
inline constexpr int kExitNoManager = 3;

struct HarborctlCommand {
  const char* name;     // first word on the command line, e.g. "send", "bag"
  const char* summary;  // one line for the overview
  // Runs the command with the words after its name; returns the process exit code.
  int (*run)(int argc, char** argv);

  HarborctlCommand(const char* name, const char* summary, int (*run)(int, char**));
};

// Prints "harborctl: <message>" and a hint to standard error; returns kExitUsage.
int UsageError(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// True when argv holds "--help" or "-h".
bool WantsHelp(int argc, char** argv);

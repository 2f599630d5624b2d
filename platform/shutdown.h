// The shutdown stand-in: reboot, power off and shut down run the command configured for them
// in the configuration directory. Nothing here ever asks the kernel itself to stop the machine.
//
// The command is the first line of <config>/shutdown-command, a command line in the system's
// dialect (process_command_line.h) whose first word is the program's path; the kind's word
// is added as its last argument.
#pragma once

#include <string>

namespace plat {

enum class ShutdownKind { kReboot, kPowerOff, kShutdown };

// The word for a kind: "reboot", "poweroff" or "shutdown".
const char* ShutdownWord(ShutdownKind kind);

// Runs the configured command with the kind's word and waits for it (at most
// kShutdownCommandTimeoutMs; a command still running then is killed). False, with a readable
// reason in *why, when no command is configured, it cannot be started, or it does not end
// with status 0.
[[nodiscard]] bool RequestShutdown(ShutdownKind kind, std::string* why);

inline constexpr int kShutdownCommandTimeoutMs = 120000;

}  // namespace plat

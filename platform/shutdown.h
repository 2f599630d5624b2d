// The shutdown stand-in: reboot, power off and shut down run the command configured for them
// in the configuration directory. Nothing here ever asks the kernel itself to stop the machine.
#pragma once

#include <string>

namespace plat {

enum class ShutdownKind { kReboot, kPowerOff, kShutdown };

// Runs the configured command with the kind's word ("reboot", "poweroff", "shutdown") and
// waits for it. False, with a readable reason in *why, when no command is configured, it
// cannot be started, or it does not end with status 0.
[[nodiscard]] bool RequestShutdown(ShutdownKind kind, std::string* why);

}  // namespace plat

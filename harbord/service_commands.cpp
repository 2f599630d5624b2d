// The commands that start (257) and stop (258) a service by name.
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"

namespace {

void StartServiceCommand(ServiceManagerNode& node, Command& command) {
  command.SetReturnCode(RC_START_FAILED);  // TODO(skeleton)
}

void StopServiceCommand(ServiceManagerNode& node, Command& command) {
  command.SetReturnCode(1);  // TODO(skeleton)
}

}  // namespace

void RegisterServiceCommands(CommandTable& table) {
  table.Register(257, StartServiceCommand, kCommandWaitsForPrestart);
  table.Register(258, StopServiceCommand);
}

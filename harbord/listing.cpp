// The service listing (256): one output parameter per available service.
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"

namespace {

void ListAvailableServices(ServiceManagerNode& node, Command& command) {
  command.SetReturnCode(RC_NOT_AVAILABLE);  // TODO(skeleton)
}

}  // namespace

void RegisterListingCommands(CommandTable& table) {
  table.Register(256, ListAvailableServices, kCommandWaitsForPrestart);
}

// The commands that start (257) and stop (258) a service by name.
#include <strings.h>

#include "harbord/command_parms.h"
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"

namespace {

// Return codes of the stop when the service is missing or did not stop.
constexpr uint32_t RC_NO_SUCH_SERVICE = 1;

void StartServiceCommand(ServiceManagerNode& node, Command& command) {
  const std::string name = InputText(command, 0);
  Service* service = name.empty() ? nullptr : node.Services().FindService(name.c_str());
  if (!service) {
    command.SetReturnCode(RC_NO_SUCH_SERVICE);
    return;
  }
  command.SetReturnCode(service->StartService(0) ? 0 : RC_START_FAILED);
}

void StopServiceCommand(ServiceManagerNode& node, Command& command) {
  const std::string name = InputText(command, 0);
  if (strcasecmp(name.c_str(), kNeverStoppedServiceName) == 0) {
    command.SetReturnCode(0);
    return;
  }
  Service* service = name.empty() ? nullptr : node.Services().FindService(name.c_str());
  command.SetReturnCode(service && service->StopService() ? 0 : RC_NO_SUCH_SERVICE);
}

}  // namespace

void RegisterServiceCommands(CommandTable& table) {
  table.Register(kCmdStartService, StartServiceCommand, kCommandWaitsForPrestart);
  table.Register(kCmdStopService, StopServiceCommand);
}

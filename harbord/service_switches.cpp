// Services by their exact name: the records of 263 and the forced disable and enable.
#include "harbord/service_switches.h"

#include <string>
#include <vector>

#include "harbord/command_parms.h"
#include "harbord/log.h"
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"
#include "harbord/service.h"
#include "harbord/service_table.h"

namespace {

constexpr uint32_t RC_PARAMETER_EMPTY = 3;
constexpr uint32_t RC_NO_MATCH = 4;

void RecordsByNameCommand(ServiceManagerNode& node, Command& command) {
  // 0 even when no name matches: the reply then simply has no output parameters.
  command.SetReturnCode(0);
  AddRecordsByName(node.Services(), command);
}

void DisableCommand(ServiceManagerNode& node, Command& command) {
  ForceEnableDisable(node.Services(), command, 1);
}

void EnableCommand(ServiceManagerNode& node, Command& command) {
  ForceEnableDisable(node.Services(), command, 0);
}

}  // namespace

// Names compare exactly and case-sensitively; records come out in table order, not request order,
// and a service asked for twice is still added once, because of the break.
void AddRecordsByName(ServiceTable& table, Command& command) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < command.InputParmCount(); ++i) names.push_back(InputText(command, i));
  // The names are read out of the command before the lock is taken, so the lock covers only the
  // walk.
  SemaphoreLock lock(table.Lock());
  for (Service* service : table.Walk()) {
    for (const std::string& name : names) {
      if (service->name.empty() || name != service->name) continue;
      command.AddOutputParm(service->record.bytes(), static_cast<uint32_t>(ServiceRecord::kSize));
      break;
    }
  }
}

// disable is stored as it is in Service::disabled: 1 disables, 0 enables.
void ForceEnableDisable(ServiceTable& table, Command& command, int disable) {
  const std::string name = InputText(command, 0);
  if (name.empty()) {
    command.SetReturnCode(RC_PARAMETER_EMPTY);
    return;
  }
  // Starts as no match and turns 0 at the first match; every service with that exact name is
  // switched, not only the first one.
  command.SetReturnCode(RC_NO_MATCH);
  SemaphoreLock lock(table.Lock());
  for (Service* service : table.Walk()) {
    if (service->name != name) continue;
    // Only the flag changes: a running process is not stopped, but IsStarted, IsAvailable and
    // StartService treat the service as off at once.
    service->disabled = disable;
    LogPrint(disable ? "SvcMgr::ForceEnableDisable %s is DISABLED."
                     : "SvcMgr::ForceEnableDisable %s is ENABLED.",
             service->name.c_str());
    command.SetReturnCode(0);
  }
}

void RegisterServiceSwitchCommands(CommandTable& table) {
  // Each waits for the prestart: until then the table is still being filled by its thread.
  table.Register(kCmdRecordsByName, RecordsByNameCommand, kCommandWaitsForPrestart);
  table.Register(kCmdDisableService, DisableCommand, kCommandWaitsForPrestart);
  table.Register(kCmdEnableService, EnableCommand, kCommandWaitsForPrestart);
}

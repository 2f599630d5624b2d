// The list of the manager's rooms that answer commands: one line per room.
#include "harbord/manager_commands.h"

void RegisterManagerCommands(CommandTable& table) {
  RegisterListingCommands(table);
  RegisterServiceCommands(table);
  RegisterRegistrationCommands(table);
  RegisterDelayedStartCommands(table);
  RegisterRebootCommands(table);
  RegisterServiceSwitchCommands(table);
  RegisterDistConfigCommands(table);
}

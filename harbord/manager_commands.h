// The rooms of the manager that answer commands: each registers its codes and hooks here.
#pragma once

class CommandTable;

// Every code that "SvcMgr" answers: calls each room's registration below.
void RegisterManagerCommands(CommandTable& table);

// 257 start and 258 stop of a service (service_commands.cpp).
void RegisterServiceCommands(CommandTable& table);
// 256 the service listing (listing.cpp).
void RegisterListingCommands(CommandTable& table);
// 512 to 515, 774 and 775: server registrations and their subscribers (registration_commands.cpp).
void RegisterRegistrationCommands(CommandTable& table);
// 777 the delayed start and its countdown at each period (delayed_start.cpp).
void RegisterDelayedStartCommands(CommandTable& table);
// 260, 270, 271, 275, 276 the reboot family and 778 the network wake-up (reboot.cpp).
void RegisterRebootCommands(CommandTable& table);
// 263 records by name, 268 disable and 269 enable (service_switches.cpp).
void RegisterServiceSwitchCommands(CommandTable& table);
// 768 to 773 the distributed configuration records (dist_config_commands.cpp).
void RegisterDistConfigCommands(CommandTable& table);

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
// 768 to 773 the distributed configuration records (dist_config_commands.cpp).
void RegisterDistConfigCommands(CommandTable& table);

// Services by their exact name: their configuration records (263), and the forced disable
// (268) and enable (269) that keep a service from starting or let it start again.
#pragma once

#include <cstdint>

class Command;
class ServiceTable;

inline constexpr uint32_t kCmdRecordsByName = 263;
inline constexpr uint32_t kCmdDisableService = 268;
inline constexpr uint32_t kCmdEnableService = 269;

// Adds, as output parameters, the 193-byte record (current flags) of every service whose name
// equals one of the command's input parameters exactly (letter case counts), each service
// once, in walk order. Takes the table's lock.
void AddRecordsByName(ServiceTable& table, Command& command);

// Sets `disabled` of every service named exactly as input parameter 0. Return code 3 when the
// parameter is empty, 4 when no service has the name, else 0.
void ForceEnableDisable(ServiceTable& table, Command& command, int disable);

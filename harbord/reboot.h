// The reboot family (reboot, power off, shut down, and the requests that only arm the reboot
// count) and the wake-up of the bus's network component.
#pragma once

#include <cstdint>

class Command;

inline constexpr uint32_t kCmdReboot = 260;
inline constexpr uint32_t kCmdPowerOff = 270;
inline constexpr uint32_t kCmdShutdown = 271;
inline constexpr uint32_t kCmdRebootType4 = 275;
inline constexpr uint32_t kCmdRebootType6 = 276;
inline constexpr uint32_t kCmdWakeNetwork = 778;

// Kinds of system stop, as requested.
inline constexpr int kRebootTypeReboot = 0;
inline constexpr int kRebootTypePowerOff = 1;
inline constexpr int kRebootTypeShutdown = 2;
// A type with this bit only sets the reboot count.
inline constexpr int kRebootTypeCountOnly = 4;

// The network component's window, and the message that wakes it.
inline constexpr const char kNetworkWindowClass[] = "QORIPCNetworkIPC";
inline constexpr const char kNetworkWindowTitle[] = "IT_Solvane";
inline constexpr uint32_t kMsgWakeNetwork = 0x467;

// Asks for the system stop of rebootType (or, with the count-only bit, sets the reboot count
// to 10 and nothing else). The command's return code is left as it is.
void RebootSystem(const Command& command, int rebootType);
// Carries out the last requested stop through the shutdown stand-in; a failure is logged
// and the manager goes on.
void CheckForReboot();

// The last requested kind and the reboot count (process-wide; read by tests and the log).
int16_t CurrentRebootType();
int16_t CurrentRebootCount();

// The reboot family through the shutdown stand-in, and the network component's wake-up.
#include "harbord/reboot.h"

#include <cerrno>
#include <string>

#include "harbord/log.h"
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"
#include "platform/shutdown.h"
#include "platform/window.h"

namespace {

constexpr int16_t kArmedRebootCount = 10;

int16_t g_rebootType = 0;
int16_t g_rebootCount = 0;

// One attempt at the stop; logs why it failed. The system-error part of the failure line is
// errno as the stand-in left it (0 when the failure was no system call's).
bool TryShutdown(plat::ShutdownKind kind, int* error) {
  std::string why;
  errno = 0;
  const bool done = plat::RequestShutdown(kind, &why);
  *error = errno;
  if (!done) LogPrint("\nServiceManagerNode::CheckForReboot %s", why.c_str());
  return done;
}

void RebootCommand(ServiceManagerNode&, Command& command) {
  RebootSystem(command, kRebootTypeReboot);
}
void PowerOffCommand(ServiceManagerNode&, Command& command) {
  RebootSystem(command, kRebootTypePowerOff);
}
void ShutdownCommand(ServiceManagerNode&, Command& command) {
  RebootSystem(command, kRebootTypeShutdown);
}
void RebootType4Command(ServiceManagerNode&, Command& command) {
  RebootSystem(command, 4);
}
void RebootType6Command(ServiceManagerNode&, Command& command) {
  RebootSystem(command, 6);
}

void WakeNetworkCommand(ServiceManagerNode&, Command&) {
  // The component is a separate program and may not run: then nothing is posted, and the
  // request is answered all the same.
  const plat::WindowHandle window = plat::FindWindow(kNetworkWindowClass, kNetworkWindowTitle);
  if (window) plat::PostMessage(window, kMsgWakeNetwork, 0, 0);
}

}  // namespace

void RebootSystem(const Command& command, int rebootType) {
  if (rebootType & kRebootTypeCountOnly) {
    g_rebootCount = kArmedRebootCount;
    return;
  }
  const char* sender = command.DestinationAddress();
  LogPrint("RebootSystem. receive cmd with dest addr=%s.reboot_type=%d\n", sender ? sender : "",
           rebootType);
  // The stand-in needs no privilege of the process: the configured command does the work.
  g_rebootType = static_cast<int16_t>(rebootType);
  LogPrint("RebootSystem.set RebootCount=%d\n", static_cast<int>(g_rebootCount));
  CheckForReboot();
}

void CheckForReboot() {
  LogPrint("ServiceManagerNode::CheckForReboot entry!");
  LogPrint("\nServiceManagerNode::CheckForReboot.RebootType=%d", static_cast<int>(g_rebootType));
  plat::ShutdownKind kind;
  switch (g_rebootType) {
    case kRebootTypeReboot:
      LogPrint("\nServiceManagerNode::CheckForReboot Doing REBOOT");
      kind = plat::ShutdownKind::kReboot;
      break;
    case kRebootTypePowerOff:
      LogPrint("\nServiceManagerNode::CheckForReboot Doing POWEROFF");
      kind = plat::ShutdownKind::kPowerOff;
      break;
    case kRebootTypeShutdown:
      LogPrint("\nServiceManagerNode::CheckForReboot Doing SHUTDOWN");
      kind = plat::ShutdownKind::kShutdown;
      break;
    default:
      return;
  }
  int error = 0;
  const bool done = TryShutdown(kind, &error);
  LogPrint("\nServiceManagerNode::CheckForReboot ExitWindowsEx returned = %d", done ? 1 : 0);
  if (done) return;
  LogPrint("\nServiceManagerNode::CheckForReboot ExitWindowsEx GetLastError=%d", error);
  // The second way of the system is one more attempt of the same stand-in.
  if (TryShutdown(kind, &error)) return;
  LogPrint(
      "\nServiceManagerNode::CheckForReboot InitiateSystemShutdown returned = %d, "
      "GetLastError()=%d",
      0, error);
}

int16_t CurrentRebootType() {
  return g_rebootType;
}

int16_t CurrentRebootCount() {
  return g_rebootCount;
}

void RegisterRebootCommands(CommandTable& table) {
  table.Register(kCmdReboot, RebootCommand);
  table.Register(kCmdPowerOff, PowerOffCommand);
  table.Register(kCmdShutdown, ShutdownCommand);
  table.Register(kCmdRebootType4, RebootType4Command);
  table.Register(kCmdRebootType6, RebootType6Command);
  table.Register(kCmdWakeNetwork, WakeNetworkCommand);
}

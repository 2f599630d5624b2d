// Delayed starts: command 777 sets a service's delay, the node's period counts it down and
// starts the service when it has run out.
#include "harbord/delayed_start.h"

#include <memory>
#include <string>

#include "harbord/command_parms.h"
#include "harbord/log.h"
#include "harbord/manager_clock.h"
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"
#include "harbord/service.h"
#include "harbord/service_table.h"

namespace {

constexpr uint32_t RC_NO_SUCH_SERVICE = 1;
constexpr uint32_t RC_PARAMETER_TOO_SHORT = 2;

class DelayedStartRoom : public NodeRoom {
 public:
  DelayedStartSchedule schedule;
};

void SetStartDelay(ServiceManagerNode& node, Command& command) {
  const std::string name = InputText(command, 0);
  Service* service = name.empty() ? nullptr : node.Services().FindService(name.c_str());
  if (!service) {
    command.SetReturnCode(RC_NO_SUCH_SERVICE);
    return;
  }
  int32_t seconds = 0;
  if (!InputInt32(command, 1, 0, &seconds)) {
    // Without its number of seconds the request says nothing to schedule.
    command.SetReturnCode(RC_PARAMETER_TOO_SHORT);
    return;
  }
  // The number is taken as an unsigned 32-bit count of seconds.
  service->startDelay = static_cast<int64_t>(static_cast<uint32_t>(seconds));
  LogPrint("\nService::SetStartDelay %s in %lld seconds", service->name.c_str(),
           static_cast<long long>(service->startDelay));
  command.SetReturnCode(0);
}

void StartDelayedServices(ServiceManagerNode& node) {
  // Until the prestart has filled the table no delay can have been set (777 waits for it),
  // and the table must not be walked while the prestart thread may still insert.
  if (!node.PrestartComplete()) return;
  auto* room = static_cast<DelayedStartRoom*>(node.Room(RoomSlot::kDelayedStart));
  if (!room) return;
  const int64_t elapsed = room->schedule.ElapsedSeconds();
  for (Service* service : TakeDueDelayedStarts(node.Services(), elapsed)) {
    service->StartService(0);
  }
}

void CreateRoom(ServiceManagerNode& node) {
  node.SetRoom(RoomSlot::kDelayedStart, std::make_unique<DelayedStartRoom>());
}

}  // namespace

int64_t DelayedStartSchedule::ElapsedSeconds() {
  const uint64_t now = Clock().MonotonicMs();
  if (!started_) {
    started_ = true;
    referenceMs_ = now;
    return 0;
  }
  const uint64_t seconds = now > referenceMs_ ? (now - referenceMs_) / 1000 : 0;
  referenceMs_ += seconds * 1000;
  return static_cast<int64_t>(seconds);
}

std::vector<Service*> TakeDueDelayedStarts(ServiceTable& table, int64_t elapsedSeconds) {
  std::vector<Service*> due;
  for (Service* service : table.Walk()) {
    if (service->startDelay <= 0) continue;
    if (service->startDelay <= elapsedSeconds) {
      service->startDelay = 0;
      due.push_back(service);
    } else {
      service->startDelay -= elapsedSeconds;
    }
  }
  return due;
}

void RegisterDelayedStartCommands(CommandTable& table) {
  table.Register(kCmdDelayedStart, SetStartDelay, kCommandWaitsForPrestart);
  table.AddStartHook(CreateRoom);
  table.AddPeriodicHook(StartDelayedServices);
}

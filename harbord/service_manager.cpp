// ServiceManager::Initialize: the start-up steps after the single-instance check.
#include "harbord/service_manager.h"

#include "harbord/log.h"
#include "harbord/manager_clock.h"
#include "harbord/manager_node.h"
#include "harbord/registrations.h"
#include "harbord/service_process.h"

ServiceManager* g_serviceManager = nullptr;
ServiceManagerNode* svcmgr = nullptr;

ServiceManager::~ServiceManager() = default;

void ServiceManager::Initialize(int doPrestartServices) {
  LogPrint("\nServiceManager::Initialize doPrestartServices:%d", doPrestartServices);
  // Made before the node exists; only the first call in a process does anything.
  RegisterServiceProcessOnce();
  // svcmgr is kept even when it reports not registered: the failure is only logged and the
  // remaining steps still run on it.
  svcmgr = new ServiceManagerNode(doPrestartServices);
  LogPrint("\nServiceManagerNode is created!svcmgr->IsActive()=%d", svcmgr->IsActive());
  if (!svcmgr->IsRegistered()) LogPrint("Error creating svcmgr!");
  svcmgr->SetPeriod(Limits().periodMs);
  // The process registrations load last, once the node and its period are set.
  ProcessRegistrations().Load();
}

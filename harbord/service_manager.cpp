// ServiceManager::Initialize: the start-up steps after the single-instance check.
#include "harbord/service_manager.h"

#include "harbord/log.h"
#include "harbord/service_process.h"

ServiceManager* g_serviceManager = nullptr;

ServiceManager::~ServiceManager() = default;

void ServiceManager::Initialize(int doPrestartServices) {
  LogPrint("\nServiceManager::Initialize doPrestartServices:%d", doPrestartServices);
  RegisterServiceProcessOnce();
}

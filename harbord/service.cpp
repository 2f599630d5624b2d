// Service: the configuration record of one service, and its start, stop and shutdown.
#include "harbord/service.h"

#include "harbord/service_table.h"

Service::Service(uint8_t isJavaSubagent) : isJavaSubagent(isJavaSubagent) {}

Service::~Service() = default;

bool Service::pinit(ServiceTable& table, const uint8_t* record, size_t length) {
  return false;  // TODO(skeleton)
}

bool Service::IsStarted() const {
  return false;  // TODO(skeleton)
}

bool Service::IsAvailable() const {
  return false;  // TODO(skeleton)
}

int Service::StartService(int initFlag) {
  return 0;  // TODO(skeleton)
}

bool Service::StopService() {
  return false;  // TODO(skeleton)
}

void Service::shutdownService() {}

bool Service::IsSvcProcess() const {
  return false;  // TODO(skeleton)
}

void TerminateChildProcesses() {}

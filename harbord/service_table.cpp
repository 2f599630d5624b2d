// The service table: the ring of services, lookups by name, and the stop of all services.
#include "harbord/service_table.h"

#include <strings.h>

#include <poll.h>

#include "harbord/log.h"
#include "harbord/manager_clock.h"
#include "harbord/start_wait.h"
#include "noderuntime/ipc_binding.h"
#include "platform/process.h"

namespace {

// Sleeps until the process ends or ms have passed. A process that is not a child of ours has
// no exit descriptor: then the whole time is slept.
void WaitForProcessEnd(uint32_t processId, uint32_t ms) {
  pollfd watched{};
  watched.fd = plat::ProcessExitDescriptor(processId);
  watched.events = POLLIN;
  const uint64_t start = Clock().MonotonicMs();
  for (;;) {
    const uint64_t passed = Clock().MonotonicMs() - start;
    if (passed >= ms) return;
    const int left = static_cast<int>(ms - passed);
    const int ready = watched.fd >= 0 ? poll(&watched, 1, left) : poll(nullptr, 0, left);
    if (ready > 0) return;
  }
}

}  // namespace

ServiceTable::ServiceTable(ServiceNode* sender) : sender_(sender) {}

ServiceTable::~ServiceTable() {
  SemaphoreLock lock(lock_);
  while (Service* service = RemoveHead()) delete service;
}

void ServiceTable::Insert(Service* service) {
  SemaphoreLock lock(lock_);
  service->table_ = this;
  if (!head_) {
    head_ = service;
    service->next = service;
    service->prev = service;
    return;
  }
  service->prev = head_;
  service->next = head_->next;
  head_->next->prev = service;
  head_->next = service;
}

Service* ServiceTable::FindService(const char* name) const {
  if (!name || !head_) return nullptr;
  Service* service = head_;
  do {
    if (strcasecmp(service->name.c_str(), name) == 0) return service;
    service = service->next;
  } while (service != head_);
  return nullptr;
}

std::vector<Service*> ServiceTable::Walk() const {
  std::vector<Service*> order;
  if (!head_) return order;
  Service* service = head_;
  do {
    order.push_back(service);
    service = service->next;
  } while (service != head_);
  return order;
}

size_t ServiceTable::Count() const {
  return Walk().size();
}

Service* ServiceTable::RemoveHead() {
  Service* removed = head_;
  if (!removed) return nullptr;
  if (removed->next == removed) {
    head_ = nullptr;
  } else {
    removed->prev->next = removed->next;
    removed->next->prev = removed->prev;
    head_ = removed->prev;
  }
  removed->next = removed->prev = nullptr;
  removed->table_ = nullptr;
  return removed;
}

Service* ServiceTable::FirstRunning() const {
  if (!head_) return nullptr;
  Service* service = head_;
  do {
    if (service->processId != 0 &&
        (NodeExists(service->name.c_str()) != 0 || service->IsSvcProcess())) {
      return service;
    }
    service = service->next;
  } while (service != head_);
  return nullptr;
}

void ServiceTable::CleanUpServices() {
  SemaphoreLock lock(lock_);
  for (Service* service : Walk()) service->shutdownService();
  // The polls of the stop: each ends early when the service it waits for ends, and the next
  // looks again from that service on. Only the limits decide when to kill.
  bool allEnded = true;
  if (head_) {
    allEnded = false;
    const ManagerLimits& limits = Limits();
    for (uint32_t poll = 0; poll < limits.stopPolls; ++poll) {
      Service* running = FirstRunning();
      if (!running) {
        allEnded = true;
        break;
      }
      head_ = running;
      LogPrint("Service::CleanUpServices Waiting for service %s to stop", running->name.c_str());
      WaitForProcessEnd(running->processId, limits.stopPollMs);
    }
    if (!allEnded && !FirstRunning()) allEnded = true;
  }
  if (!allEnded) {
    for (Service* service : Walk()) {
      if (service->processId == 0) continue;
      // Only a process that is still the one we started: a pid reused by another program is
      // never killed.
      if (!service->IsSvcProcess()) continue;
      LogPrint("Service::CleanUpServices Abnormally killing service %s on PID: %d",
               service->name.c_str(), static_cast<int>(service->processId));
      plat::TerminateProcess(service->processId);
    }
  }
  TerminateChildProcesses();
  LogPrint("Service::CleanUpServices All services have been stopped");
  while (Service* service = RemoveHead()) delete service;
}

void ServiceTable::RequestStop() {
  stopRequested_.store(true);
  std::lock_guard<std::mutex> guard(waitersLock_);
  for (uint32_t thread : waiters_) WakeStartWait(thread);
}

void ServiceTable::AddWaiter(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(waitersLock_);
  waiters_.push_back(threadId);
}

void ServiceTable::RemoveWaiter(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(waitersLock_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == threadId) {
      waiters_.erase(it);
      return;
    }
  }
}

bool ServiceTable::StopRequested() const {
  return stopRequested_.load();
}

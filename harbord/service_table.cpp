// The service table: the ring of services, lookups by name, and the stop of all services.
#include "harbord/service_table.h"

#include <strings.h>

#include "harbord/log.h"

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

void ServiceTable::CleanUpServices() {
  // TODO(skeleton): stop, wait and kill.
  SemaphoreLock lock(lock_);
  while (Service* service = RemoveHead()) delete service;
}

void ServiceTable::RequestStop() {
  stopRequested_.store(true);
}

bool ServiceTable::StopRequested() const {
  return stopRequested_.load();
}

// ServiceTable: the ring of every service the manager knows, its lock, lookups by name, and
// the stop of all services at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "harbord/service.h"
#include "noderuntime/semaphore.h"

class ServiceNode;

class ServiceTable {
 public:
  // sender: the node that commands to other nodes (the Java agent) go through; may be null,
  // and then such commands fail.
  explicit ServiceTable(ServiceNode* sender);
  virtual ~ServiceTable();  // deletes the services that are left, without stopping them
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // The table's lock (recursive). Insertion, removal, the prestart, cleanup and the listing
  // hold it; lookups by name do not.
  MutexSemaphore& Lock() { return lock_; }

  // Takes ownership; the service goes directly after the head (the first becomes the head),
  // so a walk meets the first-created service, then the others from the newest back.
  void Insert(Service* service);
  // The first service in walk order whose name equals `name` ignoring letter case; borrowed.
  Service* FindService(const char* name) const;
  // Every service in walk order (from the head round to it), borrowed.
  std::vector<Service*> Walk() const;
  bool Empty() const { return head_ == nullptr; }
  size_t Count() const;

  // Asks every service to end, waits for them (the stop limits of Limits()), kills what is
  // left and every other child process, then deletes every service.
  void CleanUpServices();

  // The manager is going away: starts not begun yet are skipped (they fail), and a start
  // that waits for its service's node stops waiting. Any thread may call it; it cannot be
  // undone.
  void RequestStop();
  bool StopRequested() const;
  // Threads that wait in a start, woken by RequestStop.
  void AddWaiter(uint32_t threadId);
  void RemoveWaiter(uint32_t threadId);

  ServiceNode* Sender() const { return sender_; }

 private:
  // The head moves to its predecessor when removed.
  Service* RemoveHead();
  // From the head: the first service whose process still runs (its node, or our child).
  Service* FirstRunning() const;

  ServiceNode* sender_;
  Service* head_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::mutex waitersLock_;
  std::vector<uint32_t> waiters_;
  MutexSemaphore lock_;
};

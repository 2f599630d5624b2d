// MutexSemaphore and EventSemaphore: the runtime's unnamed, process-local re-entrant lock and
// manual-reset event.
#pragma once

#include <cstdint>
#include <memory>

namespace plat {
class Mutex;
class Event;
}  // namespace plat

class MutexSemaphore {
 public:
  // A non-zero initialOwner makes the creating thread the owner.
  explicit MutexSemaphore(int initialOwner = 0);
  virtual ~MutexSemaphore();
  MutexSemaphore(const MutexSemaphore&) = delete;
  MutexSemaphore& operator=(const MutexSemaphore&) = delete;

  // True only for the ordinary signalled result: a time-out, a failure or an abandoned mutex
  // give false.
  bool Wait();
  bool Wait(uint32_t ms);
  bool Release();
  bool IsValid() const { return handle_ != nullptr; }

 private:
  std::unique_ptr<plat::Mutex> handle_;
};

class EventSemaphore {
 public:
  explicit EventSemaphore(int initialState = 0);
  virtual ~EventSemaphore();
  EventSemaphore(const EventSemaphore&) = delete;
  EventSemaphore& operator=(const EventSemaphore&) = delete;

  bool Set();
  bool Reset();
  bool Wait();
  bool Wait(uint32_t ms);
  bool IsValid() const { return handle_ != nullptr; }

 private:
  std::unique_ptr<plat::Event> handle_;
};

// Holds a MutexSemaphore for one scope.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(MutexSemaphore& mutex) : mutex_(mutex) { mutex_.Wait(); }
  ~SemaphoreLock() { mutex_.Release(); }
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

 private:
  MutexSemaphore& mutex_;
};

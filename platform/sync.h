// Unnamed, process-local synchronisation objects: a re-entrant mutex with timed wait and
// owner tracking, and an event that is either manual-reset or auto-reset.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class WaitResult {
  kSignalled,  // the ordinary success
  kTimeout,
  kAbandoned,  // the owner thread ended while holding the mutex; the waiter now owns it
  kFailed,
};

// Re-entrant for its owning thread: every successful Wait needs one Release.
class Mutex {
 public:
  explicit Mutex(bool initialOwner);
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  WaitResult Wait(uint32_t timeoutMs = kInfinite);
  // False, and nothing changes, when the calling thread does not own the mutex.
  bool Release();

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  pid_t owner_ = 0;  // Linux thread id of the owner, 0 when free
  uint32_t depth_ = 0;
};

class Event {
 public:
  Event(bool manualReset, bool initiallySet);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Set();
  bool Reset();
  // An auto-reset event releases one waiter and clears itself; a manual-reset one stays set.
  WaitResult Wait(uint32_t timeoutMs = kInfinite);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  const bool manualReset_;
  bool set_;
};

// Linux thread id of the calling thread.
pid_t CurrentThreadId();

}  // namespace plat

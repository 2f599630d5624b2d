// Mutex and event on top of the standard library; the mutex notices an owner thread that
// ended without releasing it, as callers of a re-entrant lock expect.
#include "platform/sync.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace plat {
namespace {

bool ThreadAlive(pid_t tid) {
  return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

// How often a waiter looks whether a silent owner has died. Only contended waits pay this,
// and a release wakes the waiter at once; the check matters only for abandoned mutexes.
constexpr auto kOwnerCheck = std::chrono::milliseconds(50);

// The thread id is asked for on every lock, so it is kept per thread. A child made by fork
// runs on a thread with a new id (its pid), so the kept one is forgotten there.
thread_local pid_t t_threadId = 0;
void ForgetThreadId() {
  t_threadId = 0;
}
[[maybe_unused]] const bool kForgetsOnFork = pthread_atfork(nullptr, nullptr, ForgetThreadId) == 0;

}  // namespace

pid_t CurrentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<pid_t>(syscall(SYS_gettid));
  return t_threadId;
}

Mutex::Mutex(bool initialOwner) {
  if (initialOwner) {
    owner_ = CurrentThreadId();
    depth_ = 1;
  }
}

WaitResult Mutex::Wait(uint32_t timeoutMs) {
  const pid_t self = CurrentThreadId();
  std::unique_lock<std::mutex> guard(lock_);
  if (owner_ == self) {
    ++depth_;
    return WaitResult::kSignalled;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (owner_ != 0) {
    if (!ThreadAlive(owner_)) {
      owner_ = self;
      depth_ = 1;
      return WaitResult::kAbandoned;
    }
    auto slice = std::chrono::steady_clock::now() + kOwnerCheck;
    if (timeoutMs != kInfinite) {
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
      if (deadline < slice) slice = deadline;
    }
    freed_.wait_until(guard, slice);
  }
  owner_ = self;
  depth_ = 1;
  return WaitResult::kSignalled;
}

bool Mutex::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  if (owner_ != CurrentThreadId() || depth_ == 0) return false;
  if (--depth_ == 0) {
    owner_ = 0;
    freed_.notify_one();
  }
  return true;
}

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

bool Event::Set() {
  std::lock_guard<std::mutex> guard(lock_);
  set_ = true;
  if (manualReset_) {
    changed_.notify_all();
  } else {
    changed_.notify_one();
  }
  return true;
}

bool Event::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  set_ = false;
  return true;
}

WaitResult Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  auto ready = [this] { return set_; };
  if (timeoutMs == kInfinite) {
    changed_.wait(guard, ready);
  } else if (!changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
    return WaitResult::kTimeout;
  }
  if (!manualReset_) set_ = false;
  return WaitResult::kSignalled;
}

}  // namespace plat

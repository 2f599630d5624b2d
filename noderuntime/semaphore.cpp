// MutexSemaphore and EventSemaphore over the platform layer's mutex and event.
#include "noderuntime/semaphore.h"

#include <new>

#include "platform/sync.h"

// A failed nothrow allocation leaves handle_ null; every method then returns false, and IsValid
// reports it.
MutexSemaphore::MutexSemaphore(int initialOwner)
    : handle_(new (std::nothrow) plat::Mutex(initialOwner != 0)) {}

MutexSemaphore::~MutexSemaphore() = default;

bool MutexSemaphore::Wait() {
  return Wait(plat::kInfinite);
}

bool MutexSemaphore::Wait(uint32_t ms) {
  // Any platform result other than kSignalled, including a time-out or an abandoned mutex, becomes
  // false.
  return handle_ && handle_->Wait(ms) == plat::WaitResult::kSignalled;
}

// Without a handle this fails; otherwise the platform mutex decides whether this thread may
// release.
bool MutexSemaphore::Release() {
  return handle_ && handle_->Release();
}

// A manual-reset event: once Set, it stays signalled for every waiter until Reset.
EventSemaphore::EventSemaphore(int initialState)
    : handle_(new (std::nothrow) plat::Event(/*manualReset=*/true, initialState != 0)) {}

EventSemaphore::~EventSemaphore() = default;

bool EventSemaphore::Set() {
  return handle_ && handle_->Set();
}
bool EventSemaphore::Reset() {
  return handle_ && handle_->Reset();
}
bool EventSemaphore::Wait() {
  return Wait(plat::kInfinite);
}

bool EventSemaphore::Wait(uint32_t ms) {
  return handle_ && handle_->Wait(ms) == plat::WaitResult::kSignalled;
}

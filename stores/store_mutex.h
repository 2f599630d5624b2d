// The stores' own re-entrant lock, annotated for clang's thread-safety analysis. The stores
// keep to the standard library here so that they need nothing of the node runtime.
#pragma once

#include <mutex>

#if defined(__clang__)
#define STORE_TSA(x) __attribute__((x))
#else
#define STORE_TSA(x)
#endif

#define STORE_CAPABILITY(x) STORE_TSA(capability(x))
#define STORE_SCOPED_CAPABILITY STORE_TSA(scoped_lockable)
#define STORE_GUARDED_BY(x) STORE_TSA(guarded_by(x))
#define STORE_REQUIRES(...) STORE_TSA(requires_capability(__VA_ARGS__))
#define STORE_ACQUIRE(...) STORE_TSA(acquire_capability(__VA_ARGS__))
#define STORE_RELEASE(...) STORE_TSA(release_capability(__VA_ARGS__))
#define STORE_EXCLUDES(...) STORE_TSA(locks_excluded(__VA_ARGS__))
#define STORE_NO_TSA STORE_TSA(no_thread_safety_analysis)

namespace bag {

// Re-entrant for its owning thread: a rebuild that starts inside an operation of the same
// thread takes the locks it already holds.
class STORE_CAPABILITY("mutex") StoreMutex {
 public:
  void Lock() STORE_ACQUIRE() { mutex_.lock(); }
  void Unlock() STORE_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a StoreMutex for one scope.
class STORE_SCOPED_CAPABILITY StoreLock {
 public:
  explicit StoreLock(StoreMutex& mutex) STORE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~StoreLock() STORE_RELEASE() { mutex_.Unlock(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  StoreMutex& mutex_;
};

}  // namespace bag

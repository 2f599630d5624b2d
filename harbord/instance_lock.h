// harbord's single-instance lock: one manager per installation (a lock on a file in its data
// directory, whatever runtime directory each process uses) and one per bus (the named mutex
// of the runtime directory, since both would be "SvcMgr"). Held until the process ends.
#pragma once

#include <string>

enum class InstanceLock {
  kHeld,            // this process is the one instance
  kAlreadyRunning,  // another process holds it
  kFailed,          // it could not be taken: *why says what stood in the way
};

// The installation's lock file in dataDirectory.
inline constexpr char kInstanceLockFile[] = "svcmgr.lock";

// Takes the installation's lock in dataDirectory, then the runtime's named mutex. Fails
// closed: a lock that cannot be made is kFailed, never taken as free.
InstanceLock TakeInstanceLock(const std::string& dataDirectory, const char* mutexName,
                              std::string* why);

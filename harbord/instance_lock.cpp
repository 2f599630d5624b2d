// The installation lock is flock on a file in the data directory: the kernel drops it with the
// process, however it ends. The file stays, so that no process ever locks a file another one
// is removing.
#include "harbord/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/named_mutex.h"
#include "platform/runtime.h"

namespace {

// Held for the life of the process; never closed.
int g_installationLock = -1;
plat::NamedMutex* g_runtimeMutex = nullptr;

InstanceLock LockInstallation(const std::string& dataDirectory, std::string* why) {
  if (dataDirectory.empty()) {
    *why = "the installation has no data directory";
    return InstanceLock::kFailed;
  }
  std::string directory = dataDirectory;
  if (directory.back() != '/') directory += '/';
  // A new installation may not have made its data directory yet; the manager keeps its
  // stores there anyway.
  mkdir(directory.c_str(), 0755);
  const std::string path = directory + kInstanceLockFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return InstanceLock::kFailed;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return InstanceLock::kAlreadyRunning;
    *why = "cannot lock " + path + ": " + std::strerror(error);
    return InstanceLock::kFailed;
  }
  g_installationLock = fd;
  return InstanceLock::kHeld;
}

}  // namespace

InstanceLock TakeInstanceLock(const std::string& dataDirectory, const char* mutexName,
                              std::string* why) {
  const InstanceLock installation = LockInstallation(dataDirectory, why);
  if (installation != InstanceLock::kHeld) return installation;
  bool alreadyExisted = false;
  std::unique_ptr<plat::NamedMutex> mutex = plat::NamedMutex::Create(mutexName, &alreadyExisted);
  if (!mutex) {
    *why =
        std::string("cannot create the mutex ") + mutexName + " in the runtime directory " +
        (plat::RuntimeDir().empty() ? std::string("(none usable: not creatable, or not a private "
                                                  "directory of this user)")
                                    : plat::RuntimeDir());
    return InstanceLock::kFailed;
  }
  if (alreadyExisted) return InstanceLock::kAlreadyRunning;
  g_runtimeMutex = mutex.release();
  return InstanceLock::kHeld;
}

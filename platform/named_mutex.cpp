// The named lock is flock on a file in <runtime>/mutex/: the kernel drops it with the last
// descriptor, so a killed holder never leaves the name taken. The files themselves stay,
// because removing a lock file races with another process that is about to lock it.
#include "platform/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/object_name.h"

namespace plat {

std::unique_ptr<NamedMutex> NamedMutex::Create(const char* name, bool* alreadyExisted) {
  if (alreadyExisted) *alreadyExisted = false;
  std::string path = name ? ObjectPath("mutex", name) : std::string();
  if (path.empty()) {
    errno = name ? ENOENT : EINVAL;  // ENOENT: there is no runtime directory
    return nullptr;
  }
  // Close-on-exec: a child process must not keep the name taken after we end.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  bool holds = rc == 0;
  if (!holds && errno != EWOULDBLOCK) {
    ErrnoKeeper cause;
    close(fd);
    return nullptr;
  }
  if (alreadyExisted) *alreadyExisted = !holds;
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd, holds));
}

NamedMutex::~NamedMutex() {
  close(fd_);
}

}  // namespace plat

// Node names as files: an open-file-description lock decides who owns a name, the socket
// beside it is where the owner is reached.
#include "qoripc/node_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/object_name.h"
#include "platform/runtime.h"

namespace qoripc {
namespace {

constexpr char kSocketSuffix[] = ".sock";
constexpr char kLockSuffix[] = ".lock";

struct flock WriteLockRequest() {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  return request;  // start 0, length 0: the whole file
}

}  // namespace

bool NodePathsOf(const char* name, NodePaths* paths) {
  if (!name) return false;
  // The runtime directory is fixed for the life of the process, so its bus folder is made
  // and checked once, not on every connect.
  static const std::string dir = plat::RuntimeSubdir("bus");
  if (dir.empty()) return false;
  // Names too long for a socket path are shortened with a hash by ObjectFileName.
  const size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  const size_t fixed = dir.size() + 1 + sizeof(kSocketSuffix) - 1;
  if (fixed + 24 > room) return false;
  const std::string base = dir + "/" + plat::ObjectFileName(name, room - fixed);
  paths->socket = base + kSocketSuffix;
  paths->lock = base + kLockSuffix;
  return true;
}

bool TakeNodeName(const char* name, TakenName* taken) {
  if (!NodePathsOf(name, &taken->paths)) return false;
  // The lock file may be unlinked by an owner that is letting go just as we open it: a lock
  // on that orphaned file would be worthless, so check that we locked the file the path
  // names now, and try again if not.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(taken->paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct flock request = WriteLockRequest();
    if (fcntl(fd, F_OFD_SETLK, &request) != 0) {
      close(fd);
      return false;  // a live node has this name
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(taken->paths.lock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      taken->lockFd = fd;
      break;
    }
    close(fd);
  }
  if (taken->lockFd < 0) return false;

  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, taken->paths.socket.c_str(), taken->paths.socket.size());
  unlink(taken->paths.socket.c_str());  // left by a dead owner, if any: we hold the name now
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 128) != 0) {
    if (s >= 0) close(s);
    unlink(taken->paths.lock.c_str());
    close(taken->lockFd);
    taken->lockFd = -1;
    return false;
  }
  taken->listenFd = s;
  return true;
}

void ReleaseNodeName(TakenName* taken) {
  if (taken->listenFd >= 0) {
    unlink(taken->paths.socket.c_str());
    close(taken->listenFd);
    taken->listenFd = -1;
  }
  if (taken->lockFd >= 0) {
    unlink(taken->paths.lock.c_str());
    close(taken->lockFd);
    taken->lockFd = -1;
  }
}

bool NodeNameLive(const char* name) {
  NodePaths paths;
  if (!NodePathsOf(name, &paths)) return false;
  const int fd = open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = WriteLockRequest();
  const bool live = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return live;
}

}  // namespace qoripc

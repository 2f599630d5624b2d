// Node names as files: an open-file-description lock decides who owns a name, the socket
// beside it is where the owner is reached.
#include "qoripc/node_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/object_name.h"
#include "platform/runtime.h"
#include "qoripc/diagnostics.h"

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

// Bytes of a socket path, its terminating zero not counted.
constexpr size_t kSocketPathRoom = sizeof(sockaddr_un{}.sun_path) - 1;
// ObjectFileName never makes a name shorter than this when it has to cut one.
constexpr size_t kShortestFileName = 24;

int64_t NanosecondsBetween(const timespec& earlier, const timespec& later) {
  return (static_cast<int64_t>(later.tv_sec) - earlier.tv_sec) * 1000000000 +
         (later.tv_nsec - earlier.tv_nsec);
}

// Removes the files of nodes whose owner died without giving its name back (killed, say):
// a lock file that nobody holds, and the socket beside it. Names are taken by processes that
// come and go under new names (a client per run), so such files would otherwise pile up.
// Files younger than a second are left alone: their owner may be about to lock them.
void SweepDeadNodes(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return;
  const size_t suffix = sizeof(kLockSuffix) - 1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = readdir(listing)) {
    const std::string file = entry->d_name;
    if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kLockSuffix) != 0) {
      continue;
    }
    const std::string lock = dir + "/" + file;
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct flock request = WriteLockRequest();
    struct stat held, named;
    if (fstat(fd, &held) == 0 && NanosecondsBetween(held.st_ctim, now) >= 1000000000 &&
        fcntl(fd, F_OFD_SETLK, &request) == 0 && stat(lock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      // We hold the lock of the file that the path still names: nobody owns this name.
      unlink((lock.substr(0, lock.size() - suffix) + kSocketSuffix).c_str());
      unlink(lock.c_str());
    }
    close(fd);
  }
  closedir(listing);
}

// The bus folder of the runtime directory, made and checked once: the runtime directory is
// fixed for the life of the process. Empty, after one report of why, when it is unusable.
const std::string& BusDirectory() {
  static const std::string dir = [] {
    std::string made = plat::RuntimeSubdir("bus");
    if (made.empty()) {
      Report(
          "no usable runtime directory (%s): it cannot be made, or it is not a private "
          "directory of this user; no node can be reached",
          plat::RuntimeDir().empty() ? "see QOR_RUNTIME_DIR" : plat::RuntimeDir().c_str());
      return made;
    }
    const size_t fixed = made.size() + 1 + sizeof(kSocketSuffix) - 1;
    if (fixed + kShortestFileName > kSocketPathRoom) {
      Report(
          "runtime directory %s is too long for node sockets: its bus folder %s is %zu "
          "bytes, at most %zu fit a socket address (%zu too many); no node can be reached",
          plat::RuntimeDir().c_str(), made.c_str(), made.size(),
          kSocketPathRoom - kShortestFileName - 1 - (sizeof(kSocketSuffix) - 1),
          fixed + kShortestFileName - kSocketPathRoom);
      return std::string();
    }
    return made;
  }();
  return dir;
}

}  // namespace

bool NodePathsOf(const char* name, NodePaths* paths) {
  if (!name) return false;
  const std::string& dir = BusDirectory();
  if (dir.empty()) return false;
  // Names too long for a socket path are shortened with a hash by ObjectFileName.
  const size_t room = kSocketPathRoom;
  const size_t fixed = dir.size() + 1 + sizeof(kSocketSuffix) - 1;
  const std::string base = dir + "/" + plat::ObjectFileName(name, room - fixed);
  paths->socket = base + kSocketSuffix;
  paths->lock = base + kLockSuffix;
  return true;
}

bool TakeNodeName(const char* name, TakenName* taken) {
  if (!NodePathsOf(name, &taken->paths)) return false;
  static const bool swept = [] {
    SweepDeadNodes(BusDirectory());
    return true;
  }();
  (void)swept;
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
      listen(s, SOMAXCONN) != 0) {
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

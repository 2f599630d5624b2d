// Connections to destination nodes, made on first use and kept. A connection whose node went
// away fails at its next write; the message is then tried once on a fresh connection, which
// reaches a new owner of the name or learns that there is none.
#include "qoripc/sender.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "qoripc/frame.h"
#include "qoripc/node_files.h"
#include "qoripc/qoripc.h"

namespace qoripc {
namespace {

// A receiver that stops reading (a stopped process) must not hold a sender for ever.
constexpr int kWriteTimeoutSeconds = 30;
// How long a live name's owner may take to put up its socket, and the step of the wait.
constexpr int kOwnerSettleMs = 1000;
constexpr int kOwnerSettleStepMs = 2;

struct Link {
  std::mutex lock;  // one message at a time on the stream
  int fd = -1;
  ~Link() {
    if (fd >= 0) close(fd);
  }
};

struct Links {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<Link>> byName;
};

Links& AllLinks() {
  static Links* links = new Links;
  return *links;
}

int Connect(const std::string& destination) {
  NodePaths paths;
  if (!NodePathsOf(destination.c_str(), &paths)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, paths.socket.c_str(), paths.socket.size());
  timeval timeout{kWriteTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // A new owner takes the name's lock before it puts up its socket (replacing one a dead
  // owner left): while the name is live but the socket refuses, the owner is still setting
  // up, so it is asked again for a short while rather than reported absent.
  int settleMsLeft = kOwnerSettleMs;
  while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if ((errno == ECONNREFUSED || errno == ENOENT) && settleMsLeft > 0 &&
        NodeNameLive(destination.c_str())) {
      usleep(kOwnerSettleStepMs * 1000);
      settleMsLeft -= kOwnerSettleStepMs;
      continue;
    }
    close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<Link> LinkTo(const std::string& destination) {
  Links& links = AllLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  std::shared_ptr<Link>& slot = links.byName[destination];
  if (!slot) slot = std::make_shared<Link>();
  return slot;
}

void Forget(const std::string& destination, const std::shared_ptr<Link>& link) {
  Links& links = AllLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  auto it = links.byName.find(destination);
  if (it != links.byName.end() && it->second == link) links.byName.erase(it);
}

// Bytes written before a failure, in *written.
bool WriteAll(int fd, const uint8_t* bytes, uint32_t length, uint32_t* written) {
  *written = 0;
  while (*written < length) {
    const ssize_t n = send(fd, bytes + *written, length - *written, MSG_NOSIGNAL);
    if (n > 0) {
      *written += static_cast<uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int SendMessage(const uint8_t* message) {
  std::string destination;
  if (!DestinationOf(message, &destination)) return QORIPC_E_BAD_MESSAGE;
  const uint32_t total = FrameLength(message);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Link> link = LinkTo(destination);
    std::lock_guard<std::mutex> guard(link->lock);
    const bool fresh = link->fd < 0;
    if (fresh) {
      link->fd = Connect(destination);
      if (link->fd < 0) {
        Forget(destination, link);
        return QORIPC_E_NO_NODE;
      }
    }
    uint32_t written = 0;
    if (WriteAll(link->fd, message, total, &written)) return 0;
    close(link->fd);
    link->fd = -1;
    Forget(destination, link);
    // Nothing of the message left us on an old connection whose node has gone: try the name
    // afresh. Once part of it went out, the stream is broken and the message lost.
    if (fresh || written != 0) break;
  }
  return QORIPC_E_SEND_FAILED;
}

}  // namespace qoripc

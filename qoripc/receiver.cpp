// Reading the nodes' connections. Each connection is watched twice: by the node's own thread
// while it sleeps for messages (so a message wakes the thread that runs its callback, with
// no hand-off), and by the receiver thread, which accepts connections and stands in for a
// node thread that is busy, so that senders never wait on a busy node. Both watch the socket
// as exclusive waiters, the node thread first, so one arrival wakes only one of them. No
// polling: a message is handed on as soon as its last byte has arrived.
#include "qoripc/receiver.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/message_queue.h"
#include "qoripc/frame.h"
#include "qoripc/local_nodes.h"

namespace qoripc {
namespace {

// Small messages are read in bulk into this staging buffer; larger ones straight into their
// own buffer once their length is known.
constexpr size_t kStagingBytes = 64 * 1024;

struct Connection {
  Connection(uint32_t node, plat::ThreadId thread, int socket)
      : nodeId(node), nodeThread(thread), fd(socket) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const uint32_t nodeId;
  const plat::ThreadId nodeThread;
  const int fd;
  std::vector<uint8_t> stage = std::vector<uint8_t>(kStagingBytes);
  size_t have = 0;
  uint8_t* large = nullptr;  // a message larger than the staging buffer, being filled
  uint32_t largeTotal = 0;
  uint32_t largeHave = 0;

  ~Connection() {
    std::free(large);
    close(fd);
  }
};

struct Listener {
  uint32_t nodeId;
  plat::ThreadId nodeThread;
  int fd;
};

// Epoll keys are never reused, so an event that comes in for a socket that was just closed
// finds nothing instead of a newer socket that got the same descriptor.
struct Receiver {
  std::mutex lock;  // held by whoever reads a connection: one reader at a time keeps order
  int epoll = -1;
  uint64_t nextKey = 1;
  std::unordered_map<uint64_t, Listener> listeners;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
};

Receiver& State() {
  static Receiver* receiver = new Receiver;  // never destroyed: the thread outlives main
  return *receiver;
}

bool PeerMayConnect(int fd) {
  // The runtime directory already keeps other users out; this also holds where it is shared.
  ucred peer;
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

void ReadyOnNodeThread(void* context);

void AcceptAll(Receiver& r, const Listener& listener) {
  for (;;) {
    const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: all taken; anything else: try again at the next event
    }
    if (!PeerMayConnect(fd)) {
      close(fd);
      continue;
    }
    const uint64_t key = r.nextKey++;
    // The node thread's watch goes first: of the exclusive waiters, the earliest that is
    // asleep is woken. Without it (the thread has ended) the receiver thread reads alone.
    plat::WatchDescriptor(listener.nodeThread, fd, ReadyOnNodeThread,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;  // a peer's hang-up also makes it readable
    event.data.u64 = key;
    if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      plat::UnwatchDescriptor(listener.nodeThread, fd);
      close(fd);
      continue;
    }
    r.connections.emplace(key,
                          std::make_unique<Connection>(listener.nodeId, listener.nodeThread, fd));
  }
}

// Cuts whole messages out of the staging buffer. False when a length is impossible: the
// stream cannot be trusted after that.
bool ExtractMessages(Connection& c) {
  size_t pos = 0;
  while (c.have - pos >= 4) {
    const uint32_t total = FrameLength(c.stage.data() + pos);
    if (!FrameLengthValid(total)) return false;
    if (c.have - pos >= total) {
      auto* message = static_cast<uint8_t*>(std::malloc(total));
      if (!message) return false;
      std::memcpy(message, c.stage.data() + pos, total);
      DeliverToNode(c.nodeId, message);
      pos += total;
      continue;
    }
    if (total > c.stage.size()) {
      c.large = static_cast<uint8_t*>(std::malloc(total));
      if (!c.large) return false;
      c.largeTotal = total;
      c.largeHave = static_cast<uint32_t>(c.have - pos);
      std::memcpy(c.large, c.stage.data() + pos, c.largeHave);
      pos = c.have;
    }
    break;
  }
  std::memmove(c.stage.data(), c.stage.data() + pos, c.have - pos);
  c.have -= pos;
  return true;
}

// Reads what is there. False when the connection has ended or must be dropped.
bool ReadConnection(Connection& c) {
  // A bounded number of reads per event keeps one busy sender from starving the others;
  // the level-triggered event comes back for the rest.
  for (int round = 0; round < 32; ++round) {
    ssize_t n;
    size_t asked;
    if (c.large) {
      asked = c.largeTotal - c.largeHave;
      n = read(c.fd, c.large + c.largeHave, asked);
      if (n > 0) {
        c.largeHave += static_cast<uint32_t>(n);
        if (c.largeHave == c.largeTotal) {
          DeliverToNode(c.nodeId, c.large);
          c.large = nullptr;
        }
      }
    } else {
      asked = c.stage.size() - c.have;
      n = read(c.fd, c.stage.data() + c.have, asked);
      if (n > 0) {
        c.have += static_cast<size_t>(n);
        if (!ExtractMessages(c)) return false;
      }
    }
    // A short read took all there was: the next event says when more comes, so the read
    // that would only report EAGAIN is saved (a round trip's worth of system calls).
    if (n > 0) {
      if (static_cast<size_t>(n) < asked) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// Stops both watches and closes the connection. Caller holds the lock.
void Drop(Receiver& r, std::unordered_map<uint64_t, std::unique_ptr<Connection>>::iterator it) {
  plat::UnwatchDescriptor(it->second->nodeThread, it->second->fd);
  epoll_ctl(r.epoll, EPOLL_CTL_DEL, it->second->fd, nullptr);
  r.connections.erase(it);
}

// Reads the connection of this key; false when it is gone or was dropped. Caller holds the lock.
void ReadKey(Receiver& r, uint64_t key) {
  auto c = r.connections.find(key);
  if (c != r.connections.end() && !ReadConnection(*c->second)) Drop(r, c);
}

// The node thread, asleep for messages, found its connection readable: it reads it itself,
// and what it cuts out is posted to its own queue, which it looks at next.
void ReadyOnNodeThread(void* context) {
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  ReadKey(r, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
}

void Run() {
  Receiver& r = State();
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(r.epoll, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> guard(r.lock);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (auto l = r.listeners.find(key); l != r.listeners.end()) {
        AcceptAll(r, l->second);
        continue;
      }
      ReadKey(r, key);
    }
  }
}

bool StartOnce() {
  static const bool started = [] {
    Receiver& r = State();
    r.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (r.epoll < 0) return false;
    std::thread(Run).detach();
    return true;
  }();
  return started;
}

}  // namespace

bool WatchNode(uint32_t nodeId, plat::ThreadId nodeThread, int listenFd) {
  if (!StartOnce()) return false;
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  const uint64_t key = r.nextKey++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, listenFd, &event) != 0) return false;
  r.listeners.emplace(key, Listener{nodeId, nodeThread, listenFd});
  return true;
}

void UnwatchNode(uint32_t nodeId) {
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.listeners.begin(); it != r.listeners.end();) {
    if (it->second.nodeId == nodeId) {
      epoll_ctl(r.epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
      it = r.listeners.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = r.connections.begin(); it != r.connections.end();) {
    if (it->second->nodeId == nodeId) {
      Drop(r, it++);
    } else {
      ++it;
    }
  }
}

}  // namespace qoripc

// Reading the nodes' connections. Each connection is watched twice: by the node's own thread
// while it sleeps for messages (so a message wakes the thread that runs its callback, with
// no hand-off), and by the receiver thread, which accepts connections and stands in for a
// node thread that is busy, so that senders never wait on a busy node. Both watch the socket
// as exclusive waiters, the node thread first, so one arrival wakes only one of them. No
// polling: a message is handed on as soon as its last byte has arrived.
//
// Nothing a peer does grows this process without bound: a connection whose messages wait
// undelivered past a bound is not read (both watches stop) until its node has taken half of
// them, which leaves the flood in the sender's socket; and when descriptors run out the
// listening sockets rest a while instead of being retried at once.
#include "qoripc/receiver.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "qoripc/bus_limits.h"
#include "qoripc/diagnostics.h"
#include "qoripc/frame.h"
#include "qoripc/local_nodes.h"
#include "qoripc/message_header.h"
#include "qoripc/sender.h"
#include "qoripc/stream_framer.h"

namespace qoripc {
namespace {

using Clock = std::chrono::steady_clock;

// Connections are keyed by a 32-bit serial, which deliveries carry back to MessageTaken;
// listeners by keys with the top bit set. Serials are not reused while a connection has them
// and come round again only after four billion connections.
constexpr uint64_t kListenerKeyBit = 1ull << 63;

struct Connection {
  Connection(uint32_t serialNumber, uint32_t node, plat::ThreadId thread, int socket)
      : serial(serialNumber), nodeId(node), nodeThread(thread), fd(socket) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(fd); }

  const uint32_t serial;
  const uint32_t nodeId;
  const plat::ThreadId nodeThread;
  const int fd;
  StreamFramer framer;
  uint32_t undelivered = 0;  // handed to the node's thread, not yet taken
  size_t undeliveredBytes = 0;
  bool watched = false;  // both readers watch it; false while it is paused
  bool paused = false;
  std::string sender;           // the return address of its latest message
  bool waitsForSender = false;  // paused until the queue of replies to `sender` drains
};

struct Listener {
  uint32_t nodeId;
  plat::ThreadId nodeThread;
  int fd;
};

struct Receiver {
  std::mutex lock;  // held by whoever reads a connection: one reader at a time keeps order
  int epoll = -1;
  uint64_t nextListenerKey = kListenerKeyBit | 1;
  uint32_t nextSerial = 1;
  std::unordered_map<uint64_t, Listener> listeners;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  // Out of descriptors: the listening sockets are out of the epoll until acceptResumes.
  bool acceptResting = false;
  Clock::time_point acceptResumes;
  uint32_t acceptBackoffMs = kAcceptBackoffMs;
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

// Both readers watch the connection again. The node thread's watch goes first: of the
// exclusive waiters, the earliest that is asleep is woken. Without it (the thread has ended)
// the receiver thread reads alone. Caller holds the lock.
bool Watch(Receiver& r, Connection& c) {
  plat::WatchDescriptor(c.nodeThread, c.fd, ReadyOnNodeThread,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(c.serial)));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;  // a peer's hang-up also makes it readable
  event.data.u64 = c.serial;
  if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, c.fd, &event) != 0) {
    plat::UnwatchDescriptor(c.nodeThread, c.fd);
    return false;
  }
  c.watched = true;
  return true;
}

void Unwatch(Receiver& r, Connection& c) {
  if (!c.watched) return;
  plat::UnwatchDescriptor(c.nodeThread, c.fd);
  epoll_ctl(r.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  c.watched = false;
}

// The listening sockets back in the epoll after a rest. Caller holds the lock.
void ResumeAccepting(Receiver& r) {
  if (!r.acceptResting) return;
  r.acceptResting = false;
  for (const auto& [key, listener] : r.listeners) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    epoll_ctl(r.epoll, EPOLL_CTL_ADD, listener.fd, &event);
  }
}

// Out of descriptors and nothing of ours to give back: a waiting connection stays in the
// backlog, and the listening sockets rest instead of waking us again at once. Caller holds
// the lock.
void RestAccepting(Receiver& r, int error) {
  if (r.acceptResting) return;
  if (r.acceptBackoffMs == kAcceptBackoffMs) {
    Report("cannot accept connections (%s); trying again in up to %u ms", std::strerror(error),
           kMaxAcceptBackoffMs);
  }
  r.acceptResting = true;
  r.acceptResumes = Clock::now() + std::chrono::milliseconds(r.acceptBackoffMs);
  r.acceptBackoffMs = std::min(r.acceptBackoffMs * 2, kMaxAcceptBackoffMs);
  for (const auto& [key, listener] : r.listeners)
    epoll_ctl(r.epoll, EPOLL_CTL_DEL, listener.fd, nullptr);
}

uint32_t NewSerial(Receiver& r) {
  for (;;) {
    const uint32_t serial = r.nextSerial++;
    if (serial != 0 && r.connections.find(serial) == r.connections.end()) return serial;
  }
}

void AcceptAll(Receiver& r, const Listener& listener) {
  for (;;) {
    const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // An idle connection of our own sending side is a descriptor we can spare.
        if (DropIdleConnection()) continue;
        RestAccepting(r, errno);
      }
      return;  // EAGAIN: all taken; anything else: try again at the next event
    }
    r.acceptBackoffMs = kAcceptBackoffMs;
    if (!PeerMayConnect(fd)) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>(NewSerial(r), listener.nodeId, listener.nodeThread, fd);
    if (!Watch(r, *c)) continue;  // closes fd
    const uint64_t key = c->serial;
    r.connections.emplace(key, std::move(c));
  }
}

bool OverBacklog(const Connection& c) {
  return c.undelivered >= kMaxUndeliveredMessages || c.undeliveredBytes >= kMaxUndeliveredBytes;
}

// Stops reading the connection until its backlog is taken (MessageTaken) and the replies
// to its sender have drained (PeerDrained). Caller holds the lock.
void Pause(Receiver& r, Connection& c) {
  c.paused = true;
  Unwatch(r, c);
}

// Notes a request's return address as the connection's sender; true when replies to it are
// backlogged, so that reading more requests of it would only add to them. A reply adds
// nothing to answer, and is always read: holding replies back could keep a node that both
// asks and answers (each side's queue waiting on the other's) from ever draining. Caller
// holds the lock.
bool SenderBacklogged(Connection& c, const uint8_t* message) {
  const msgfmt::MessageHeader h = msgfmt::DecodeHeader(message);
  if (msgfmt::IsReplyKind(h.kind)) return false;
  if (!msgfmt::AddressFits(message, h.totalLength, h.returnOffset, h.returnLength)) return false;
  const char* returnAddress = reinterpret_cast<const char*>(message + h.returnOffset);
  const size_t length = h.returnLength - 1u;
  if (c.sender.size() != length || c.sender.compare(0, length, returnAddress, length) != 0) {
    c.sender.assign(returnAddress, length);
  }
  return DestinationBacklogged(c.sender);
}

// Hands on the whole messages the framer holds, until a bound stops it (the connection is
// then paused). False when the stream cannot be trusted. Caller holds the lock.
bool HandOn(Receiver& r, Connection& c) {
  for (;;) {
    if (OverBacklog(c)) {
      Pause(r, c);
      return true;
    }
    uint8_t* message = nullptr;
    switch (c.framer.Next(&message)) {
      case StreamFramer::Cut::kNeedMore:
        return true;
      case StreamFramer::Cut::kBroken:
        return false;
      case StreamFramer::Cut::kMessage: {
        const uint32_t length = FrameLength(message);
        const bool senderBacklogged = SenderBacklogged(c, message);
        if (DeliverToNode(c.nodeId, c.serial, message)) {
          c.undelivered += 1;
          c.undeliveredBytes += length;
        }
        if (senderBacklogged) {
          c.waitsForSender = true;
          Pause(r, c);
          return true;
        }
        break;
      }
    }
  }
}

// Reads the connection again once nothing holds it back: what the framer already holds goes
// first, then the socket is watched again. Caller holds the lock; the connection may be
// dropped.
void Resume(Receiver& r, std::unordered_map<uint64_t, std::unique_ptr<Connection>>::iterator it);

// Reads what is there. False when the connection has ended or must be dropped.
bool ReadConnection(Receiver& r, Connection& c) {
  // A bounded number of reads per event keeps one busy sender from starving the others;
  // the level-triggered event comes back for the rest.
  for (int round = 0; round < 32 && !c.paused; ++round) {
    size_t asked = 0;
    uint8_t* space = c.framer.Space(&asked);
    if (!space) return false;
    const ssize_t n = read(c.fd, space, asked);
    if (n > 0) {
      c.framer.Commit(static_cast<size_t>(n));
      if (!HandOn(r, c)) return false;
      // A short read took all there was: the next event says when more comes, so the read
      // that would only report EAGAIN is saved (a round trip's worth of system calls).
      if (static_cast<size_t>(n) < asked) break;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    break;
  }
  c.framer.Trim();
  return true;
}

// Stops both watches and closes the connection; a descriptor is free again, so resting
// listeners may try at once. Caller holds the lock.
void Drop(Receiver& r, std::unordered_map<uint64_t, std::unique_ptr<Connection>>::iterator it) {
  Unwatch(r, *it->second);
  r.connections.erase(it);
  ResumeAccepting(r);
}

void Resume(Receiver& r, std::unordered_map<uint64_t, std::unique_ptr<Connection>>::iterator it) {
  Connection& c = *it->second;
  if (!c.paused || c.waitsForSender) return;
  c.paused = false;
  if (!HandOn(r, c)) {
    Drop(r, it);
    return;
  }
  if (!c.paused && !Watch(r, c)) Drop(r, it);
}

// Reads the connection of this key, unless it is gone or paused. Caller holds the lock.
void ReadKey(Receiver& r, uint64_t key) {
  auto c = r.connections.find(key);
  if (c == r.connections.end() || c->second->paused) return;
  if (!ReadConnection(r, *c->second)) Drop(r, c);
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
    int timeout = -1;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      if (r.acceptResting) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(r.acceptResumes - Clock::now())
                .count();
        timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
      }
    }
    const int n = epoll_wait(r.epoll, events, 64, timeout);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.acceptResting && Clock::now() >= r.acceptResumes) ResumeAccepting(r);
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
  const uint64_t key = r.nextListenerKey++;
  // While the listeners rest, a new one joins them and is added back with them.
  if (!r.acceptResting) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (epoll_ctl(r.epoll, EPOLL_CTL_ADD, listenFd, &event) != 0) return false;
  }
  r.listeners.emplace(key, Listener{nodeId, nodeThread, listenFd});
  return true;
}

void UnwatchNode(uint32_t nodeId) {
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.listeners.begin(); it != r.listeners.end();) {
    if (it->second.nodeId == nodeId) {
      if (!r.acceptResting) epoll_ctl(r.epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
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

void MessageTaken(uint32_t connection, uint32_t length) {
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.connections.find(connection);
  if (it == r.connections.end()) return;  // dropped meanwhile
  Connection& c = *it->second;
  c.undelivered -= c.undelivered ? 1 : 0;
  c.undeliveredBytes -= std::min<size_t>(c.undeliveredBytes, length);
  if (c.undelivered > kMaxUndeliveredMessages / 2 ||
      c.undeliveredBytes > kMaxUndeliveredBytes / 2) {
    return;
  }
  Resume(r, it);
}

void PeerDrained(const std::string& node) {
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.connections.begin(); it != r.connections.end();) {
    auto current = it++;  // Resume may drop the connection
    Connection& c = *current->second;
    if (!c.waitsForSender || c.sender != node) continue;
    c.waitsForSender = false;
    if (!OverBacklog(c)) Resume(r, current);
  }
}

ReceiverStats CurrentReceiverStats() {
  Receiver& r = State();
  std::lock_guard<std::mutex> guard(r.lock);
  ReceiverStats stats;
  stats.connections = static_cast<uint32_t>(r.connections.size());
  for (const auto& [key, c] : r.connections) stats.pausedConnections += c->paused ? 1 : 0;
  stats.acceptResting = r.acceptResting;
  return stats;
}

}  // namespace qoripc

// Connections to destination nodes, made on first use and closed when the node hangs up, when
// idle, or when the table is full (least recently used first). A send writes at once what
// the socket takes; the rest waits in the connection's bounded queue, which one writer thread
// hands on as the receiver reads. A receiver that reads nothing for the stall limit is cut
// off, so that no peer holds this process's memory or threads for ever.
#include "qoripc/sender.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "qoripc/bus_limits.h"
#include "qoripc/diagnostics.h"
#include "qoripc/frame.h"
#include "qoripc/local_nodes.h"
#include "qoripc/node_files.h"
#include "qoripc/qoripc.h"
#include "qoripc/receiver.h"

namespace qoripc {

uint32_t StallLimitMs() {
  static const uint32_t limit = [] {
    const char* text = std::getenv("QOR_BUS_STALL_MS");
    if (!text || !*text) return kDefaultStallLimitMs;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end || value == 0 || value > 0xFFFFFFFFul ? kDefaultStallLimitMs
                                                      : static_cast<uint32_t>(value);
  }();
  return limit;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a live name's owner may take to put up its socket, and the step of that wait.
constexpr int kOwnerSettleMs = 1000;
constexpr int kOwnerSettleStepMs = 2;

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};

// What the receiver has not taken yet of one message.
struct Outgoing {
  std::unique_ptr<uint8_t, FreeBytes> bytes;
  uint32_t length = 0;
  uint32_t written = 0;
};

struct Link {
  std::string destination;
  int fd = -1;
  uint64_t key = 0;  // the writer's epoll key; never reused, unlike the descriptor
  std::deque<Outgoing> queue;
  size_t queuedBytes = 0;
  Clock::time_point lastUse;
  Clock::time_point lastProgress;  // the last write while the queue was not empty
  bool writeArmed = false;
  bool refusing = false;    // its full queue has been reported
  bool backlogged = false;  // past the backlog mark, not yet back under the drained mark
};

struct Links {
  std::mutex lock;
  std::condition_variable room;  // a queue got shorter, or a connection went
  std::unordered_map<std::string, std::unique_ptr<Link>> byName;
  std::unordered_map<uint64_t, Link*> byKey;
  uint64_t nextKey = 1;
  size_t queuedMessages = 0;
  size_t queuedBytes = 0;
  int epoll = -1;
  int wake = -1;  // an eventfd that ends the writer's sleep when a deadline comes sooner
  Clock::time_point writerWakes = Clock::time_point::max();
  // Destinations no longer backlogged, for the writer to tell the receiver once it has let
  // go of the lock (the receiver calls us under its own lock).
  std::vector<std::string> drained;
};

Links& AllLinks() {
  static Links* links = new Links;  // never destroyed: the writer thread outlives main
  return *links;
}

void WriterThread();

constexpr uint64_t kWakeKey = 0;  // connection keys start at 1

// Makes sure the writer is awake by `due`, when a connection's stall or idle limit runs out.
// Caller holds the lock.
void WakeWriterBy(Links& links, Clock::time_point due) {
  if (due >= links.writerWakes) return;
  links.writerWakes = due;
  const uint64_t one = 1;
  const ssize_t ignored = write(links.wake, &one, sizeof one);
  (void)ignored;
}

// The writer thread and its epoll, started with the first connection. Caller holds the lock.
bool StartWriter(Links& links) {
  if (links.epoll >= 0) return true;
  links.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (links.epoll < 0) return false;
  links.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (links.wake < 0 || epoll_ctl(links.epoll, EPOLL_CTL_ADD, links.wake, &event) != 0) {
    if (links.wake >= 0) close(links.wake);
    close(links.epoll);
    links.wake = links.epoll = -1;
    return false;
  }
  std::thread(WriterThread).detach();
  return true;
}

// The events the writer waits for: always the hang-up (a receiver never writes back on this
// socket, so readable means its end is closed), and room to write while the queue has bytes.
bool Arm(Links& links, Link& link, bool write) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
  event.data.u64 = link.key;
  if (epoll_ctl(links.epoll, EPOLL_CTL_MOD, link.fd, &event) != 0) return false;
  link.writeArmed = write;
  return true;
}

// Closes the connection and forgets it, with what was queued on it. Caller holds the lock.
void Close(Links& links, Link* link, const char* why) {
  if (!link->queue.empty()) {
    Report("connection to node %s closed (%s); %zu queued messages (%zu bytes) dropped",
           link->destination.c_str(), why, link->queue.size(), link->queuedBytes);
  }
  links.queuedMessages -= link->queue.size();
  links.queuedBytes -= link->queuedBytes;
  if (link->backlogged) {
    links.drained.push_back(link->destination);
    WakeWriterBy(links, Clock::now());
  }
  epoll_ctl(links.epoll, EPOLL_CTL_DEL, link->fd, nullptr);
  close(link->fd);
  links.byKey.erase(link->key);
  const std::string destination = link->destination;  // the key must outlive the erase
  links.byName.erase(destination);                    // destroys link
  links.room.notify_all();
}

// The least recently used connection, preferring those with nothing queued; null when none.
Link* LeastRecentlyUsed(Links& links, bool idleOnly) {
  Link* oldest = nullptr;
  for (auto& [name, link] : links.byName) {
    if (idleOnly && !link->queue.empty()) continue;
    if (!oldest || link->lastUse < oldest->lastUse) oldest = link.get();
  }
  return oldest;
}

// A connected socket to the destination's node, or -1 with errno. Non-blocking, so that a
// node whose backlog is full (it stopped accepting) refuses at once instead of holding us.
int Connect(const std::string& destination) {
  NodePaths paths;
  if (!NodePathsOf(destination.c_str(), &paths)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, paths.socket.c_str(), paths.socket.size());
  // A full backlog is usually a node that is busy accepting: it gets a few short chances.
  for (int tries = 0;; ++tries) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && tries < 20) {
      usleep(1000);
      continue;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
}

// Opens a connection to the destination and registers it with the writer. Null when the
// node cannot be reached. Caller holds the lock.
Link* Open(Links& links, const std::string& destination) {
  if (!StartWriter(links)) return nullptr;
  if (links.byName.size() >= kMaxConnections) {
    Link* oldest = LeastRecentlyUsed(links, true);
    if (!oldest) oldest = LeastRecentlyUsed(links, false);
    if (oldest) Close(links, oldest, "too many connections, least recently used");
  }
  int fd = Connect(destination);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors: an idle connection of ours is the one we can give back.
    if (Link* idle = LeastRecentlyUsed(links, true)) {
      Close(links, idle, "descriptors exhausted");
      fd = Connect(destination);
    }
  }
  if (fd < 0) return nullptr;
  auto link = std::make_unique<Link>();
  link->destination = destination;
  link->fd = fd;
  link->key = links.nextKey++;
  link->lastUse = Clock::now();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = link->key;
  if (epoll_ctl(links.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return nullptr;
  }
  Link* raw = link.get();
  links.byKey[raw->key] = raw;
  links.byName[destination] = std::move(link);
  WakeWriterBy(links, raw->lastUse + std::chrono::milliseconds(kIdleConnectionMs));
  return raw;
}

enum class Wrote { kAll, kPart, kFailed };

// Writes what the socket takes now; *written counts the bytes that went.
Wrote WriteNow(int fd, const uint8_t* bytes, uint32_t length, uint32_t* written) {
  *written = 0;
  while (*written < length) {
    const ssize_t n = send(fd, bytes + *written, length - *written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *written += static_cast<uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Wrote::kPart;
    } else {
      return Wrote::kFailed;
    }
  }
  return Wrote::kAll;
}

bool HasRoom(const Link& link, uint32_t length) {
  return link.queue.empty() ||
         (link.queue.size() < kMaxQueuedMessages && link.queuedBytes + length <= kMaxQueuedBytes);
}

// Queues a copy of the bytes and asks the writer to watch for room. False when out of memory.
bool Enqueue(Links& links, Link& link, const uint8_t* bytes, uint32_t length) {
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) return false;
  std::memcpy(copy, bytes, length);
  if (link.queue.empty()) {
    link.lastProgress = Clock::now();
    WakeWriterBy(links, link.lastProgress + std::chrono::milliseconds(StallLimitMs()));
  }
  link.queue.push_back(Outgoing{std::unique_ptr<uint8_t, FreeBytes>(copy), length, 0});
  link.queuedBytes += length;
  links.queuedMessages += 1;
  links.queuedBytes += length;
  if (link.queue.size() >= kBackloggedMessages || link.queuedBytes >= kBackloggedBytes) {
    link.backlogged = true;
  }
  if (!link.writeArmed) Arm(links, link, true);
  return true;
}

// Hands on what the receiver makes room for. Caller holds the lock; the link may be closed.
void Drain(Links& links, Link* link) {
  while (!link->queue.empty()) {
    Outgoing& front = link->queue.front();
    uint32_t written = 0;
    const Wrote result = WriteNow(link->fd, front.bytes.get() + front.written,
                                  front.length - front.written, &written);
    if (written) {
      front.written += written;
      link->lastProgress = Clock::now();
    }
    if (result == Wrote::kFailed) {
      Close(links, link, "the node closed its end");
      return;
    }
    if (result == Wrote::kPart) break;
    link->queuedBytes -= front.length;
    links.queuedBytes -= front.length;
    links.queuedMessages -= 1;
    link->queue.pop_front();
  }
  if (link->backlogged && link->queue.size() <= kDrainedMessages &&
      link->queuedBytes <= kDrainedBytes) {
    link->backlogged = false;
    links.drained.push_back(link->destination);
  }
  if (link->queue.empty()) {
    link->refusing = false;
    if (link->writeArmed) Arm(links, *link, false);
  }
  links.room.notify_all();
}

// Closes stalled and idle connections; returns the milliseconds until the next one is due
// (-1: none). Caller holds the lock.
int Expire(Links& links) {
  const Clock::time_point now = Clock::now();
  const auto stall = std::chrono::milliseconds(StallLimitMs());
  const auto idle = std::chrono::milliseconds(kIdleConnectionMs);
  Clock::time_point next = Clock::time_point::max();
  for (auto it = links.byName.begin(); it != links.byName.end();) {
    Link* link = (it++)->second.get();
    const bool waiting = !link->queue.empty();
    const Clock::time_point due = waiting ? link->lastProgress + stall : link->lastUse + idle;
    if (due <= now) {
      Close(links, link, "the node read nothing within the stall limit");
    } else if (due < next) {
      next = due;
    }
  }
  if (next == Clock::time_point::max()) return -1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return static_cast<int>(ms < 1 ? 1 : ms);
}

void WriterThread() {
  Links& links = AllLinks();
  epoll_event events[64];
  int timeout = -1;
  for (;;) {
    const int n = epoll_wait(links.epoll, events, 64, timeout);
    if (n < 0 && errno != EINTR) return;
    std::unique_lock<std::mutex> guard(links.lock);
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: copy the key out instead of binding a reference to it.
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t count;
        const ssize_t ignored = read(links.wake, &count, sizeof count);
        (void)ignored;
        continue;
      }
      auto found = links.byKey.find(key);
      if (found == links.byKey.end()) continue;  // closed since the event was collected
      Link* link = found->second;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        Close(links, link, "the node closed its end");
      } else if (events[i].events & EPOLLOUT) {
        Drain(links, link);
      }
    }
    timeout = Expire(links);
    links.writerWakes =
        timeout < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout);
    std::vector<std::string> drained;
    drained.swap(links.drained);
    guard.unlock();
    for (const std::string& destination : drained) PeerDrained(destination);
  }
}

}  // namespace

int SendMessage(const uint8_t* message) {
  std::string destination;
  if (!DestinationOf(message, &destination)) return QORIPC_E_BAD_MESSAGE;
  const uint32_t total = FrameLength(message);
  // Asked before taking our lock: the node table has a lock of its own.
  const bool mayWait = !ThreadOwnsNode(static_cast<plat::ThreadId>(plat::CurrentThreadId()));
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRoomWaitMs);
  const Clock::time_point settleDeadline = Clock::now() + std::chrono::milliseconds(kOwnerSettleMs);
  Links& links = AllLinks();
  std::unique_lock<std::mutex> guard(links.lock);
  bool retried = false;
  for (;;) {
    auto found = links.byName.find(destination);
    Link* link = found == links.byName.end() ? nullptr : found->second.get();
    const bool fresh = !link;
    if (fresh) {
      link = Open(links, destination);
      if (!link) {
        // A new owner takes the name's lock before it puts up its socket (over one a dead
        // owner may have left): while the name is live but its socket refuses, the owner is
        // still setting up, so it is asked again for a short while, without our lock held,
        // rather than reported absent.
        const int error = errno;
        if ((error == ECONNREFUSED || error == ENOENT) && Clock::now() < settleDeadline &&
            NodeNameLive(destination.c_str())) {
          guard.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(kOwnerSettleStepMs));
          guard.lock();
          continue;
        }
        return QORIPC_E_NO_NODE;
      }
    }
    link->lastUse = Clock::now();
    if (link->queue.empty()) {
      uint32_t written = 0;
      const Wrote result = WriteNow(link->fd, message, total, &written);
      if (result == Wrote::kAll) return 0;
      if (result == Wrote::kPart) {
        if (Enqueue(links, *link, message + written, total - written)) return 0;
        // Part of it went and the rest cannot follow: the stream is broken.
        if (written) Close(links, link, "out of memory");
        return QORIPC_E_SEND_FAILED;
      }
      Close(links, link, "write failed");
      // Nothing of the message left us on an old connection whose node has gone: try the
      // name afresh, which reaches a new owner of the name or learns that there is none.
      if (fresh || written != 0 || retried) return QORIPC_E_SEND_FAILED;
      retried = true;
      continue;
    }
    if (HasRoom(*link, total)) {
      return Enqueue(links, *link, message, total) ? 0 : QORIPC_E_SEND_FAILED;
    }
    if (!mayWait || Clock::now() >= deadline) {
      if (!link->refusing) {
        Report(
            "node %s is not reading: its queue is full (%zu messages, %zu bytes); "
            "messages to it are refused",
            destination.c_str(), link->queue.size(), link->queuedBytes);
        link->refusing = true;
      }
      return QORIPC_E_SEND_FAILED;
    }
    // The link may be closed while we wait: the loop then looks the name up again.
    links.room.wait_until(guard, deadline);
  }
}

bool DestinationBacklogged(const std::string& destination) {
  Links& links = AllLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  auto found = links.byName.find(destination);
  return found != links.byName.end() && found->second->backlogged;
}

bool DropIdleConnection() {
  Links& links = AllLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  Link* idle = LeastRecentlyUsed(links, true);
  if (!idle) return false;
  Close(links, idle, "descriptors exhausted");
  return true;
}

bool FlushOutgoing(uint32_t timeoutMs) {
  Links& links = AllLinks();
  std::unique_lock<std::mutex> guard(links.lock);
  return links.room.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return links.queuedMessages == 0; });
}

SenderStats CurrentSenderStats() {
  Links& links = AllLinks();
  std::lock_guard<std::mutex> guard(links.lock);
  return SenderStats{links.byName.size(), links.queuedMessages, links.queuedBytes};
}

namespace {

// What was handed over before the process ends still reaches its receivers, unless they do
// not read: the process then ends without it after a short wait.
struct FlushAtExit {
  ~FlushAtExit() { FlushOutgoing(2000); }
} g_flushAtExit;

}  // namespace

}  // namespace qoripc

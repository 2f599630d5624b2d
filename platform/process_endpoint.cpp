// The process endpoint. Datagrams keep each post whole and need no connection; the kernel
// stamps each with the sender's credentials, and only our own user or root is listened to.
#include "platform/process_endpoint.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process_info.h"
#include "platform/runtime.h"
#include "platform/thread_queue.h"

namespace plat::detail {
namespace {

constexpr uint32_t kWireMagic = 0x51504f31;  // "QPO1"
constexpr time_t kSendTimeoutSeconds = 2;

struct WirePost {
  uint32_t magic;
  uint32_t thread;  // 0 when the post is for a window
  uint64_t window;
  uint32_t message;
  uint32_t reserved;
  uint64_t wParam;
  int64_t lParam;
};
static_assert(sizeof(WirePost) == 40);

struct EndpointState {
  std::mutex lock;
  bool started = false;
  int listenFd = -1;
  int sendFd = -1;
  pid_t pid = 0;
  std::string path;
};

EndpointState& State() {
  static EndpointState* state = new EndpointState;
  return *state;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

std::string EndpointPath(pid_t pid) {
  std::string dir = RuntimeSubdir("proc");
  return dir.empty() ? dir : dir + "/" + std::to_string(pid);
}

// Endpoints of processes that ended without removing theirs (killed, say). Each is named by
// its pid, so a client per run would otherwise leave one behind per run, for ever.
void RemoveEndedEndpoints() {
  const std::string dir = RuntimeSubdir("proc");
  DIR* listing = dir.empty() ? nullptr : opendir(dir.c_str());
  if (!listing) return;
  while (const dirent* entry = readdir(listing)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end || pid <= 0 || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlink((dir + "/" + entry->d_name).c_str());
    }
  }
  closedir(listing);
}

// Only this process (as it was when the endpoint was made) removes it: a child that calls
// exit after fork must not take its parent's endpoint away.
void RemoveEndpointAtExit() {
  EndpointState& state = State();
  if (state.pid == getpid() && !state.path.empty()) unlink(state.path.c_str());
}

void Deliver(const WirePost& post) {
  if (post.thread != 0) {
    std::shared_ptr<ThreadQueue> queue = QueueOfThread(post.thread, true);
    if (queue) {
      queue->Post(Message{0, post.message, static_cast<uintptr_t>(post.wParam),
                          static_cast<intptr_t>(post.lParam), TickCount()});
    }
    return;
  }
  PostToPublishedWindow(post.window, post.message, static_cast<uintptr_t>(post.wParam),
                        static_cast<intptr_t>(post.lParam));
}

void ReceiveLoop(int fd) {
  const uid_t self = geteuid();
  for (;;) {
    WirePost post;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{&post, sizeof post};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n != static_cast<ssize_t>(sizeof post) || (header.msg_flags & MSG_TRUNC) ||
        post.magic != kWireMagic) {
      continue;
    }
    bool trusted = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        trusted = cred.uid == self || cred.uid == 0;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // Nobody is meant to hand us descriptors; close any that came, or they would pile up.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          close(passed);
        }
      }
    }
    if (trusted) Deliver(post);
  }
}

int BindEndpoint(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Our pid names the socket, so one that is there was left by an ended process.
    if (errno != EADDRINUSE || unlink(path.c_str()) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

int SendSocket() {
  EndpointState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.sendFd < 0) {
    state.sendFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A post waits while the receiver's socket is full, but not for ever: a stopped or hung
    // process must not hang the poster with it.
    timeval limit{kSendTimeoutSeconds, 0};
    if (state.sendFd >= 0) setsockopt(state.sendFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return state.sendFd;
}

}  // namespace

bool StartProcessEndpoint() {
  EndpointState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.started && state.pid == getpid()) return state.listenFd >= 0;
  state.started = true;
  state.pid = getpid();
  state.path = EndpointPath(state.pid);
  if (state.path.empty()) return false;
  state.listenFd = BindEndpoint(state.path);
  if (state.listenFd < 0) return false;
  static bool registered = (atexit(RemoveEndpointAtExit), true);
  (void)registered;
  RemoveEndedEndpoints();
  std::thread(ReceiveLoop, state.listenFd).detach();
  return true;
}

RemotePost PostToProcess(pid_t pid, ThreadId thread, WindowHandle window, uint32_t msg,
                         uintptr_t wParam, intptr_t lParam) {
  sockaddr_un address;
  std::string path = EndpointPath(pid);
  if (path.empty() || !FillAddress(path, &address)) return RemotePost::kFailed;
  int fd = SendSocket();
  if (fd < 0) return RemotePost::kFailed;
  WirePost post{kWireMagic, thread, window, msg, 0, wParam, static_cast<int64_t>(lParam)};
  for (;;) {
    ssize_t n = sendto(fd, &post, sizeof post, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                       sizeof address);
    if (n == static_cast<ssize_t>(sizeof post)) return RemotePost::kSent;
    if (n < 0 && errno == EINTR) continue;
    // No socket file, or one nobody listens on any more (its process ended).
    if (n < 0 && (errno == ENOENT || errno == ECONNREFUSED)) return RemotePost::kNoEndpoint;
    return RemotePost::kFailed;
  }
}

}  // namespace plat::detail

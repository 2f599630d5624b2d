// Starting programs with posix_spawn, and the table of the children started that way: each
// held by its pidfd, so that their ends are seen without polling and a reused pid is never
// taken for one of them. Children are reaped by their own pid only.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/process_stat.h"

extern char** environ;

namespace plat {
namespace {

// Children live in the table until they are reaped; a caller that starts without ever asking
// must still not grow it without end.
constexpr size_t kMaxChildren = 4096;
// Pids of children already reaped, remembered so that their reuse by a stranger reads as gone.
constexpr size_t kMaxRememberedEnds = 1024;

class ChildTable {
 public:
  static ChildTable& Get() {
    static ChildTable* table = new ChildTable;  // never destroyed: used from exit handlers
    return *table;
  }

  bool Full() {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size() >= kMaxChildren;
  }

  void Add(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto old = children_.find(pid);
    // The same pid again means the earlier child was reaped behind our back.
    if (old != children_.end() && old->second >= 0) close(old->second);
    children_[pid] = pidfd;
    ended_.erase(pid);
  }

  // -2: not a child of ours; -1: ours without a pidfd; else the pidfd.
  int Find(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = children_.find(pid);
    return it == children_.end() ? -2 : it->second;
  }

  bool EndedEarlier(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.count(pid) != 0;
  }

  // Reaps the child if it has ended. True when it was ours and has ended (and is now reaped),
  // with its wait status when waitStatus is given (-1 when another reaper took it first).
  bool ReapIfEnded(pid_t pid, int* waitStatus) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = children_.find(pid);
    if (it == children_.end()) return false;
    int status = -1;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == 0) return false;
    if (reaped < 0) {
      // ECHILD: someone else reaped it after all, so it has ended. Any other failure says
      // nothing; the pidfd still tells.
      if (errno != ECHILD && (it->second < 0 || !Readable(it->second))) return false;
      status = -1;
    }
    if (it->second >= 0) close(it->second);
    children_.erase(it);
    Remember(pid);
    if (waitStatus) *waitStatus = status;
    return true;
  }

  // Sends the signal to a child of ours: 1 sent, 0 failed, -1 not ours. Under the lock, so
  // that the pidfd cannot be closed by a reap meanwhile.
  int Signal(pid_t pid, int signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = children_.find(pid);
    if (it == children_.end()) return -1;
    // Unreaped, so the pid is still this child's even without a pidfd.
    if (it->second < 0) return kill(pid, signal) == 0;
    return syscall(SYS_pidfd_send_signal, it->second, signal, nullptr, 0) == 0;
  }

  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  void Remember(pid_t pid) {
    if (ended_.insert(pid).second) order_.push_back(pid);
    while (order_.size() > kMaxRememberedEnds) {
      ended_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::mutex mutex_;
  std::unordered_map<pid_t, int> children_;
  std::unordered_set<pid_t> ended_;
  std::deque<pid_t> order_;
};

bool ValidPid(ProcessId pid) {
  return pid != 0 && pid <= static_cast<ProcessId>(INT_MAX);
}

// Checks what exec would refuse, so the common faults get their own clear errno.
int CheckProgram(const std::string& program) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (access(program.c_str(), X_OK) != 0) return errno;
  return 0;
}

int Spawn(const std::vector<std::string>& words, pid_t* pid) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return rc;
  rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    posix_spawnattr_destroy(&attr);
    return rc;
  }
  // The caller may be a JVM or a thread that blocks or ignores signals; none of that is the
  // child's business, and neither are the caller's descriptors, close-on-exec or not.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The C library keeps the signals below SIGRTMIN for itself: sigfillset leaves them out, and
  // the spawn would then hand them to the child ignored. Name them by their bits.
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    constexpr int kBits = 8 * sizeof all.__val[0];
    all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
  rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // An exec failure comes back from posix_spawn itself; no child is left behind.
  if (rc == 0) rc = posix_spawn(pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

bool StartProcess(const char* commandLine, int /*showState*/, StartedProcess* started, int* error) {
  int unused = 0;
  if (!error) error = &unused;
  std::vector<std::string> words;
  if (!started || !SplitCommandLine(commandLine, &words)) {
    *error = EINVAL;
    return false;
  }
  *error = CheckProgram(words[0]);
  if (*error != 0) return false;
  ChildTable& table = ChildTable::Get();
  if (table.Full()) {
    *error = EAGAIN;
    return false;
  }
  pid_t pid = 0;
  *error = Spawn(words, &pid);
  if (*error != 0) return false;
  // Safe from reuse: the child cannot be reaped before we ask (only its own pid is waited
  // for). Should something reap it all the same (SIGCHLD ignored), the pid may already name a
  // stranger: a pidfd that waitid does not know as our child is not kept.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
      close(pidfd);
      pidfd = -1;
    }
  }
  table.Add(pid, pidfd);
  started->processId = static_cast<ProcessId>(pid);
  started->threadId = static_cast<uint32_t>(pid);
  return true;
}

bool IsProcessAlive(ProcessId pid) {
  if (!ValidPid(pid)) return false;
  ChildTable& table = ChildTable::Get();
  const pid_t p = static_cast<pid_t>(pid);
  int fd = table.Find(p);
  if (fd != -2) return !table.ReapIfEnded(p, nullptr);
  if (table.EndedEarlier(p)) return false;
  char state = 0;
  ProcessId parent = 0;
  if (!ReadProcessStat(pid, &state, &parent, nullptr)) return false;
  return state != 'Z' && state != 'X';
}

bool WaitProcessExit(ProcessId pid, int timeoutMs, int* waitStatus) {
  if (!ValidPid(pid)) return false;
  ChildTable& table = ChildTable::Get();
  const pid_t p = static_cast<pid_t>(pid);
  int fd = table.Find(p);
  if (fd == -2) return false;
  if (fd >= 0) {
    // Poll a copy: another thread may reap the child and close the table's descriptor.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) {
      pollfd pfd{copy, POLLIN, 0};
      int ready;
      do {
        ready = poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
      } while (ready < 0 && errno == EINTR);
      close(copy);
      if (ready == 0) return false;
    }
    return table.ReapIfEnded(p, waitStatus);
  }
  // Without a pidfd (an old kernel): step in small sleeps.
  for (int waited = 0;; waited += 10) {
    if (table.ReapIfEnded(p, waitStatus)) return true;
    if (table.Find(p) == -2) return false;
    if (timeoutMs >= 0 && waited >= timeoutMs) return false;
    usleep(10000);
  }
}

bool TerminateProcess(ProcessId pid) {
  if (!IsProcessAlive(pid)) return false;
  const pid_t p = static_cast<pid_t>(pid);
  int sent = ChildTable::Get().Signal(p, SIGKILL);
  if (sent >= 0) return sent == 1;
  return kill(p, SIGKILL) == 0;
}

int ProcessExitDescriptor(ProcessId pid) {
  if (!ValidPid(pid)) return -1;
  int fd = ChildTable::Get().Find(static_cast<pid_t>(pid));
  return fd >= 0 ? fd : -1;
}

}  // namespace plat

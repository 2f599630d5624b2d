// Test support for crash points: runs a piece of work in a child process traced with ptrace
// and kills it (SIGKILL) just before its n-th change to a directory (a rename or an unlink)
// takes effect, so that every state a crash between two such steps leaves can be visited.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace bagtest {

enum class KillPoint { kKilled, kFinished, kTraceFailed };

inline bool ChangesADirectory(uint64_t nr) {
  switch (nr) {
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
      return true;
    default:
      return false;
  }
}

// kKilled when the child was killed before its n-th directory change (n counts from 1),
// kFinished when the work ended with fewer changes.
inline KillPoint RunUntilDirectoryChange(const std::function<void()>& work, int n) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return KillPoint::kTraceFailed;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    raise(SIGSTOP);
    work();
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return KillPoint::kTraceFailed;
  }
  int changes = 0;
  int pendingSignal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, pendingSignal) != 0) break;
    pendingSignal = 0;
    if (waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status) == 0 ? KillPoint::kFinished : KillPoint::kTraceFailed;
    }
    if (WIFSIGNALED(status)) return KillPoint::kTraceFailed;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pendingSignal = WSTOPSIG(status);  // an ordinary signal: hand it on
      continue;
    }
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) break;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && ChangesADirectory(info.entry.nr) &&
        ++changes == n) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return KillPoint::kKilled;
    }
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return KillPoint::kTraceFailed;
}

}  // namespace bagtest

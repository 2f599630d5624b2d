// The thread id that locks are owned by.
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(CurrentThreadId, IsThePidOnTheMainThreadAlsoInAForkedChild) {
  // This test runs on the main thread of its process.
  ASSERT_EQ(plat::CurrentThreadId(), getpid());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = plat::CurrentThreadId() == getpid();
    plat::Mutex lock(false);
    ok = ok && lock.Wait(0) == plat::WaitResult::kSignalled && lock.Release();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept its parent's thread id";
}

}  // namespace

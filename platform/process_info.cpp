// Process and computer facts from /proc, the clocks and the environment.
#include "platform/process_info.h"

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/process_command_line.h"

namespace plat {
namespace {

// The process id, asked of the kernel once: every post and window look-up compares with it,
// and getpid is a system call. A forked child forgets it and asks again.
std::atomic<uint32_t> g_processId{0};

// Cuts /proc/self/cmdline at its NUL bytes, one word per argument. Each argument ends with a NUL,
// so "a\0\0b\0" gives {"a", "", "b"}: the middle empty argument is kept, and the final NUL leaves
// start equal to the size, so no extra empty word is added.
std::string BuildCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    words.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return JoinCommandLine(words);
}

}  // namespace

const char* CommandLine() {
  // Built on the first call only, so the pointer returned stays valid for the rest of the process.
  static const std::string line = BuildCommandLine();
  return line.c_str();
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramDirectory() {
  std::string path = ProgramPath();
  size_t slash = path.rfind('/');
  // The trailing '/' is kept: "/usr/bin/tool" gives "/usr/bin/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool CurrentDirectory(std::string* dir) {
  if (!dir) return false;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return false;
  *dir = buf;
  return true;
}

bool SetCurrentDirectory(const char* dir) {
  return dir && chdir(dir) == 0;
}

uint32_t TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying, then cut to 32 bits, so the count wraps about every
  // 49.7 days.
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

std::string ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer and the size passed minus one leave a terminating NUL even when the name is
  // truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

uint32_t CurrentProcessId() {
  uint32_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The child-side fork handler clears the cached pid, so a child asks getpid again. When the
  // handler cannot be registered, the pid is never cached, because a cached value could go stale
  // in a child.
  static const bool forgetAtFork = pthread_atfork(nullptr, nullptr, [] {
                                     g_processId.store(0, std::memory_order_relaxed);
                                   }) == 0;
  pid = static_cast<uint32_t>(getpid());
  if (forgetAtFork) g_processId.store(pid, std::memory_order_relaxed);
  return pid;
}

bool GetEnv(const char* name, std::string* value) {
  if (!name || !value) return false;
  const char* v = getenv(name);
  if (!v) return false;
  *value = v;
  return true;
}

bool SetEnv(const char* name, const char* value) {
  if (!name || !*name) return false;
  return value ? setenv(name, value, 1) == 0 : unsetenv(name) == 0;
}

}  // namespace plat

// Processes as /proc shows them: one line of /proc/<pid>/stat each, and a snapshot of all of
// them with parents and program names.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "platform/process_stat.h"

namespace plat {

bool ReadProcessStat(ProcessId pid, char* state, ProcessId* parent, std::string* shortName) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* file = fopen(path, "re");
  if (!file) return false;
  char line[1024];
  size_t n = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[n] = '\0';
  // "pid (name) S ppid ...": the name may hold blanks and parentheses; the last ')' ends it.
  char* open = strchr(line, '(');
  char* close = strrchr(line, ')');
  if (!open || !close || close < open) return false;
  char s = 0;
  unsigned long ppid = 0;
  if (sscanf(close + 1, " %c %lu", &s, &ppid) != 2) return false;
  if (state) *state = s;
  if (parent) *parent = static_cast<ProcessId>(ppid);
  if (shortName) shortName->assign(open + 1, close);
  return true;
}

namespace {

// The file name of the process's program; the kernel's short name when the link cannot be
// read (another user's process, a kernel thread).
std::string ExecutableName(ProcessId pid, const std::string& shortName) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char target[PATH_MAX];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return shortName;
  std::string name(target, static_cast<size_t>(n));
  const char kDeleted[] = " (deleted)";
  if (name.size() > sizeof kDeleted - 1 &&
      name.compare(name.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0) {
    name.resize(name.size() - (sizeof kDeleted - 1));
  }
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool ParsePid(const char* text, ProcessId* pid) {
  if (!*text) return false;
  unsigned long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || value > INT_MAX) return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (value == 0 || value > INT_MAX) return false;
  *pid = static_cast<ProcessId>(value);
  return true;
}

}  // namespace

bool SnapshotProcesses(std::vector<ProcessEntry>* processes) {
  if (!processes) return false;
  processes->clear();
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    ProcessEntry process;
    if (!ParsePid(entry->d_name, &process.processId)) continue;
    char state = 0;
    std::string shortName;
    // Gone meanwhile, or ended and not yet reaped: not a running process.
    if (!ReadProcessStat(process.processId, &state, &process.parentId, &shortName)) continue;
    if (state == 'Z' || state == 'X') continue;
    process.executableName = ExecutableName(process.processId, shortName);
    processes->push_back(std::move(process));
  }
  closedir(dir);
  return true;
}

}  // namespace plat

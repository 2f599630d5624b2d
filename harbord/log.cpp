// The debug log stream. It is never closed explicitly: the run-time library closes it after
// the exit handlers, so the lines they write are kept.
#include "harbord/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

namespace {
FILE* g_log = nullptr;
}  // namespace

FILE* LogStream() {
  return g_log;
}

void LogPrint(const char* format, ...) {
  FILE* log = g_log;
  if (!log) return;
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
}

bool OpenLog(const std::string& path) {
  if (g_log) return true;
  // Appending: a second instance adds its lines behind the running one's instead of writing
  // over them from the start of the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  FILE* log = fdopen(fd, "a");
  if (!log) {
    close(fd);
    return false;
  }
  setvbuf(log, nullptr, _IONBF, 0);
  g_log = log;
  return true;
}

void EmptyLog() {
  if (g_log && ftruncate(fileno(g_log), 0) != 0) {
    LogPrint("\nharbord.log could not be emptied.");
  }
}

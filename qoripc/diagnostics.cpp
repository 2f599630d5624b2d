// Reports of the bus library, each one write to standard error so that lines of several
// threads and processes do not interleave.
#include "qoripc/diagnostics.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace qoripc {

void Report(const char* format, ...) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "qoripc[%d]: ", static_cast<int>(getpid()));
  if (n < 0) return;
  va_list args;
  va_start(args, format);
  const int more = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, args);
  va_end(args);
  if (more < 0) return;
  size_t length = static_cast<size_t>(n) + static_cast<size_t>(more);
  if (length > sizeof line - 2) length = sizeof line - 2;
  line[length++] = '\n';
  const ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
}

}  // namespace qoripc

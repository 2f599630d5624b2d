// The start time of a process, from /proc/<pid>/stat.
#include "harbord/process_identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

uint64_t ProcessStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* file = std::fopen(path, "re");
  if (!file) return 0;
  char line[1024];
  const size_t got = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[got] = '\0';
  // The name in parentheses may hold blanks and parentheses itself: the fields that follow
  // begin after the last ')'. The start time is the 22nd field; the state is the 3rd.
  const char* rest = std::strrchr(line, ')');
  if (!rest) return 0;
  rest += 1;
  for (int field = 3; field <= 22; ++field) {
    while (*rest == ' ') ++rest;
    if (*rest == '\0') return 0;
    if (field == 22) return std::strtoull(rest, nullptr, 10);
    while (*rest != ' ' && *rest != '\0') ++rest;
  }
  return 0;
}

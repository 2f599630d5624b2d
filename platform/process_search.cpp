// Finding files: a program by the system's executable search order, and the regular files of
// a directory that match a pattern.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/library.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace plat {
namespace {

// A directory listing larger than this is refused rather than read into memory whole.
constexpr size_t kMaxListedFiles = 1 << 16;

// stat follows symlinks, so a link to a regular file counts; access with X_OK adds the check for
// the right to run it.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty directory yields the bare name, and a missing trailing slash is added, so "bin" and
// "bin/" both give "bin/name".
std::string InDirectory(std::string dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

bool SameLetterIgnoringCase(char a, char b) {
  // The cast to unsigned char keeps bytes above 0x7F out of the negative range that tolower does
  // not accept.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// '*' matches any run of characters, '?' any one; everything else itself, ignoring case.
bool MatchesPattern(const char* name, const char* pattern) {
  // star holds the last '*' seen and resume the name position it was tried against; on a mismatch
  // the star swallows one more character and matching restarts right after it, so "x.bak" against
  // "*.BAK" backtracks until '.' lines up.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern && (*pattern == '?' || SameLetterIgnoringCase(*pattern, *name))) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return !*pattern;
}

}  // namespace

bool SearchExecutable(const char* name, std::string* path) {
  if (!name || !*name || !path) return false;
  // The mapped form is what gets searched; the tests expect "..\\path2\\name.exe" to come back as
  // "../path2/name".
  const std::string mapped = MapProgramName(name);
  if (mapped.empty()) return false;
  // A name that holds a slash is checked as it stands, relative to the current directory or
  // absolute, with no search.
  if (mapped.find('/') != std::string::npos) {
    if (!IsExecutableFile(mapped)) return false;
    *path = mapped;
    return true;
  }
  // Search order is the program's directory, then the current directory, then each PATH entry in
  // order; the first executable found wins.
  std::vector<std::string> directories{ProgramDirectory()};
  std::string dir;
  if (CurrentDirectory(&dir)) directories.push_back(dir);
  std::string searchPath;
  if (GetEnv("PATH", &searchPath)) {
    size_t start = 0;
    for (;;) {
      size_t colon = searchPath.find(':', start);
      // When colon is npos, colon - start is huge and substr takes the rest of the string, so the
      // last entry needs no special case.
      std::string entry = searchPath.substr(start, colon - start);
      // An empty entry is the current directory, as for the shell.
      if (entry.empty()) entry = dir.empty() ? std::string(".") : dir;
      directories.push_back(entry);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& directory : directories) {
    // Skipped because InDirectory would turn an empty directory into the bare name, which would
    // test the name relative to the current directory.
    if (directory.empty()) continue;
    std::string candidate = InDirectory(directory, mapped);
    if (IsExecutableFile(candidate)) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

bool ListFiles(const char* directory, const char* pattern, std::vector<std::string>* names) {
  if (!directory || !pattern || !names) return false;
  // Cleared first, so a failure never leaves old entries behind.
  names->clear();
  // An empty string lists the current directory; InDirectory then builds bare names, which are
  // also relative to it.
  DIR* dir = opendir(*directory ? directory : ".");
  if (!dir) return false;
  bool tooMany = false;
  while (dirent* entry = readdir(dir)) {
    if (!MatchesPattern(entry->d_name, pattern)) continue;
    // The cheap pattern test runs first; the stat follows links, so a link to a file is listed,
    // while a dangling link or a subdirectory is not.
    if (!IsRegularFile(InDirectory(directory, entry->d_name))) continue;
    // Once one more match would pass the limit, the whole result is dropped rather than returned
    // in part.
    if (names->size() >= kMaxListedFiles) {
      tooMany = true;
      break;
    }
    names->push_back(entry->d_name);
  }
  closedir(dir);
  if (tooMany) {
    names->clear();
    return false;
  }
  // readdir order is unspecified; sorting gives byte order, where uppercase comes first ("B..."
  // before "a...").
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace plat

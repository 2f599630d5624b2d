// The registry stand-in: one small text file per key under <config>/registry/, read and
// replaced whole under a lock on that directory.
#include "platform/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/parse_number.h"
#include "platform/process_info.h"
#include "platform/runtime.h"

namespace plat {
namespace {

// A key file is a handful of lines; anything larger is not one of ours.
constexpr int64_t kMaxKeyFileSize = 64 * 1024;
// How long a writer waits for another one before it gives up.
constexpr int kLockAttempts = 200;
// 200 tries 10 ms apart let a writer wait about two seconds for the lock.
constexpr useconds_t kLockStepMicros = 10000;

// One Name=value line of a key file, with both sides trimmed.
struct Value {
  std::string name;
  std::string text;
};

// Writers create this directory when needed; readers never do.
std::string RegistryDirectory() {
  return ConfigDir() + "/registry";
}

// Always returns false, so callers can write return Fail(...).
bool Fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

bool ValidKeyPath(const char* keyPath) {
  // Keeps 32 bytes of NAME_MAX free for the ".tmp.<pid>." prefix of the temporary file's name;
  // '/', "." and ".." are refused so the key stays a single file inside the registry directory.
  if (!keyPath || !*keyPath || strlen(keyPath) > NAME_MAX - 32) return false;
  if (!strcmp(keyPath, ".") || !strcmp(keyPath, "..")) return false;
  return !strchr(keyPath, '/');
}

// Refuses what would break the line format: '=' splits name from value, line breaks split lines, a
// leading '#' starts a comment and an all-blank name would trim to nothing.
bool ValidValueName(const char* name) {
  return name && *name && !strpbrk(name, "=\n\r") && name[0] != '#' &&
         name[strspn(name, " \t")] != '\0';
}

// Strips blanks, tabs and CR, so CRLF files read like LF ones; an all-blank string becomes empty.
std::string Trim(const std::string& s) {
  size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string::npos) return std::string();
  size_t end = s.find_last_not_of(" \t\r");
  return s.substr(start, end - start + 1);
}

// The file of the key: the one whose name matches ignoring case, an exact match first. Empty
// when there is none.
std::string FindKeyFile(const std::string& dir, const char* keyPath) {
  std::string exact = dir + "/" + keyPath;
  struct stat st;
  if (stat(exact.c_str(), &st) == 0) return exact;
  DIR* d = opendir(dir.c_str());
  if (!d) return std::string();
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, keyPath) != 0) continue;
    std::string candidate = dir + "/" + e->d_name;
    // Among several matches that differ only in case, the smallest path by bytes is taken, so the
    // choice does not depend on readdir order.
    if (found.empty() || candidate < found) found = candidate;
  }
  closedir(d);
  return found;
}

// Reads and parses a key file. False with *why when it is damaged or unreadable.
bool LoadKeyFile(const std::string& path, std::vector<Value>* values, std::string* why) {
  values->clear();
  File file;
  if (!file.Open(path.c_str(), FileAccess::kRead, FileShare::kReadWrite,
                 FileCreate::kOpenExisting)) {
    return Fail(why, "cannot open " + path);
  }
  int64_t size = file.Size();
  if (size < 0) return Fail(why, "cannot read " + path);
  // The size is checked before the buffer is allocated, so an oversized file is refused without
  // being read.
  if (size > kMaxKeyFileSize) return Fail(why, "damaged key file " + path + ": too large");
  std::string text(static_cast<size_t>(size), '\0');
  // A short read counts as failure; an empty file skips the read and parses to no values.
  if (size > 0 && file.ReadAt(text.data(), text.size(), 0) != size) {
    return Fail(why, "cannot read " + path);
  }
  // A NUL byte marks the contents as binary.
  if (text.find('\0') != std::string::npos) {
    return Fail(why, "damaged key file " + path + ": not text");
  }
  size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    // On a last line with no newline, end equals size and start becomes size + 1, which ends the
    // loop.
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // One bad line marks the whole file damaged rather than being skipped; lineNumber also counts
    // blank and comment lines, so it matches the line's place in the file.
    if (eq == std::string::npos || Trim(line.substr(0, eq)).empty()) {
      return Fail(why, "damaged key file " + path + ": line " + std::to_string(lineNumber) +
                           " is not Name=value");
    }
    // Repeated names are all kept in order; the reader takes the last one.
    values->push_back({Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
  }
  return true;
}

// Holds the registry directory's lock; another writer waits a little, then gives up.
class DirectoryLock {
 public:
  // flock on the directory's own descriptor binds only writers that take the same lock;
  // nonblocking tries in a loop bound the wait, and any error other than busy or interrupted stops
  // with held_ false.
  explicit DirectoryLock(const std::string& dir) {
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (int i = 0; i < kLockAttempts; ++i) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      usleep(kLockStepMicros);
    }
  }
  // Closing the descriptor also releases the flock.
  ~DirectoryLock() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Makes each prefix that ends at a '/' in turn; starting at slash + 1 skips a leading '/', and
// EEXIST is accepted at every level.
bool MakeDirectories(const std::string& path) {
  size_t slash = 0;
  while ((slash = path.find('/', slash + 1)) != std::string::npos) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool ReadRegistryU32(const char* keyPath, const char* valueName, uint32_t* value,
                     std::string* why) {
  if (!ValidKeyPath(keyPath)) return Fail(why, "invalid key path");
  if (!ValidValueName(valueName)) return Fail(why, "invalid value name");
  if (!value) return Fail(why, "no place for the value");
  // Reads take no lock; they rely on writers replacing the file by rename, so a reader sees either
  // the old file or the new one, whole.
  std::string path = FindKeyFile(RegistryDirectory(), keyPath);
  if (path.empty()) return Fail(why, std::string("no key ") + keyPath);
  std::vector<Value> values;
  if (!LoadKeyFile(path, &values, why)) return false;
  // The last line of a name counts, as a later write replaces it.
  const Value* found = nullptr;
  // The loop ignores case and does not stop at the first match, so the last line with the name
  // wins.
  for (const Value& v : values) {
    if (strcasecmp(v.name.c_str(), valueName) == 0) found = &v;
  }
  if (!found) return Fail(why, std::string("no value ") + valueName + " in key " + keyPath);
  // ParseU32 decides what counts as a number; the tests expect decimal and 0x hex to pass and
  // negatives, overflow and empty text to fail.
  if (!ParseU32(found->text.c_str(), value)) {
    return Fail(why, std::string("value ") + valueName + " is not a 32-bit number: " + found->text);
  }
  return true;
}

bool WriteRegistryU32(const char* keyPath, const char* valueName, uint32_t value,
                      std::string* why) {
  if (!ValidKeyPath(keyPath)) return Fail(why, "invalid key path");
  if (!ValidValueName(valueName)) return Fail(why, "invalid value name");
  const std::string dir = RegistryDirectory();
  // The directory must exist before the lock, because the lock is taken on the directory itself.
  if (!MakeDirectories(dir)) return Fail(why, "cannot create " + dir + ": " + strerror(errno));
  DirectoryLock lock(dir);
  if (!lock.held()) return Fail(why, "the registry at " + dir + " is busy or unreadable");

  // The lookup happens under the lock, so keys written in different letter cases end up in one
  // file.
  std::string path = FindKeyFile(dir, keyPath);
  std::vector<Value> values;
  if (path.empty()) {
    path = dir + "/" + keyPath;
  } else if (!LoadKeyFile(path, &values, why)) {
    if (why) *why += " (left as it is)";
    return false;
  }
  char number[16];
  // Stored as "0x" plus eight uppercase hex digits, e.g. 7 gives "0x00000007"; 16 bytes hold those
  // 10 characters and the NUL.
  snprintf(number, sizeof number, "0x%08X", value);
  bool replaced = false;
  std::vector<Value> kept;
  // The first line with the name is rewritten in place and keeps its spelling, while later
  // duplicates are dropped; writing "version" over "Version" leaves "Version=...".
  for (Value& v : values) {
    if (strcasecmp(v.name.c_str(), valueName) != 0) {
      kept.push_back(v);
    } else if (!replaced) {
      kept.push_back({v.name, number});
      replaced = true;
    }
  }
  // A new name goes at the end, spelled as given.
  if (!replaced) kept.push_back({valueName, number});
  std::string text;
  for (const Value& v : kept) text += v.name + "=" + v.text + "\n";

  // The temporary file sits in the same directory, so the rename stays on one file system; the pid
  // keeps its name apart from another process's.
  const std::string temp = dir + "/.tmp." + std::to_string(CurrentProcessId()) + "." + keyPath;
  File file;
  // Data is flushed before the rename, so the key's name never points at contents not yet written
  // out.
  bool ok = file.Open(temp.c_str(), FileAccess::kReadWrite, FileShare::kReadWrite,
                      FileCreate::kCreateAlways) &&
            file.WriteAt(text.data(), text.size(), 0) == static_cast<int64_t>(text.size()) &&
            file.Flush();
  // Closed in every case, before the rename.
  file.Close();
  if (!ok || !RenameFile(temp.c_str(), path.c_str(), true)) {
    // errno is saved before RemoveFile can change it.
    int saved = errno;
    (void)RemoveFile(temp.c_str());  // a leftover temporary is harmless; the cause is what counts
    return Fail(why, "cannot write " + path + ": " + strerror(saved));
  }
  // Without the directory's flush the new value may not survive a power loss: say so.
  if (!FlushParentDirectory(path.c_str())) {
    // The new value is already in place here; false only reports that it may not survive a power
    // loss.
    return Fail(why, "cannot flush the directory of " + path + ": " + strerror(errno));
  }
  return true;
}

}  // namespace plat

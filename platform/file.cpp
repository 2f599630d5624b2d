// Files on POSIX. Share modes become open-file-description locks on two bytes far beyond any
// real data, so that they hold between processes and between opens in one process alike:
// "writes" is read-locked by every open with write access, "denies writes" by every open that
// shares reading only. An open takes its own locks first and then looks for a conflicting one,
// so of two racing opens at least one sees the other.
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace plat {
namespace {

constexpr off_t kWritesByte = 0x7FFFFFFFFFFFFF00;
constexpr off_t kDeniesWritesByte = kWritesByte + 1;

std::atomic<uint64_t> g_fileFlushes{0};
std::atomic<uint64_t> g_directoryFlushes{0};

bool Sync(int fd, std::atomic<uint64_t>& counter) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  counter.fetch_add(1, std::memory_order_relaxed);
  return true;
}

struct flock OneByte(short type, off_t byte) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = byte;
  lk.l_len = 1;
  return lk;
}

bool LockByte(int fd, off_t byte) {
  struct flock lk = OneByte(F_RDLCK, byte);
  return fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

// True when another open file description holds a read lock on the byte.
bool OthersHold(int fd, off_t byte) {
  struct flock lk = OneByte(F_WRLCK, byte);
  if (fcntl(fd, F_OFD_GETLK, &lk) != 0) return true;
  return lk.l_type != F_UNLCK;
}

// False with errno EBUSY when another open's share mode forbids this one.
bool ClaimShare(int fd, FileAccess access, FileShare share) {
  const bool writes = access == FileAccess::kReadWrite;
  const bool deniesWrites = share == FileShare::kRead;
  if (writes && !LockByte(fd, kWritesByte)) return false;
  if (deniesWrites && !LockByte(fd, kDeniesWritesByte)) return false;
  if (writes && OthersHold(fd, kDeniesWritesByte)) return FailWith(EBUSY);
  if (deniesWrites && OthersHold(fd, kWritesByte)) return FailWith(EBUSY);
  return true;
}

}  // namespace

File::~File() {
  Close();
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool File::Open(const char* path, FileAccess access, FileShare share, FileCreate create) {
  Close();
  int flags = O_CLOEXEC | (access == FileAccess::kReadWrite ? O_RDWR : O_RDONLY);
  // Never O_TRUNC here: truncating must wait until the share check has passed, or an open
  // refused for sharing would still wipe another holder's file.
  if (create == FileCreate::kCreateAlways) flags |= O_CREAT;
  if (create == FileCreate::kCreateNew) flags |= O_CREAT | O_EXCL;
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return false;
  if (!ClaimShare(fd, access, share) ||
      (create == FileCreate::kCreateAlways && ::ftruncate(fd, 0) != 0)) {
    ErrnoKeeper cause;
    ::close(fd);  // closing the description drops its locks
    return false;
  }
  fd_ = fd;
  return true;
}

void File::Close() {
  // Closing often follows a failure whose cause the caller has yet to read.
  ErrnoKeeper cause;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t File::ReadAt(void* buffer, size_t length, uint64_t offset) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, length - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::WriteAt(const void* buffer, size_t length, uint64_t offset) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + done, length - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // nothing written and no error: the device took no more
    if (n <= 0) return done ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t File::Size() {
  struct stat st;
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool File::Resize(uint64_t size) {
  if (fd_ < 0) return FailWith(EBADF);
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool File::Flush() {
  if (fd_ < 0) return FailWith(EBADF);
  return Sync(fd_, g_fileFlushes);
}

bool RenameFile(const char* from, const char* to, bool replace) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, replace ? 0 : RENAME_NOREPLACE) == 0;
}

bool RemoveFile(const char* path) {
  return ::unlink(path) == 0;
}

bool FileExists(const char* path) {
  return ::access(path, F_OK) == 0;
}

bool CopyFile(const char* from, const char* to) {
  File src, dst;
  if (!src.Open(from, FileAccess::kRead, FileShare::kReadWrite, FileCreate::kOpenExisting) ||
      !dst.Open(to, FileAccess::kReadWrite, FileShare::kRead, FileCreate::kCreateAlways)) {
    return false;
  }
  std::vector<char> chunk(1 << 16);
  uint64_t offset = 0;
  for (;;) {
    int64_t n = src.ReadAt(chunk.data(), chunk.size(), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (dst.WriteAt(chunk.data(), static_cast<size_t>(n), offset) != n) return false;
    offset += static_cast<uint64_t>(n);
  }
  return dst.Flush();
}

bool FlushParentDirectory(const char* path) {
  std::string directory(path);
  const size_t slash = directory.find_last_of('/');
  if (slash == std::string::npos) {
    directory = ".";
  } else {
    directory.resize(slash == 0 ? 1 : slash);
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = Sync(fd, g_directoryFlushes);
  ErrnoKeeper cause;
  ::close(fd);
  return ok;
}

FlushCounts GetFlushCounts() {
  return {g_fileFlushes.load(std::memory_order_relaxed),
          g_directoryFlushes.load(std::memory_order_relaxed)};
}

}  // namespace plat

// The stores' file steps over the platform's files, each first offered to the fault injector.
#include "stores/store_file.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace bag {
namespace {

// Atomic so that an injector can be set from one thread while others do file steps; exchange and
// acquire loads pair up.
std::atomic<FaultInjector*> gInjector{nullptr};
// Per thread, so one thread's failure does not overwrite the error another thread is about to
// read.
thread_local int tLastError = 0;

// The fault to apply to this step; kKill does not return.
Fault Consult(FileStep step, const std::string& path) {
  FaultInjector* injector = gInjector.load(std::memory_order_acquire);
  if (!injector) return Fault::kNone;
  const Fault fault = injector->Before(step, path);
  // SIGKILL cannot be caught, and the pause loop keeps the call from returning even before the
  // signal lands.
  if (fault == Fault::kKill) {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  return fault;
}

// Records the failure of a step whose platform call set errno.
bool Failed(int error) {
  // A zero errno becomes EIO, so a failure never reports as "no error".
  tLastError = error ? error : EIO;
  return false;
}

// Applies an injected failure (other than a short write) and reports it.
bool Injected(Fault fault) {
  // kIoError becomes EIO; any other injected fault reports ENOSPC.
  return Failed(fault == Fault::kIoError ? EIO : ENOSPC);
}

}  // namespace

FaultInjector* SetFaultInjector(FaultInjector* injector) {
  // Returns the previous injector so that a caller can put it back.
  return gInjector.exchange(injector, std::memory_order_acq_rel);
}

int LastFileError() {
  return tLastError;
}

OpenResult StoreFile::Open(const char* path, plat::FileAccess access, plat::FileShare share,
                           plat::FileCreate create) {
  // Closing first means reopening the same object releases its earlier handle.
  Close();
  path_ = path;
  // Creating or truncating a file changes the disk as a write does.
  if (create != plat::FileCreate::kOpenExisting) {
    const Fault fault = Consult(FileStep::kWrite, path_);
    if (fault != Fault::kNone) {
      Injected(fault);
      return OpenResult::kShutOut;
    }
  }
  // Cleared so that a stale errno from earlier is not blamed on this open.
  errno = 0;
  if (file_.Open(path, access, share, create)) return OpenResult::kOpened;
  const int error = errno;
  // After a failed open, an existing file means it was shut out (EBUSY if errno stayed zero); no
  // file means missing.
  if (!StoreFileExists(path_)) {
    Failed(ENOENT);
    return OpenResult::kMissing;
  }
  Failed(error ? error : EBUSY);
  return OpenResult::kShutOut;
}

void StoreFile::Close() {
  file_.Close();
}

int64_t StoreFile::ReadAt(void* buffer, size_t length, uint64_t offset) {
  errno = 0;
  const int64_t n = file_.ReadAt(buffer, length, offset);
  if (n < 0) Failed(errno);
  return n;
}

bool StoreFile::WriteAll(const void* buffer, size_t length, uint64_t offset) {
  const Fault fault = Consult(FileStep::kWrite, path_);
  if (fault == Fault::kShortWrite) {
    // What a full disk does half way: the first part lands, the rest does not.
    (void)file_.WriteAt(buffer, length / 2, offset);
    return Failed(ENOSPC);
  }
  if (fault != Fault::kNone) return Injected(fault);
  errno = 0;
  // A partial write counts as a failure; with errno zero it is reported as ENOSPC.
  if (file_.WriteAt(buffer, length, offset) == static_cast<int64_t>(length)) return true;
  return Failed(errno ? errno : ENOSPC);
}

int64_t StoreFile::Size() {
  errno = 0;
  const int64_t n = file_.Size();
  if (n < 0) Failed(errno);
  return n;
}

bool StoreFile::Resize(uint64_t size) {
  const Fault fault = Consult(FileStep::kResize, path_);
  if (fault != Fault::kNone) return Injected(fault);
  errno = 0;
  // Failed runs only when the platform call fails, and its false becomes the result.
  return file_.Resize(size) || Failed(errno);
}

bool StoreFile::Flush() {
  const Fault fault = Consult(FileStep::kFlush, path_);
  if (fault != Fault::kNone) return Injected(fault);
  errno = 0;
  return file_.Flush() || Failed(errno);
}

bool RenameStoreFile(const std::string& from, const std::string& to, bool replace) {
  // The fault is looked up under the target path.
  const Fault fault = Consult(FileStep::kRename, to);
  if (fault != Fault::kNone) return Injected(fault);
  errno = 0;
  return plat::RenameFile(from.c_str(), to.c_str(), replace) || Failed(errno);
}

bool RemoveStoreFile(const std::string& path) {
  // An absent file counts as removed without asking the injector.
  if (!StoreFileExists(path)) return true;
  const Fault fault = Consult(FileStep::kRemove, path);
  if (fault != Fault::kNone) return Injected(fault);
  errno = 0;
  // A file that vanished between the check and the removal still counts as removed.
  return plat::RemoveFile(path.c_str()) || errno == ENOENT || Failed(errno);
}

bool CopyStoreFile(const std::string& from, const std::string& to) {
  StoreFile src, dst;
  // The source must exist; the destination is created or truncated, which also goes through the
  // injector as a write.
  if (src.Open(from.c_str(), plat::FileAccess::kRead, plat::FileShare::kReadWrite,
               plat::FileCreate::kOpenExisting) != OpenResult::kOpened ||
      dst.Open(to.c_str(), plat::FileAccess::kReadWrite, plat::FileShare::kRead,
               plat::FileCreate::kCreateAlways) != OpenResult::kOpened) {
    return false;
  }
  // Copies in 64 KiB chunks at the same offset in both files until a read returns 0.
  std::vector<char> chunk(1 << 16);
  uint64_t offset = 0;
  for (;;) {
    const int64_t n = src.ReadAt(chunk.data(), chunk.size(), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (!dst.WriteAll(chunk.data(), static_cast<size_t>(n), offset)) return false;
    offset += static_cast<uint64_t>(n);
  }
  // Flushes the data only; the directory entry of the new file needs FlushStoreDirectory.
  return dst.Flush();
}

bool FlushStoreDirectory(const std::string& path) {
  const Fault fault = Consult(FileStep::kFlushDirectory, path);
  if (fault != Fault::kNone) return Injected(fault);
  errno = 0;
  // Flushes the directory that holds the path, so that a creation or rename there reaches the
  // disk.
  return plat::FlushParentDirectory(path.c_str()) || Failed(errno);
}

bool StoreFileExists(const std::string& path) {
  return plat::FileExists(path.c_str());
}

}  // namespace bag

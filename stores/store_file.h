// Every change the stores make to the disk goes through here: writes, size changes, flushes,
// renames, removals and copies. Tests install a FaultInjector to make any one step fail (an
// I/O error, a full disk, a short write) or to kill the process just before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace bag {

enum class FileStep { kWrite, kResize, kFlush, kRename, kRemove, kFlushDirectory };

enum class Fault {
  kNone,
  kIoError,     // the step fails with EIO and changes nothing
  kNoSpace,     // the step fails with ENOSPC and changes nothing
  kShortWrite,  // a write stores its first half, then fails with ENOSPC; other steps: kNoSpace
  kKill,        // the process is killed just before the step
};

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  // Asked before each step, on the thread that takes it.
  virtual Fault Before(FileStep step, const std::string& path) = 0;
};

// Installs `injector` for the whole process (null for none) and returns the one it replaces.
FaultInjector* SetFaultInjector(FaultInjector* injector);

// The errno of the latest failed step on this thread (0 when none failed).
int LastFileError();

enum class OpenResult {
  kOpened,
  kMissing,  // no such file
  kShutOut,  // the file is there but may not be opened now: held by another writer, or no
             // permission. Never damage.
};

// One open store file. Reads go straight to the platform; every change passes the injector.
class StoreFile {
 public:
  [[nodiscard]] OpenResult Open(const char* path, plat::FileAccess access, plat::FileShare share,
                                plat::FileCreate create);
  void Close();
  bool IsOpen() const { return file_.IsOpen(); }

  // Bytes read (fewer at the end of the file), or -1.
  [[nodiscard]] int64_t ReadAt(void* buffer, size_t length, uint64_t offset);
  // True only when all `length` bytes were written.
  [[nodiscard]] bool WriteAll(const void* buffer, size_t length, uint64_t offset);
  // Current size, or -1.
  [[nodiscard]] int64_t Size();
  [[nodiscard]] bool Resize(uint64_t size);
  [[nodiscard]] bool Flush();

 private:
  plat::File file_;
  std::string path_;
};

// Unless `replace` is set, an existing target makes the rename fail.
[[nodiscard]] bool RenameStoreFile(const std::string& from, const std::string& to,
                                   bool replace = false);
// True when the file is gone afterwards (also when it was never there).
[[nodiscard]] bool RemoveStoreFile(const std::string& path);
// Copies `from` over `to` (created or truncated) and flushes the copy. `from` is opened with
// full sharing so that an open store can be copied.
[[nodiscard]] bool CopyStoreFile(const std::string& from, const std::string& to);
// Flushes the directory that holds `path`, so that its renames and new files are on the disk.
[[nodiscard]] bool FlushStoreDirectory(const std::string& path);
bool StoreFileExists(const std::string& path);

}  // namespace bag

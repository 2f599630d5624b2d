// Files for the stores: open with share modes (enforced across processes by advisory locks),
// positioned reads and writes, size, truncate/extend, flush to disk, rename, remove, exists,
// and flushing a directory so that its renames and new files survive a power loss.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

enum class FileAccess { kRead, kReadWrite };

// What this open lets other opens of the same file do. kRead keeps every other writer out (and
// fails when someone already writes); kReadWrite shares everything.
enum class FileShare { kRead, kReadWrite };

enum class FileCreate {
  kOpenExisting,  // fail when the file does not exist
  kCreateAlways,  // create, or truncate an existing file once the share check has passed
  kCreateNew,     // create; fail when the file exists
};

// One open file. Closed by its destructor; movable, not copyable.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // False when the file cannot be opened or another open's share mode forbids this one.
  [[nodiscard]] bool Open(const char* path, FileAccess access, FileShare share, FileCreate create);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Bytes transferred (fewer at the end of the file), or -1 on an error.
  [[nodiscard]] int64_t ReadAt(void* buffer, size_t length, uint64_t offset);
  [[nodiscard]] int64_t WriteAt(const void* buffer, size_t length, uint64_t offset);
  // Current size, or -1 on an error.
  [[nodiscard]] int64_t Size();
  // Truncates or extends (with zeros) to exactly `size` bytes.
  [[nodiscard]] bool Resize(uint64_t size);
  // Writes everything to the disk (fsync).
  [[nodiscard]] bool Flush();

 private:
  int fd_ = -1;
};

// Renames a file. Unless `replace` is set, an existing target makes the rename fail and leaves
// both files as they were.
[[nodiscard]] bool RenameFile(const char* from, const char* to, bool replace = false);
[[nodiscard]] bool RemoveFile(const char* path);
[[nodiscard]] bool FileExists(const char* path);
// Copies `from` byte for byte over `to` (created or truncated), opening `from` with full
// sharing so that an open store can be copied. Flushes the copy.
[[nodiscard]] bool CopyFile(const char* from, const char* to);
// Flushes the directory that holds `path` (fsync on the directory itself). A rename, a new
// file or a removal is on the disk only once its directory was flushed; the file's own flush
// does not carry it.
[[nodiscard]] bool FlushParentDirectory(const char* path);

// How many flushes reached the disk in this process: File::Flush on files, and
// FlushParentDirectory on directories. Read by tests that check when the stores flush.
struct FlushCounts {
  uint64_t files = 0;
  uint64_t directories = 0;
};
FlushCounts GetFlushCounts();

}  // namespace plat

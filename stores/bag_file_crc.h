// BagFileCRC: the engine of one bag file. Owns the file handle, keeps the whole directory in
// memory, allocates space first fit and checks every checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "noderuntime/semaphore.h"
#include "platform/file.h"
#include "stores/crc32.h"

class BagFile;

// Called for each record of a walk with the caller's context.
using BagVisitor = void (*)(void* context, uint32_t key, const void* data, uint32_t length);

class BagFileCRC {
 public:
  // Engine results.
  static constexpr int kOk = 1;
  static constexpr int kFailed = 0;
  static constexpr int kBadChecksum = -2;

  // `owner` (may be null) is asked to rebuild when a scan meets a damaged entry.
  BagFileCRC(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
             uint32_t maxSize, bool readOnly, bool openNow, BagFile* owner);
  virtual ~BagFileCRC();
  BagFileCRC(const BagFileCRC&) = delete;
  BagFileCRC& operator=(const BagFileCRC&) = delete;

  // Reference-counted open: creates a missing file (even for a read-only store), verifies
  // the header and loads the directory. kOk, kFailed or kBadChecksum.
  int Open();
  // Drops one reference; true when there was one to drop.
  bool Release();
  // Closes the handle whatever the count and forgets the in-memory directory.
  void ForceClose();
  // Closes and opens again with the same reference count (after the files were replaced).
  int Reopen(uint32_t openCount);
  uint32_t OpenCount() const { return openCount_; }
  bool IsOpen() const { return file_.IsOpen(); }
  // Set once an open had to create the file; never cleared.
  bool CreatedByOpen() const { return createdByOpen_; }
  // Whether the latest open that reached the disk created the file.
  bool CreatedByLastOpen() const { return createdByLastOpen_; }

  // With a null buffer, a size query. `length` holds the buffer size on entry and the stored
  // length on return (0 when absent). A buffer shorter than the record reads nothing.
  int Read(uint32_t key, void* buffer, uint32_t* length);
  int Write(uint32_t key, const void* data, uint32_t length, uint32_t sequence);
  int Delete(uint32_t key);
  // Frees the records of the listed keys; kFailed only when a directory write failed.
  int DeleteKeys(const uint32_t* keys, uint32_t count);
  bool Exists(uint32_t key);
  // 0xFFFFFFFF when absent.
  uint32_t GetLength(uint32_t key);
  uint32_t Sequence(uint32_t key);
  // Counts the keys in [low, high] and stores the first `capacity` of them in directory order.
  uint32_t ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high);
  // Every key of the store, in directory order.
  std::vector<uint32_t> AllKeys();
  // The whole record, verified; false when absent, unreadable or damaged.
  bool ReadWhole(uint32_t key, std::vector<uint8_t>& data);
  // Checks every entry and every record's data: kOk when all verify, kBadChecksum otherwise.
  // Reads the whole file; nothing is changed and no rebuild is asked for.
  int VerifyAll();
  // Visits each record in [low, high] whose data verifies.
  int ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high);
  int Clear();
  // The prefix area before base.
  int ReadRaw(void* buffer, uint32_t length, uint32_t offset);
  int WriteRaw(const void* buffer, uint32_t length, uint32_t offset);

  // On: flush after every change and flush now. Off: defer flushing.
  void SetFlushMode(bool on);
  // In repair mode a damaged entry is dropped and the scan goes on without asking for a rebuild.
  void SetRepairMode(bool on);

  const std::string& Path() const { return path_; }
  const std::string& CorruptPath() const { return corruptPath_; }

 private:
  struct Entry {
    uint32_t key;
    uint32_t offset;
    uint32_t length;
    uint32_t dataCrc;
    uint32_t entryCrc;
    uint32_t sequence;
    bool intact;  // the entry checksum matched when it was loaded, or we wrote it
  };
  struct Block {
    uint32_t offset;
    uint32_t next;  // 0 for the last block
    std::vector<Entry> entries;
  };
  struct Filter {
    uint32_t keyLow, keyHigh;
    uint32_t offsetLow, offsetHigh;
    uint32_t minLength;
  };
  struct Cursor {
    size_t block = 0;
    size_t entry = 0;
  };

  static Filter RecordFilter(uint32_t low, uint32_t high);
  static Filter FreeExtentFilter(uint32_t length);
  static Filter EmptySlotFilter();

  int OpenLocked();
  bool ReleaseLocked();
  // Writes the header and one empty directory block of a new file.
  int InitialiseLocked();
  int LoadLocked();
  bool Flush();
  bool FlushUnlessDeferred() { return deferFlush_ || Flush(); }

  // One pass from the cursor; kOk leaves the cursor on the match.
  int ScanFrom(const Filter& filter, Cursor& cursor);
  // A lookup from the first entry, asking the owner for a rebuild once on damage.
  int Find(const Filter& filter, Cursor& cursor);
  // Calls visit(cursor) for every record in [low, high] in directory order until it returns
  // false. A damaged entry asks once for a rebuild; the walk then starts over and restart()
  // lets the caller drop what it gathered from the old directory.
  template <typename Visit, typename Restart>
  void WalkRecords(uint32_t low, uint32_t high, Visit visit, Restart restart);
  // Releases our mutex while the owner rebuilds, since the rebuild takes it again in order.
  void RequestRebuild();
  Entry& At(const Cursor& c) { return blocks_[c.block].entries[c.entry]; }
  // A copy of the key's entry, found with recovery; false when absent or unopenable.
  bool FindEntry(uint32_t key, Entry* found);

  uint32_t EntryCrc(uint32_t key, uint32_t offset, uint32_t length);
  void ResetToEmpty(Entry& e);
  void SetEntry(Entry& e, uint32_t key, uint32_t offset, uint32_t length, uint32_t dataCrc,
                uint32_t sequence);
  bool WriteBlock(size_t index);
  bool WriteFreshBlock(uint32_t offset);
  int DeleteLocked(uint32_t key);
  void FreeEntry(Entry& e);
  // Offset of n newly allocated bytes, or 0.
  uint32_t Allocate(uint32_t length);
  bool AddBlock();

  const std::string path_;
  const std::string corruptPath_;
  const uint32_t base_;
  const uint32_t magic_;
  uint32_t entriesPerBlock_;
  const uint32_t maxSize_;
  const bool readOnly_;
  BagFile* const owner_;

  plat::File file_;
  uint32_t openCount_ = 0;
  bool createdByOpen_ = false;
  bool createdByLastOpen_ = false;
  bool repairMode_ = false;
  bool deferFlush_ = false;
  uint32_t firstBlock_ = 0;
  // Counts directory loads; a change in the middle of an operation means a rebuild replaced
  // the file underneath it.
  uint32_t loads_ = 0;
  std::vector<Block> blocks_;
  Crc32 crc_;
  MutexSemaphore mutex_;
};

// BagFileCRC: the engine of one bag file. Owns the file handle, keeps the whole directory in
// memory, allocates space first fit and checks every checksum and every place the file names.
//
// Threading: every public operation takes the engine's own re-entrant mutex. BagFile calls
// the engines only while it holds its own mutex, so the order is always BagFile, then engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stores/crc32.h"
#include "stores/store_file.h"
#include "stores/store_mutex.h"

class BagFile;

// Called for each record of a walk with the caller's context.
using BagVisitor = void (*)(void* context, uint32_t key, const void* data, uint32_t length);

class BagFileCRC {
 public:
  // Engine results.
  static constexpr int kOk = 1;
  static constexpr int kFailed = 0;        // also: shut out by another process, or no permission
  static constexpr int kBadChecksum = -2;  // damage: a checksum or the file's structure

  // `owner` (may be null) is asked to rebuild when a scan meets damage.
  BagFileCRC(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
             uint32_t maxSize, bool readOnly, bool openNow, BagFile* owner);
  virtual ~BagFileCRC();
  BagFileCRC(const BagFileCRC&) = delete;
  BagFileCRC& operator=(const BagFileCRC&) = delete;

  // Reference-counted open: creates a missing file (even for a read-only store), verifies
  // the header and loads the directory. kOk, kFailed or kBadChecksum. A file that exists but
  // cannot be opened now is kFailed and is never replaced.
  [[nodiscard]] int Open();
  // Drops one reference; true when there was one to drop.
  bool Release();
  // Closes the handle whatever the count and forgets the in-memory directory.
  void ForceClose();
  // Closes and opens again with the same reference count (after the files were replaced).
  [[nodiscard]] int Reopen(uint32_t openCount);
  uint32_t OpenCount();
  bool IsOpen();
  // Set once an open had to create the file; never cleared.
  bool CreatedByOpen();
  // Whether the latest open that reached the disk created the file.
  bool CreatedByLastOpen();

  // With a null buffer, a size query. `length` holds the buffer size on entry and the stored
  // length on return (0 when absent). A buffer shorter than the record reads nothing.
  [[nodiscard]] int Read(uint32_t key, void* buffer, uint32_t* length);
  // Stores the record; on failure the record that was under the key before is kept.
  [[nodiscard]] int Write(uint32_t key, const void* data, uint32_t length, uint32_t sequence);
  [[nodiscard]] int Delete(uint32_t key);
  // Frees the records of the listed keys; kFailed only when a directory write failed.
  [[nodiscard]] int DeleteKeys(const uint32_t* keys, uint32_t count);
  bool Exists(uint32_t key);
  // 0xFFFFFFFF when absent.
  uint32_t GetLength(uint32_t key);
  // The key's sequence number; 0xFFFFFFFF when absent. `opened` (optional) tells an absent
  // key from a file that could not be opened.
  uint32_t Sequence(uint32_t key, bool* opened = nullptr);
  // Counts the keys in [low, high] and stores the first `capacity` of them in directory order.
  uint32_t ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high);
  // Every key of the store, in directory order.
  std::vector<uint32_t> AllKeys();
  // The whole record, verified; false when absent, unreadable or damaged.
  [[nodiscard]] bool ReadWhole(uint32_t key, std::vector<uint8_t>& data);
  // Checks every entry, every place and every record's data: kOk when all verify,
  // kBadChecksum otherwise, kFailed when the file does not open. Reads the whole file;
  // nothing is changed and no rebuild is asked for.
  [[nodiscard]] int VerifyAll();
  // Visits each record in [low, high] whose data verifies.
  [[nodiscard]] int ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high);
  [[nodiscard]] int Clear();
  // The prefix area before base.
  [[nodiscard]] int ReadRaw(void* buffer, uint32_t length, uint32_t offset);
  [[nodiscard]] int WriteRaw(const void* buffer, uint32_t length, uint32_t offset);

  // On: flush after every change and flush now. Off: defer flushing.
  bool SetFlushMode(bool on);
  // In repair mode damage is dropped and the scan goes on without asking for a rebuild.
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
    bool intact;    // the checksum matched and the place is sound, or we wrote it
    bool reusable;  // its space may be handed out again once freed
    bool pastEnd;   // dropped for lying past the end: cleared on the disk before the file grows
  };
  struct Block {
    uint32_t offset;
    uint32_t next;        // 0 for the last block
    uint32_t storedNext;  // as on the disk: a damaged link is kept as it is, never rewritten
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
  // The directory as it was before an operation changed it, block by block, so that a step
  // that fails can put back what the disk held.
  struct Undo {
    std::vector<std::pair<size_t, Block>> blocks;
    size_t blockCount = 0;
    int64_t fileSize = -1;
  };

  static Filter RecordFilter(uint32_t low, uint32_t high);
  static Filter FreeExtentFilter(uint32_t length);
  static Filter EmptySlotFilter();

  int OpenLocked() STORE_REQUIRES(mutex_);
  bool ReleaseLocked() STORE_REQUIRES(mutex_);
  void ForceCloseLocked() STORE_REQUIRES(mutex_);
  // Writes the header and one empty directory block of a new file.
  int InitialiseLocked() STORE_REQUIRES(mutex_);
  int LoadLocked() STORE_REQUIRES(mutex_);
  bool FlushUnlessDeferred() STORE_REQUIRES(mutex_) { return deferFlush_ || file_.Flush(); }

  // One pass from the cursor; kOk leaves the cursor on the match. Damage gives kBadChecksum
  // unless `skipDamage`, which drops it and goes on.
  int ScanFrom(const Filter& filter, Cursor& cursor, bool skipDamage) STORE_REQUIRES(mutex_);
  // A lookup from the first entry, asking the owner for a rebuild once on damage; the second
  // pass drops whatever damage is left, so every lookup, listing and write sees one directory.
  int Find(const Filter& filter, Cursor& cursor) STORE_REQUIRES(mutex_);
  // Calls visit(cursor) for every record in [low, high] in directory order until it returns
  // false. Damage asks once for a rebuild; the walk then starts over and restart() lets the
  // caller drop what it gathered from the old directory.
  template <typename Visit, typename Restart>
  void WalkRecords(uint32_t low, uint32_t high, Visit visit, Restart restart)
      STORE_REQUIRES(mutex_);
  // Releases our mutex while the owner rebuilds, since the rebuild takes it again in order.
  void RequestRebuild() STORE_REQUIRES(mutex_) STORE_NO_TSA;
  Entry& At(const Cursor& c) STORE_REQUIRES(mutex_) { return blocks_[c.block].entries[c.entry]; }
  // A copy of the key's entry, found with recovery; false when absent or unopenable.
  bool FindEntry(uint32_t key, Entry* found, bool* opened);

  uint32_t EntryCrc(uint32_t key, uint32_t offset, uint32_t length) STORE_REQUIRES(mutex_);
  void ResetToEmpty(Entry& e) STORE_REQUIRES(mutex_);
  void SetEntry(Entry& e, uint32_t key, uint32_t offset, uint32_t length, uint32_t dataCrc,
                uint32_t sequence) STORE_REQUIRES(mutex_);
  bool WriteBlock(size_t index) STORE_REQUIRES(mutex_);
  // Adds, in memory only, a block of empty slots at the end of the chain.
  void AppendFreshBlock(uint32_t offset) STORE_REQUIRES(mutex_);
  void Save(Undo& undo, size_t index) STORE_REQUIRES(mutex_);
  // Puts the directory back as `undo` saw it, in memory and on the disk. When the disk cannot
  // be restored the engine closes, so that the next operation reloads what is really there.
  void Restore(Undo& undo) STORE_REQUIRES(mutex_);
  void FreeEntry(Entry& e) STORE_REQUIRES(mutex_);
  // Offset of n newly allocated bytes, or 0. Never hands out [avoidBegin, avoidEnd).
  uint32_t Allocate(uint32_t length, Undo& undo, uint64_t avoidBegin, uint64_t avoidEnd)
      STORE_REQUIRES(mutex_);
  bool AddBlock(Undo& undo) STORE_REQUIRES(mutex_);
  // Empties, on the disk, the entries dropped for lying past the end of the file.
  bool ClearPastEnd(Undo& undo) STORE_REQUIRES(mutex_);
  int WriteLocked(uint32_t key, const void* data, uint32_t length, uint32_t sequence)
      STORE_REQUIRES(mutex_);
  int DeleteLocked(uint32_t key) STORE_REQUIRES(mutex_);

  const std::string path_;
  const std::string corruptPath_;
  const uint32_t base_;
  const uint32_t magic_;
  const uint32_t maxSize_;
  const bool readOnly_;
  BagFile* const owner_;

  bag::StoreMutex mutex_;
  uint32_t entriesPerBlock_ STORE_GUARDED_BY(mutex_);
  bag::StoreFile file_ STORE_GUARDED_BY(mutex_);
  uint32_t openCount_ STORE_GUARDED_BY(mutex_) = 0;
  bool createdByOpen_ STORE_GUARDED_BY(mutex_) = false;
  bool createdByLastOpen_ STORE_GUARDED_BY(mutex_) = false;
  bool repairMode_ STORE_GUARDED_BY(mutex_) = false;
  bool deferFlush_ STORE_GUARDED_BY(mutex_) = false;
  // A next pointer led to a place where no block can be: the blocks after it are unknown, so
  // the chain is never extended over that pointer.
  bool chainDamaged_ STORE_GUARDED_BY(mutex_) = false;
  uint32_t firstBlock_ STORE_GUARDED_BY(mutex_) = 0;
  // Counts directory loads; a change in the middle of an operation means a rebuild replaced
  // the file underneath it.
  uint32_t loads_ STORE_GUARDED_BY(mutex_) = 0;
  std::vector<Block> blocks_ STORE_GUARDED_BY(mutex_);
  Crc32 crc_ STORE_GUARDED_BY(mutex_);
};

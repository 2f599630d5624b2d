// BagFile: the persistent keyed record store that callers use. Owns the engine of the file
// itself and, with mirroring on, a second one for the mirror copy (path + ".ha").
//
// Threading: every public operation takes the object's re-entrant mutex for its whole run,
// then the engines' (always in that order), so one BagFile may be shared between threads and
// a rebuild never interleaves with another operation. Between processes the files themselves
// are the lock: a copy held by another writer is "shut out", which fails the operation and is
// never taken for damage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stores/bag_file_crc.h"
#include "stores/store_mutex.h"

class BagFile {
 public:
  BagFile(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
          uint32_t maxSize, bool readOnly, bool openNow);
  virtual ~BagFile();
  BagFile(const BagFile&) = delete;
  BagFile& operator=(const BagFile&) = delete;

  // Opens (and with mirroring repairs) the copies; true when the primary copy is usable.
  bool Open() STORE_EXCLUDES(mutex_);
  // Releases one open reference on each copy; true if each copy had one.
  bool Close() STORE_EXCLUDES(mutex_);
  bool IsOpen() STORE_EXCLUDES(mutex_);

  // True if the record was found, read and verified. `length` holds the buffer size on entry
  // and the stored length on return (0 if absent); a null buffer makes it a size query.
  bool Read(uint32_t key, void* buffer, uint32_t* length) STORE_EXCLUDES(mutex_);
  // True once the whole record is stored; on false the earlier record under the key is kept.
  bool Write(uint32_t key, const void* data, uint32_t length) STORE_EXCLUDES(mutex_);
  // Stores the record under a newly generated key; 0xFFFFFFFF on failure.
  uint32_t AddRecord(const void* data, uint32_t length) STORE_EXCLUDES(mutex_);
  bool Delete(uint32_t key) STORE_EXCLUDES(mutex_);
  bool DeleteKeys(const uint32_t* keys, uint32_t count) STORE_EXCLUDES(mutex_);
  bool Exists(uint32_t key) STORE_EXCLUDES(mutex_);
  // Stored length, or 0xFFFFFFFF when absent or the file cannot be opened.
  uint32_t GetLength(uint32_t key) STORE_EXCLUDES(mutex_);
  // The number of keys in [low, high]; the first `capacity` are stored in directory order.
  uint32_t ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high)
      STORE_EXCLUDES(mutex_);
  bool ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high)
      STORE_EXCLUDES(mutex_);
  bool Clear() STORE_EXCLUDES(mutex_);
  // True when the flush that turning flushing on asks for succeeded.
  bool SetFlushMode(bool on) STORE_EXCLUDES(mutex_);
  void SetRepairMode(bool on) STORE_EXCLUDES(mutex_);
  // The prefix area [0, base) of the primary copy.
  bool ReadRaw(void* buffer, uint32_t length, uint32_t offset) STORE_EXCLUDES(mutex_);
  bool WriteRaw(const void* buffer, uint32_t length, uint32_t offset) STORE_EXCLUDES(mutex_);

  // Merges both copies into fresh files after damage was found. Nothing to do without
  // mirroring. True when the copies were replaced; on false they are as they were.
  bool Rebuild();

  bool IsMirrored() const { return mirrored_; }
  const std::string& Path() const { return path_; }

 private:
  bool OpenLocked() STORE_REQUIRES(mutex_);
  // Takes one reference on each copy for one operation, repairing what needs it; false when
  // the store cannot be used now (nothing is then held).
  bool AcquireCopies() STORE_REQUIRES(mutex_);
  void ReleaseCopies() STORE_REQUIRES(mutex_);
  // The copy whose record is newer: the larger sequence (signed, absent = -1); the primary
  // wins ties. A copy that cannot be opened counts as absent.
  BagFileCRC& NewerCopy(uint32_t key) STORE_REQUIRES(mutex_);
  BagFileCRC& OtherCopy(const BagFileCRC& copy) STORE_REQUIRES(mutex_);
  bool WriteBoth(uint32_t key, const void* data, uint32_t length) STORE_REQUIRES(mutex_);
  bool ReadLocked(uint32_t key, void* buffer, uint32_t* length) STORE_REQUIRES(mutex_);
  bool WriteLocked(uint32_t key, const void* data, uint32_t length) STORE_REQUIRES(mutex_);
  uint32_t GetLengthLocked(uint32_t key) STORE_REQUIRES(mutex_);
  // The open with repair of both copies; false when the store cannot be used now.
  bool OpenMirrored() STORE_REQUIRES(mutex_);
  // OpenMirrored, then both copies checked whole: damage is rebuilt away, keys that only one
  // copy holds are copied into the other.
  bool OpenLockedFull() STORE_REQUIRES(mutex_);
  // Carries the records that are newer in a left-over mirror into the primary copy, then
  // removes the mirror; nothing is removed unless every record was carried.
  bool MergeLeftoverMirror() STORE_REQUIRES(mutex_);
  // Renames the damaged copy's file aside and copies the good copy over it; on a failed step
  // the damaged file is put back.
  bool RepairCopy(BagFileCRC& damaged, BagFileCRC& good) STORE_REQUIRES(mutex_);
  // Writes into the good copy every record of the damaged file that verifies and is newer.
  bool SaveNewerRecords(const std::string& damagedPath, BagFileCRC& good) STORE_REQUIRES(mutex_);
  // Copies the copy that existed over the one this open had to create empty.
  bool RefreshCreatedCopy(bool primaryCreated) STORE_REQUIRES(mutex_);
  // Gives each copy the keys that only the other one holds (left by an interrupted write).
  bool SyncCopies() STORE_REQUIRES(mutex_);
  // Finishes or rolls back a rebuild that was cut off between its renames, and drops the
  // files of one that was cut off before or after them.
  void FinishInterruptedRebuild() STORE_REQUIRES(mutex_);
  bool RebuildLocked() STORE_REQUIRES(mutex_);
  // Opens a fresh BagFile with the same parameters at another path.
  std::unique_ptr<BagFile> Sibling(const std::string& path) const;
  bool ConvertOldFormat() STORE_REQUIRES(mutex_);
  bool HasOldFormat() const;
  // Completes a conversion that was cut off after the old file was moved to ".back": the
  // converted file is kept when it took the old one's place, otherwise the old file goes
  // back so that the conversion runs again.
  void FinishInterruptedConversion() STORE_REQUIRES(mutex_);

  bag::StoreMutex mutex_;
  const std::string path_;
  const uint32_t base_;
  const uint32_t magic_;
  const uint32_t entriesPerBlock_;
  const uint32_t maxSize_;
  const bool readOnly_;
  const bool mirrored_;
  // An older-format file that could not be converted stays as it is, and the store is
  // unusable rather than an empty one.
  bool unconverted_ STORE_GUARDED_BY(mutex_) = false;
  bool rebuilding_ STORE_GUARDED_BY(mutex_) = false;
  std::unique_ptr<BagFileCRC> mirror_;
  std::unique_ptr<BagFileCRC> primary_;
};

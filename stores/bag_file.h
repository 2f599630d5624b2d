// BagFile: the persistent keyed record store that callers use. Owns the engine of the file
// itself and, with mirroring on, a second one for the mirror copy (path + ".ha").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "noderuntime/semaphore.h"
#include "stores/bag_file_crc.h"

class BagFile {
 public:
  BagFile(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
          uint32_t maxSize, bool readOnly, bool openNow);
  virtual ~BagFile();
  BagFile(const BagFile&) = delete;
  BagFile& operator=(const BagFile&) = delete;

  // Opens (and with mirroring repairs) the copies; true when the primary copy is usable.
  bool Open();
  // Releases one open reference on each copy; true if each copy had one.
  bool Close();
  bool IsOpen() const;

  // True if the record was found, read and verified. `length` holds the buffer size on entry
  // and the stored length on return (0 if absent); a null buffer makes it a size query.
  bool Read(uint32_t key, void* buffer, uint32_t* length);
  bool Write(uint32_t key, const void* data, uint32_t length);
  // Stores the record under a newly generated key; 0xFFFFFFFF on failure.
  uint32_t AddRecord(const void* data, uint32_t length);
  bool Delete(uint32_t key);
  bool DeleteKeys(const uint32_t* keys, uint32_t count);
  bool Exists(uint32_t key);
  // Stored length, or 0xFFFFFFFF when absent or the file cannot be opened.
  uint32_t GetLength(uint32_t key);
  // The number of keys in [low, high]; the first `capacity` are stored in directory order.
  uint32_t ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high);
  bool ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high);
  bool Clear();
  void SetFlushMode(bool on);
  void SetRepairMode(bool on);
  // The prefix area [0, base) of the primary copy.
  bool ReadRaw(void* buffer, uint32_t length, uint32_t offset);
  bool WriteRaw(const void* buffer, uint32_t length, uint32_t offset);

  // Merges both copies into fresh files after a checksum failure. Nothing to do without
  // mirroring.
  void Rebuild();

  bool IsMirrored() const { return mirrored_; }
  const std::string& Path() const { return path_; }

 private:
  // The copy whose record is newer: the larger sequence (signed, absent = -1); the primary
  // wins ties.
  BagFileCRC& NewerCopy(uint32_t key);
  BagFileCRC& OtherCopy(const BagFileCRC& copy);
  bool WriteBoth(uint32_t key, const void* data, uint32_t length);
  bool OpenMirrored();
  bool RemoveLeftoverMirror();
  // Renames the damaged copy's file aside and copies the good copy over it.
  void RepairCopy(BagFileCRC& damaged, const BagFileCRC& good);
  // Copies the copy that existed over the one this open had to create empty.
  bool RefreshCreatedCopy(bool primaryCreated, bool mirrorCreated);
  // Gives each copy the keys that only the other one holds (left by an interrupted write).
  void SyncCopies();
  // Puts back the files of a rebuild that was interrupted between its renames.
  void FinishInterruptedRebuild();
  // Opens a fresh BagFile with the same parameters at another path.
  std::unique_ptr<BagFile> Sibling(const std::string& path) const;
  void ConvertOldFormat();
  bool HasOldFormat() const;
  // Completes a conversion that was cut off after the old file was moved to ".back": the
  // converted file is kept when it took the old one's place, otherwise the old file goes
  // back so that the conversion runs again.
  void FinishInterruptedConversion();

  MutexSemaphore mutex_;
  const std::string path_;
  const uint32_t base_;
  const uint32_t magic_;
  const uint32_t entriesPerBlock_;
  const uint32_t maxSize_;
  const bool readOnly_;
  const bool mirrored_;
  bool rebuilding_ = false;
  std::unique_ptr<BagFileCRC> mirror_;
  std::unique_ptr<BagFileCRC> primary_;
};

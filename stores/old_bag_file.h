// OldBagFile: the older bag-file format (no checksums, no sequence numbers). The system only
// reads it, to convert such a file once into the current format; writing is kept for tools
// and tests that need a file of that format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

class OldBagFile {
 public:
  OldBagFile(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
             uint32_t maxSize, bool readOnly, bool openNow);
  virtual ~OldBagFile();
  OldBagFile(const OldBagFile&) = delete;
  OldBagFile& operator=(const OldBagFile&) = delete;

  // Reference-counted. Opening an existing file reports its header checks on standard output
  // and fails unless size, marker and magic are right. A missing file is created unless the
  // store is read-only.
  bool Open();
  bool Release();
  void ForceClose();
  bool IsOpen() const { return file_.IsOpen(); }

  uint32_t ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high);
  // With a null buffer, a size query. A buffer shorter than the record reads nothing.
  bool Read(uint32_t key, void* buffer, uint32_t* length);

  // Stores the record under `key`, replacing any earlier one; space is reused first fit.
  bool Write(uint32_t key, const void* data, uint32_t length);
  // Stores the record under a newly generated key; 0xFFFFFFFF on failure.
  uint32_t AddRecord(const void* data, uint32_t length);
  // True if the key was present; its space becomes free for reuse.
  bool Delete(uint32_t key);
  // Drops every record: one empty directory block remains and the file ends after it.
  bool Clear();
  // The prefix area [0, base).
  bool ReadRaw(void* buffer, uint32_t length, uint32_t offset);
  bool WriteRaw(const void* buffer, uint32_t length, uint32_t offset);

 private:
  struct Entry {
    uint32_t key;
    uint32_t offset;
    uint32_t length;
  };

  bool Create();
  bool Load();
  // Index into entries_ of the key's record, or -1.
  int64_t Find(uint32_t key) const;
  bool WriteEntry(size_t index);
  bool WriteFreshBlock(uint32_t offset);
  // Offset of n newly allocated bytes, or 0 (beyond the size limit, or closed after a failed
  // write).
  uint32_t Allocate(uint32_t length);
  // Index of an empty slot, adding a directory block when there is none; -1 on failure, as
  // with Allocate.
  int64_t EmptySlot();
  // Closes after a failed write, so that the next open reloads what is really on disk.
  bool Fail();

  const std::string path_;
  const uint32_t base_;
  const uint32_t magic_;
  uint32_t entriesPerBlock_;
  const uint32_t maxSize_;
  const bool readOnly_;
  plat::File file_;
  uint32_t openCount_ = 0;
  uint32_t firstBlock_ = 0;
  std::vector<uint32_t> blocks_;  // file offset of each directory block, in chain order
  std::vector<Entry> entries_;    // every entry of every directory block, in chain order
};

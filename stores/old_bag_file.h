// OldBagFile: reader of the older bag-file format (no checksums, no sequence numbers), kept
// so that such a file can be converted once into the current format.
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
  // and fails unless size, marker and magic are right.
  bool Open();
  bool Release();
  void ForceClose();
  bool IsOpen() const { return file_.IsOpen(); }

  uint32_t ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high);
  // With a null buffer, a size query. A buffer shorter than the record reads nothing.
  bool Read(uint32_t key, void* buffer, uint32_t* length);

 private:
  struct Entry {
    uint32_t key;
    uint32_t offset;
    uint32_t length;
  };

  bool Load();
  const Entry* Find(uint32_t key) const;

  const std::string path_;
  const uint32_t base_;
  const uint32_t magic_;
  const bool readOnly_;
  plat::File file_;
  uint32_t openCount_ = 0;
  std::vector<Entry> entries_;  // every entry of every directory block, in chain order
};

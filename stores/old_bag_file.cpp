// Reading the older bag-file format: 16-byte header, 12-byte entries, chained blocks.
#include "stores/old_bag_file.h"

#include <cstdio>
#include <unordered_set>

#include "stores/bag_format.h"

using bag::LoadU32;

OldBagFile::OldBagFile(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
                       uint32_t maxSize, bool readOnly, bool openNow)
    : path_(path), base_(base), magic_(magic), readOnly_(readOnly) {
  if (openNow) Open();
}

OldBagFile::~OldBagFile() {
  ForceClose();
}

bool OldBagFile::Open() {
  if (file_.IsOpen()) {
    ++openCount_;
    return true;
  }
  const auto access = readOnly_ ? plat::FileAccess::kRead : plat::FileAccess::kReadWrite;
  // This class exists only to read old files: a missing one is not created.
  if (!file_.Open(path_.c_str(), access, plat::FileShare::kRead, plat::FileCreate::kOpenExisting) ||
      !Load()) {
    ForceClose();
    return false;
  }
  openCount_ = 1;
  return true;
}

bool OldBagFile::Load() {
  uint8_t header[bag::kOldHeaderSize];
  const bool complete = file_.ReadAt(header, sizeof header, base_) == sizeof header;
  std::printf("oldbag\n");
  bool ok = true;
  if (!complete) {
    std::printf("1\n");
    ok = false;
  } else {
    if (LoadU32(header + 4) != bag::kOldMarker) {
      std::printf("2\n");
      ok = false;
    }
    if (LoadU32(header) != magic_) {
      std::printf("3\n");
      ok = false;
    }
  }
  if (!ok) {
    std::printf("BOOM oldbag\n");
    std::fflush(stdout);
    return false;
  }
  std::fflush(stdout);
  const uint32_t n = LoadU32(header + 8);
  if (n == 0 || n > bag::kMaxEntriesPerBlock) return false;
  const uint64_t blockSize = bag::OldBlockSize(n);
  const int64_t fileSize = file_.Size();
  std::vector<uint8_t> raw;
  std::unordered_set<uint32_t> seen;
  entries_.clear();
  for (uint32_t offset = LoadU32(header + 12);;) {
    if (fileSize < 0 || offset + blockSize > static_cast<uint64_t>(fileSize)) return false;
    if (!seen.insert(offset).second) return false;  // a chain that loops
    raw.resize(blockSize);
    if (file_.ReadAt(raw.data(), blockSize, offset) != static_cast<int64_t>(blockSize)) {
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = raw.data() + bag::kBlockNextSize + bag::kOldEntrySize * i;
      entries_.push_back({LoadU32(p), LoadU32(p + 4), LoadU32(p + 8)});
    }
    const uint32_t next = LoadU32(raw.data());
    if (next == 0 || next == offset) return true;
    offset = next;
  }
}

bool OldBagFile::Release() {
  if (openCount_ == 0) return false;
  if (--openCount_ == 0) ForceClose();
  return true;
}

void OldBagFile::ForceClose() {
  file_.Close();
  openCount_ = 0;
  entries_.clear();
}

const OldBagFile::Entry* OldBagFile::Find(uint32_t key) const {
  for (const Entry& e : entries_) {
    if (e.key == key && e.offset != 0) return &e;
  }
  return nullptr;
}

uint32_t OldBagFile::ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high) {
  if (!Open()) return 0;
  uint32_t count = 0;
  for (const Entry& e : entries_) {
    if (e.key == bag::kNoKey || e.offset == 0 || e.key < low || e.key > high) continue;
    if (keys && count < capacity) keys[count] = e.key;
    ++count;
  }
  Release();
  return count;
}

bool OldBagFile::Read(uint32_t key, void* buffer, uint32_t* length) {
  const uint32_t room = length ? *length : 0;
  if (length) *length = 0;
  if (!Open()) return false;
  const Entry* e = Find(key);
  bool ok = e != nullptr;
  if (ok && length) *length = e->length;
  if (ok && buffer) {
    ok = room >= e->length &&
         file_.ReadAt(buffer, e->length, e->offset) == static_cast<int64_t>(e->length);
  }
  Release();
  return ok;
}

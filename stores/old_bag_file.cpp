// The older bag-file format: 16-byte header, 12-byte entries, chained blocks. Reading, and a
// writer that follows the current engine's allocation (first fit, then the end of the file).
#include "stores/old_bag_file.h"
#include "platform/byte_order.h"

#include <cstdio>
#include <unordered_set>

#include "stores/bag_format.h"
#include "stores/generated_key.h"

OldBagFile::OldBagFile(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
                       uint32_t maxSize, bool readOnly, bool openNow)
    : path_(path),
      base_(base),
      magic_(magic),
      entriesPerBlock_(entriesPerBlock),
      maxSize_(maxSize),
      readOnly_(readOnly) {
  if (openNow) Open();
}

OldBagFile::~OldBagFile() {
  ForceClose();
}

// Opens are counted: a call on an open store only bumps openCount_, and each successful Open must
// be matched by a Release; the file closes when the count drops back to zero.
bool OldBagFile::Open() {
  if (file_.IsOpen()) {
    ++openCount_;
    return true;
  }
  const auto access = readOnly_ ? plat::FileAccess::kRead : plat::FileAccess::kReadWrite;
  bool ok;
  // An existing file is parsed; only when that open fails does a writable store create the file,
  // and the parent directory is flushed so the new name survives a crash.
  if (file_.Open(path_.c_str(), access, plat::FileShare::kRead, plat::FileCreate::kOpenExisting)) {
    ok = Load();
  } else {
    // A read-only store (the conversion) never creates the file it was asked to read.
    ok = !readOnly_ &&
         file_.Open(path_.c_str(), plat::FileAccess::kReadWrite, plat::FileShare::kRead,
                    plat::FileCreate::kCreateNew) &&
         Create() && plat::FlushParentDirectory(path_.c_str());
  }
  // Any failure leaves the store closed, with no cached blocks or entries.
  if (!ok) {
    ForceClose();
    return false;
  }
  openCount_ = 1;
  return true;
}

// Header at base_: magic, the old-format marker, entries per block, and the first block's offset,
// which here directly follows the header.
bool OldBagFile::Create() {
  if (entriesPerBlock_ == 0 || entriesPerBlock_ > bag::kMaxEntriesPerBlock) return false;
  firstBlock_ = base_ + bag::kOldHeaderSize;
  uint8_t header[bag::kOldHeaderSize];
  plat::StoreLe32(header, magic_);
  plat::StoreLe32(header + 4, bag::kOldMarker);
  plat::StoreLe32(header + 8, entriesPerBlock_);
  plat::StoreLe32(header + 12, firstBlock_);
  if (file_.WriteAt(header, sizeof header, base_) != sizeof header ||
      !WriteFreshBlock(firstBlock_)) {
    return false;
  }
  blocks_.assign(1, firstBlock_);
  entries_.assign(entriesPerBlock_, Entry{bag::kNoKey, 0, 0});
  return file_.Flush();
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
    if (plat::LoadLe32(header + 4) != bag::kOldMarker) {
      std::printf("2\n");
      ok = false;
    }
    if (plat::LoadLe32(header) != magic_) {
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
  const uint32_t n = plat::LoadLe32(header + 8);
  // A per-block count outside 1..kMaxEntriesPerBlock is refused before it sizes any read.
  if (n == 0 || n > bag::kMaxEntriesPerBlock) return false;
  entriesPerBlock_ = n;
  firstBlock_ = plat::LoadLe32(header + 12);
  const uint64_t blockSize = bag::OldBlockSize(n);
  const int64_t fileSize = file_.Size();
  std::vector<uint8_t> raw;
  std::unordered_set<uint32_t> seen;
  blocks_.clear();
  entries_.clear();
  // Follows the chain from the first block, caching each block's offset and entries in order, so
  // entry index i lives in block i / n.
  for (uint32_t offset = firstBlock_;;) {
    // A block that reaches past the end of the file means the chain is truncated or corrupt.
    if (fileSize < 0 || offset + blockSize > static_cast<uint64_t>(fileSize)) return false;
    if (!seen.insert(offset).second) return false;  // a chain that loops
    raw.resize(blockSize);
    if (file_.ReadAt(raw.data(), blockSize, offset) != static_cast<int64_t>(blockSize)) {
      return false;
    }
    blocks_.push_back(offset);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = raw.data() + bag::kBlockNextSize + bag::kOldEntrySize * i;
      entries_.push_back({plat::LoadLe32(p), plat::LoadLe32(p + 4), plat::LoadLe32(p + 8)});
    }
    const uint32_t next = plat::LoadLe32(raw.data());
    // A next pointer of 0, or one pointing at its own block, ends the chain.
    if (next == 0 || next == offset) return true;
    offset = next;
  }
}

// Returns false for a store that is not open; otherwise undoes one Open.
bool OldBagFile::Release() {
  if (openCount_ == 0) return false;
  if (--openCount_ == 0) ForceClose();
  return true;
}

void OldBagFile::ForceClose() {
  file_.Close();
  openCount_ = 0;
  blocks_.clear();
  entries_.clear();
}

bool OldBagFile::Fail() {
  ForceClose();
  return false;
}

// Only live records match: an entry needs the key and a nonzero offset.
int64_t OldBagFile::Find(uint32_t key) const {
  if (key == bag::kNoKey) return -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key && entries_[i].offset != 0) return static_cast<int64_t>(i);
  }
  return -1;
}

// Keys within [low, high] inclusive; returns how many match even when that exceeds capacity or
// keys is null, so a first call can size the buffer.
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
  // length is in and out: room is taken before it is zeroed, and for a found record it reports the
  // record's size even when buffer is null or too small.
  const uint32_t room = length ? *length : 0;
  if (length) *length = 0;
  if (!Open()) return false;
  const int64_t index = Find(key);
  bool ok = index >= 0;
  if (ok) {
    const Entry& e = entries_[static_cast<size_t>(index)];
    if (length) *length = e.length;
    if (buffer) {
      ok = room >= e.length &&
           file_.ReadAt(buffer, e.length, e.offset) == static_cast<int64_t>(e.length);
    }
  }
  Release();
  return ok;
}

// ---- writing ----

bool OldBagFile::WriteEntry(size_t index) {
  // An index maps to a block and a slot: with 4 entries per block, index 6 is slot 2 of
  // blocks_[1], at blocks_[1] + kBlockNextSize + 24.
  const Entry& e = entries_[index];
  uint8_t raw[bag::kOldEntrySize];
  plat::StoreLe32(raw, e.key);
  plat::StoreLe32(raw + 4, e.offset);
  plat::StoreLe32(raw + 8, e.length);
  const uint64_t at = blocks_[index / entriesPerBlock_] + bag::kBlockNextSize +
                      uint64_t{bag::kOldEntrySize} * (index % entriesPerBlock_);
  return file_.WriteAt(raw, sizeof raw, at) == sizeof raw;
}

bool OldBagFile::WriteFreshBlock(uint32_t offset) {
  // All zeros except each entry's key set to kNoKey, so the next pointer ends the chain and every
  // slot is empty.
  std::vector<uint8_t> raw(bag::OldBlockSize(entriesPerBlock_), 0);
  for (uint32_t i = 0; i < entriesPerBlock_; ++i) {
    plat::StoreLe32(raw.data() + bag::kBlockNextSize + bag::kOldEntrySize * i, bag::kNoKey);
  }
  return file_.WriteAt(raw.data(), raw.size(), offset) == static_cast<int64_t>(raw.size());
}

// Entries keyed kNoKey with a nonzero offset are free extents, and the first large enough is split
// from its front: an extent of 300 bytes at 1000 that serves 100 returns 1000 and becomes 200
// bytes at 1100, while an exact fit drops to offset 0 and turns the entry into an empty slot.
uint32_t OldBagFile::Allocate(uint32_t length) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& extent = entries_[i];
    if (extent.key != bag::kNoKey || extent.offset == 0 || extent.length < length) continue;
    const uint32_t at = extent.offset;
    const uint32_t left = extent.length - length;
    extent.offset = left ? extent.offset + length : 0;
    extent.length = left;
    if (WriteEntry(i)) return at;
    ForceClose();
    return 0;
  }
  // Otherwise the file grows by length and the old end is returned: a 4096-byte file asked for 100
  // returns 4096 and is resized to 4196.
  const int64_t end = file_.Size();
  if (end <= 0) return 0;
  const uint64_t newEnd = static_cast<uint64_t>(end) + length;
  // Offsets are 32-bit: nothing may lie beyond 4 GiB whatever the store's limit.
  if (newEnd > maxSize_ || newEnd > 0xFFFFFFFFu || !file_.Resize(newEnd)) return 0;
  return static_cast<uint32_t>(end);
}

// An empty slot is kNoKey with offset 0; when none is left, a whole new block is allocated and
// chained after the last one.
int64_t OldBagFile::EmptySlot() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == bag::kNoKey && entries_[i].offset == 0) return static_cast<int64_t>(i);
  }
  const uint32_t at = Allocate(static_cast<uint32_t>(bag::OldBlockSize(entriesPerBlock_)));
  if (at == 0) return -1;
  // The new block is complete on disk before the chain points at it.
  uint8_t next[bag::kBlockNextSize];
  plat::StoreLe32(next, at);
  if (!WriteFreshBlock(at) || file_.WriteAt(next, sizeof next, blocks_.back()) != sizeof next) {
    ForceClose();
    return -1;
  }
  const size_t first = entries_.size();
  blocks_.push_back(at);
  entries_.resize(first + entriesPerBlock_, Entry{bag::kNoKey, 0, 0});
  return static_cast<int64_t>(first);
}

bool OldBagFile::Write(uint32_t key, const void* data, uint32_t length) {
  if (readOnly_ || key == bag::kNoKey || (length && !data) || !Open()) return false;
  const int64_t old = Find(key);
  if (old >= 0) {
    // The old record is freed first, so its space becomes a free extent that Allocate may hand
    // back for the new data.
    entries_[static_cast<size_t>(old)].key = bag::kNoKey;
    if (!WriteEntry(static_cast<size_t>(old))) return Fail();
  }
  const uint32_t at = Allocate(length);
  // Past the size limit nothing was written and the store stays open; a failed write has
  // closed it already.
  if (at == 0) {
    Release();
    return false;
  }
  // Nothing checks this format's data, so the entry is written only once the data is in
  // place: a crash in between leaves unused space, never a record of wrong bytes.
  if (file_.WriteAt(data, length, at) != static_cast<int64_t>(length)) return Fail();
  // EmptySlot runs after the data is written, so it may allocate a new block beyond that data.
  const int64_t slot = EmptySlot();
  if (slot < 0) {
    Release();
    return false;
  }
  entries_[static_cast<size_t>(slot)] = {key, at, length};
  if (!WriteEntry(static_cast<size_t>(slot)) || !file_.Flush()) return Fail();
  Release();
  return true;
}

uint32_t OldBagFile::AddRecord(const void* data, uint32_t length) {
  if (!Open()) return bag::kNoKey;
  // GenerateKey retries until Find reports the key unused in the cached entries; the outer Open
  // keeps that cache loaded, and Write's own Open only nests inside it.
  const uint32_t key = bag::GenerateKey([this](uint32_t k) { return Find(k) >= 0; });
  const bool ok = Write(key, data, length);
  Release();
  return ok ? key : bag::kNoKey;
}

bool OldBagFile::Delete(uint32_t key) {
  if (readOnly_ || !Open()) return false;
  const int64_t index = Find(key);
  if (index < 0) {
    Release();
    return false;
  }
  // Offset and length stay: the space becomes a free extent.
  entries_[static_cast<size_t>(index)].key = bag::kNoKey;
  if (!WriteEntry(static_cast<size_t>(index)) || !file_.Flush()) return Fail();
  Release();
  return true;
}

bool OldBagFile::Clear() {
  if (readOnly_ || !Open()) return false;
  // The first block is rewritten empty and the file is cut to end right after it, dropping all
  // other blocks and data; the header and everything before base_ are kept.
  if (!WriteFreshBlock(firstBlock_) ||
      !file_.Resize(firstBlock_ + bag::OldBlockSize(entriesPerBlock_)) || !file_.Flush()) {
    return Fail();
  }
  blocks_.assign(1, firstBlock_);
  entries_.assign(entriesPerBlock_, Entry{bag::kNoKey, 0, 0});
  Release();
  return true;
}

// ---- prefix area ----

bool OldBagFile::ReadRaw(void* buffer, uint32_t length, uint32_t offset) {
  // Only the prefix before base_ is reachable, and the sum is taken in 64 bits so an offset near 4
  // GiB cannot wrap past the check.
  if (uint64_t{offset} + length > base_ || !Open()) return false;
  const bool ok = file_.ReadAt(buffer, length, offset) == static_cast<int64_t>(length);
  Release();
  return ok;
}

bool OldBagFile::WriteRaw(const void* buffer, uint32_t length, uint32_t offset) {
  if (readOnly_ || uint64_t{offset} + length > base_ || !Open()) return false;
  const bool ok =
      file_.WriteAt(buffer, length, offset) == static_cast<int64_t>(length) && file_.Flush();
  Release();
  return ok;
}

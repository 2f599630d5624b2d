// The bag file engine: open and load, scans with recovery, first-fit allocation, record
// writes in the crash-safe order (free, allocate, link, entry, data, flush), deletes, clear.
#include "stores/bag_file_crc.h"
#include "platform/byte_order.h"

#include <algorithm>
#include <unordered_set>

#include "stores/bag_file.h"
#include "stores/bag_format.h"

namespace {
constexpr uint32_t kAll = 0xFFFFFFFF;
}

BagFileCRC::BagFileCRC(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
                       uint32_t maxSize, bool readOnly, bool openNow, BagFile* owner)
    : path_(path),
      corruptPath_(std::string(path) + bag::kCorruptSuffix),
      base_(base),
      magic_(magic),
      entriesPerBlock_(entriesPerBlock),
      maxSize_(maxSize),
      readOnly_(readOnly),
      owner_(owner) {
  blocks_.reserve(32);
  if (openNow) Open();
}

BagFileCRC::~BagFileCRC() {
  ForceClose();
}

BagFileCRC::Filter BagFileCRC::RecordFilter(uint32_t low, uint32_t high) {
  return {low, high, 1, kAll, 0};
}
BagFileCRC::Filter BagFileCRC::FreeExtentFilter(uint32_t length) {
  return {bag::kNoKey, bag::kNoKey, 1, kAll, length};
}
BagFileCRC::Filter BagFileCRC::EmptySlotFilter() {
  return {bag::kNoKey, bag::kNoKey, 0, 0, 0};
}

// ---- open, load, close ----

int BagFileCRC::Open() {
  SemaphoreLock lock(mutex_);
  return OpenLocked();
}

int BagFileCRC::OpenLocked() {
  if (file_.IsOpen()) {
    ++openCount_;
    return kOk;
  }
  openCount_ = 0;
  createdByLastOpen_ = false;
  const auto access = readOnly_ ? plat::FileAccess::kRead : plat::FileAccess::kReadWrite;
  int result;
  if (file_.Open(path_.c_str(), access, plat::FileShare::kRead, plat::FileCreate::kOpenExisting)) {
    const int64_t size = file_.Size();
    // A file that ends within its header never got a directory, so it holds no record: it
    // is what a crash during creation leaves, and it is set up afresh instead of failing
    // every later open.
    if (size >= 0 && static_cast<uint64_t>(size) <= uint64_t{base_} + bag::kHeaderSize) {
      file_.Close();
      result = file_.Open(path_.c_str(), plat::FileAccess::kReadWrite, plat::FileShare::kRead,
                          plat::FileCreate::kOpenExisting)
                   ? InitialiseLocked()
                   : kFailed;
    } else {
      result = LoadLocked();
    }
  } else {
    // Only a missing file is created: one that exists but would not open (held by another
    // writer, say) is never replaced.
    result = file_.Open(path_.c_str(), plat::FileAccess::kReadWrite, plat::FileShare::kRead,
                        plat::FileCreate::kCreateNew)
                 ? InitialiseLocked()
                 : kFailed;
    // Records flushed into a file whose name never reached the disk would go with it.
    if (result == kOk) plat::FlushParentDirectory(path_.c_str());
  }
  if (result != kOk) {
    ForceClose();
    return result;
  }
  openCount_ = 1;
  return kOk;
}

int BagFileCRC::InitialiseLocked() {
  ++loads_;
  createdByOpen_ = true;
  createdByLastOpen_ = true;
  firstBlock_ = base_ + bag::kHeaderSize;
  uint8_t header[bag::kHeaderSize];
  plat::StoreLe32(header + bag::kHeaderMagic, magic_);
  plat::StoreLe32(header + bag::kHeaderMarker, bag::kMarker);
  plat::StoreLe32(header + bag::kHeaderEntries, entriesPerBlock_);
  plat::StoreLe32(header + bag::kHeaderFirstBlock, firstBlock_);
  crc_.Reset();
  crc_.FeedU32(bag::kMarker);
  crc_.FeedU32(magic_);
  crc_.FeedU32(entriesPerBlock_);
  crc_.FeedU32(firstBlock_);
  plat::StoreLe32(header + bag::kHeaderCrc, crc_.Value());
  if (file_.WriteAt(header, sizeof header, base_) != sizeof header) return kFailed;
  if (!FlushUnlessDeferred()) return kFailed;
  return WriteFreshBlock(firstBlock_) ? kOk : kFailed;
}

int BagFileCRC::LoadLocked() {
  uint8_t header[bag::kHeaderSize];
  if (file_.ReadAt(header, sizeof header, base_) != sizeof header) return kFailed;
  crc_.Reset();
  crc_.FeedU32(plat::LoadLe32(header + bag::kHeaderMarker));
  crc_.FeedU32(plat::LoadLe32(header + bag::kHeaderMagic));
  crc_.FeedU32(plat::LoadLe32(header + bag::kHeaderEntries));
  crc_.FeedU32(plat::LoadLe32(header + bag::kHeaderFirstBlock));
  ++loads_;
  if (crc_.Value() != plat::LoadLe32(header + bag::kHeaderCrc)) return kBadChecksum;
  const uint32_t n = plat::LoadLe32(header + bag::kHeaderEntries);
  // A block without entries could never take a record; a huge one cannot be addressed.
  if (n == 0 || n > bag::kMaxEntriesPerBlock) return kBadChecksum;
  entriesPerBlock_ = n;
  firstBlock_ = plat::LoadLe32(header + bag::kHeaderFirstBlock);

  const int64_t fileSize = file_.Size();
  const uint64_t blockSize = bag::BlockSize(n);
  std::vector<uint8_t> raw;
  std::unordered_set<uint32_t> seen;
  blocks_.clear();
  uint32_t offset = firstBlock_;
  for (;;) {
    if (fileSize < 0) return kFailed;
    if (offset + blockSize > static_cast<uint64_t>(fileSize)) {
      if (blocks_.empty()) return kFailed;
      // A link to a block that cannot be in the file is damage of the link alone: the chain
      // ends at the last block that is there, which keeps every record it reaches readable
      // instead of making the whole store unopenable.
      blocks_.back().next = 0;
      return kOk;
    }
    // The next pointers carry no checksum; a chain that comes back to an earlier block is
    // damage, and following it would never end.
    if (!seen.insert(offset).second) return kBadChecksum;
    raw.resize(blockSize);
    if (file_.ReadAt(raw.data(), blockSize, offset) != static_cast<int64_t>(blockSize)) {
      return kFailed;
    }
    Block block;
    block.offset = offset;
    block.next = plat::LoadLe32(raw.data());
    block.entries.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = raw.data() + bag::kBlockNextSize + bag::kEntrySize * i;
      Entry& e = block.entries[i];
      e.key = plat::LoadLe32(p);
      e.offset = plat::LoadLe32(p + 4);
      e.length = plat::LoadLe32(p + 8);
      e.dataCrc = plat::LoadLe32(p + 12);
      e.entryCrc = plat::LoadLe32(p + 16);
      e.sequence = plat::LoadLe32(p + 20);
      // Data that would lie past the end of the file cannot be there: the entry is damage
      // even when its checksum matches, and is never trusted with an allocation.
      e.intact = EntryCrc(e.key, e.offset, e.length) == e.entryCrc &&
                 uint64_t{e.offset} + e.length <= static_cast<uint64_t>(fileSize);
    }
    if (block.next == offset) block.next = 0;
    const uint32_t next = block.next;
    blocks_.push_back(std::move(block));
    if (next == 0) return kOk;
    offset = next;
  }
}

bool BagFileCRC::Release() {
  SemaphoreLock lock(mutex_);
  return ReleaseLocked();
}

bool BagFileCRC::ReleaseLocked() {
  if (openCount_ == 0) return false;
  if (--openCount_ == 0) ForceClose();
  return true;
}

void BagFileCRC::ForceClose() {
  SemaphoreLock lock(mutex_);
  file_.Close();
  openCount_ = 0;
  blocks_.clear();
}

int BagFileCRC::Reopen(uint32_t openCount) {
  SemaphoreLock lock(mutex_);
  ForceClose();
  if (openCount == 0) return kOk;
  const int result = OpenLocked();
  if (result == kOk) openCount_ = openCount;
  return result;
}

bool BagFileCRC::Flush() {
  return file_.Flush();
}

// ---- checksums and entries ----

uint32_t BagFileCRC::EntryCrc(uint32_t key, uint32_t offset, uint32_t length) {
  crc_.Reset();
  crc_.FeedU32(key);
  crc_.FeedU32(offset);
  crc_.FeedU32(length);
  return crc_.Value();
}

void BagFileCRC::SetEntry(Entry& e, uint32_t key, uint32_t offset, uint32_t length,
                          uint32_t dataCrc, uint32_t sequence) {
  e.key = key;
  e.offset = offset;
  e.length = length;
  e.dataCrc = dataCrc;
  e.entryCrc = EntryCrc(key, offset, length);
  e.sequence = sequence;
  e.intact = true;
}

void BagFileCRC::ResetToEmpty(Entry& e) {
  SetEntry(e, bag::kNoKey, 0, 0, 0, 0);
}

// The space stays allocated as a free extent for later records.
void BagFileCRC::FreeEntry(Entry& e) {
  SetEntry(e, bag::kNoKey, e.offset, e.length, 0, 0);
}

bool BagFileCRC::WriteBlock(size_t index) {
  const Block& block = blocks_[index];
  std::vector<uint8_t> raw(bag::BlockSize(static_cast<uint32_t>(block.entries.size())));
  plat::StoreLe32(raw.data(), block.next);
  for (size_t i = 0; i < block.entries.size(); ++i) {
    uint8_t* p = raw.data() + bag::kBlockNextSize + bag::kEntrySize * i;
    const Entry& e = block.entries[i];
    plat::StoreLe32(p, e.key);
    plat::StoreLe32(p + 4, e.offset);
    plat::StoreLe32(p + 8, e.length);
    plat::StoreLe32(p + 12, e.dataCrc);
    plat::StoreLe32(p + 16, e.entryCrc);
    plat::StoreLe32(p + 20, e.sequence);
  }
  return file_.WriteAt(raw.data(), raw.size(), block.offset) == static_cast<int64_t>(raw.size());
}

bool BagFileCRC::WriteFreshBlock(uint32_t offset) {
  Block block;
  block.offset = offset;
  block.next = 0;
  block.entries.resize(entriesPerBlock_);
  for (Entry& e : block.entries) ResetToEmpty(e);
  blocks_.push_back(std::move(block));
  return WriteBlock(blocks_.size() - 1);
}

// ---- scans ----

int BagFileCRC::ScanFrom(const Filter& f, Cursor& c) {
  for (; c.block < blocks_.size(); ++c.block, c.entry = 0) {
    auto& entries = blocks_[c.block].entries;
    for (; c.entry < entries.size(); ++c.entry) {
      Entry& e = entries[c.entry];
      if (!e.intact) {
        ResetToEmpty(e);
        if (!repairMode_) return kBadChecksum;
      }
      if (e.key >= f.keyLow && e.key <= f.keyHigh && e.offset >= f.offsetLow &&
          e.offset <= f.offsetHigh && e.length >= f.minLength) {
        return kOk;
      }
    }
  }
  return kFailed;
}

void BagFileCRC::RequestRebuild() {
  if (!owner_) return;
  mutex_.Release();
  owner_->Rebuild();
  mutex_.Wait();
}

int BagFileCRC::Find(const Filter& filter, Cursor& cursor) {
  cursor = Cursor{};
  int result = ScanFrom(filter, cursor);
  if (result != kBadChecksum || repairMode_) return result;
  RequestRebuild();
  cursor = Cursor{};
  result = ScanFrom(filter, cursor);
  return result == kBadChecksum ? kFailed : result;
}

template <typename Visit, typename Restart>
void BagFileCRC::WalkRecords(uint32_t low, uint32_t high, Visit visit, Restart restart) {
  Cursor c;
  for (int attempt = 0;;) {
    const int r = ScanFrom(RecordFilter(low, high), c);
    if (r == kBadChecksum) {
      // The scan has dropped the damaged entry; after a rebuild the directory is a new one.
      if (attempt++ == 0) {
        RequestRebuild();
        c = Cursor{};
        restart();
      }
      continue;
    }
    if (r != kOk || !visit(c)) return;
    ++c.entry;
  }
}

// ---- allocation ----

uint32_t BagFileCRC::Allocate(uint32_t length) {
  Cursor c;
  if (Find(FreeExtentFilter(length), c) == kOk) {
    Entry& extent = At(c);
    const uint32_t at = extent.offset;
    const uint32_t left = extent.length - length;
    SetEntry(extent, bag::kNoKey, left ? extent.offset + length : 0, left, 0, 0);
    if (!WriteBlock(c.block)) {
      ForceClose();
      return 0;
    }
    return at;
  }
  const int64_t end = file_.Size();
  if (end <= 0) return 0;
  const uint64_t newEnd = static_cast<uint64_t>(end) + length;
  // Offsets are 32-bit: nothing may lie beyond 4 GiB whatever the store's limit.
  if (newEnd > maxSize_ || newEnd > 0xFFFFFFFFu) return 0;
  if (!file_.Resize(newEnd)) return 0;
  return static_cast<uint32_t>(end);
}

bool BagFileCRC::AddBlock() {
  const uint32_t blockSize = static_cast<uint32_t>(bag::BlockSize(entriesPerBlock_));
  const uint32_t at = Allocate(blockSize);
  if (at == 0) return false;
  if (blocks_.empty()) return false;
  // The new block is on disk before anything points to it: a crash between the two writes
  // leaves an unlinked block (lost space), never a link to old record bytes that the next
  // open would have to read as a directory block.
  const size_t last = blocks_.size() - 1;
  if (!WriteFreshBlock(at)) return false;
  blocks_[last].next = at;
  return WriteBlock(last);
}

// ---- records ----

int BagFileCRC::Read(uint32_t key, void* buffer, uint32_t* length) {
  SemaphoreLock lock(mutex_);
  const uint32_t room = length ? *length : 0;
  if (length) *length = 0;
  if (OpenLocked() != kOk) return kFailed;
  Cursor c;
  if (Find(RecordFilter(key, key), c) != kOk) {
    ReleaseLocked();
    return kFailed;
  }
  const Entry e = At(c);
  if (length) *length = e.length;
  int result = kOk;
  if (buffer) {
    // The checksum covers the whole record, so only a whole record can be verified.
    if (room < e.length) {
      result = kFailed;
    } else if (file_.ReadAt(buffer, e.length, e.offset) != static_cast<int64_t>(e.length)) {
      result = kFailed;
    } else if (crc_.Of(buffer, e.length) != e.dataCrc) {
      result = kBadChecksum;
    }
  }
  ReleaseLocked();
  return result;
}

int BagFileCRC::Write(uint32_t key, const void* data, uint32_t length, uint32_t sequence) {
  SemaphoreLock lock(mutex_);
  if (readOnly_ || key == bag::kNoKey || (length && !data)) return kFailed;
  if (OpenLocked() != kOk) return kFailed;
  Cursor c;
  uint32_t at = 0;
  // A rebuild requested by one of the scans below replaces the file: what was freed or
  // allocated before it went to the old file, so the steps start again on the new one.
  for (int attempt = 0;; ++attempt) {
    const uint32_t generation = loads_;
    if (DeleteLocked(key) == kFailed && !file_.IsOpen()) return kFailed;
    at = Allocate(length);
    if (at == 0) {
      ForceClose();
      return kFailed;
    }
    if (Find(EmptySlotFilter(), c) != kOk) {
      if (!AddBlock()) {
        ForceClose();
        return kFailed;
      }
      c = Cursor{blocks_.size() - 1, 0};
    }
    if (!file_.IsOpen()) return kFailed;
    if (generation == loads_) break;
    if (attempt == 2) {
      ReleaseLocked();
      return kFailed;
    }
  }
  SetEntry(At(c), key, at, length, crc_.Of(data, length), sequence);
  if (!WriteBlock(c.block)) {
    ForceClose();
    return kFailed;
  }
  const bool written = file_.WriteAt(data, length, at) == static_cast<int64_t>(length);
  const bool flushed = FlushUnlessDeferred();
  ReleaseLocked();
  return written && flushed ? kOk : kFailed;
}

// Frees the key's entry and writes its block; kFailed when absent or on a failed write (which
// force-closes).
int BagFileCRC::DeleteLocked(uint32_t key) {
  Cursor c;
  if (Find(RecordFilter(key, key), c) != kOk) return kFailed;
  FreeEntry(At(c));
  if (!WriteBlock(c.block)) {
    ForceClose();
    return kFailed;
  }
  return kOk;
}

int BagFileCRC::Delete(uint32_t key) {
  SemaphoreLock lock(mutex_);
  if (readOnly_ || OpenLocked() != kOk) return kFailed;
  if (DeleteLocked(key) != kOk) {
    if (file_.IsOpen()) ReleaseLocked();
    return kFailed;
  }
  const bool flushed = FlushUnlessDeferred();
  ReleaseLocked();
  return flushed ? kOk : kFailed;
}

int BagFileCRC::DeleteKeys(const uint32_t* keys, uint32_t count) {
  SemaphoreLock lock(mutex_);
  if (readOnly_ || OpenLocked() != kOk) return kFailed;
  uint32_t freed = 0;
  bool failed = false;
  WalkRecords(
      0, bag::kMaxKey,
      [&](const Cursor& c) {
        if (std::find(keys, keys + count, At(c).key) == keys + count) return true;
        FreeEntry(At(c));
        ++freed;
        failed = !WriteBlock(c.block);
        return !failed && freed < count;
      },
      [&] { freed = 0; });
  if (failed) {
    ForceClose();
    return kFailed;
  }
  const bool flushed = FlushUnlessDeferred();
  ReleaseLocked();
  return flushed ? kOk : kFailed;
}

bool BagFileCRC::FindEntry(uint32_t key, Entry* found) {
  SemaphoreLock lock(mutex_);
  if (OpenLocked() != kOk) return false;
  Cursor c;
  const bool ok = Find(RecordFilter(key, key), c) == kOk;
  if (ok) *found = At(c);
  ReleaseLocked();
  return ok;
}

bool BagFileCRC::Exists(uint32_t key) {
  Entry e;
  return FindEntry(key, &e);
}

uint32_t BagFileCRC::GetLength(uint32_t key) {
  Entry e;
  return FindEntry(key, &e) ? e.length : kAll;
}

uint32_t BagFileCRC::Sequence(uint32_t key) {
  Entry e;
  return FindEntry(key, &e) ? e.sequence : kAll;
}

uint32_t BagFileCRC::ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high) {
  SemaphoreLock lock(mutex_);
  if (OpenLocked() != kOk) return 0;
  uint32_t count = 0;
  WalkRecords(
      low, high,
      [&](const Cursor& c) {
        if (keys && count < capacity) keys[count] = At(c).key;
        ++count;
        return true;
      },
      [&] { count = 0; });
  ReleaseLocked();
  return count;
}

// Built from public operations, each atomic on its own, so that no lock is held across the
// rebuild that one of them may ask for.
std::vector<uint32_t> BagFileCRC::AllKeys() {
  std::vector<uint32_t> keys(ListKeys(nullptr, 0, 0, bag::kMaxKey));
  keys.resize(ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), 0, bag::kMaxKey));
  return keys;
}

bool BagFileCRC::ReadWhole(uint32_t key, std::vector<uint8_t>& data) {
  uint32_t length = GetLength(key);
  if (length == kAll) return false;
  data.resize(length);
  if (Read(key, data.data(), &length) != kOk || length != data.size()) return false;
  return true;
}

int BagFileCRC::VerifyAll() {
  SemaphoreLock lock(mutex_);
  const int opened = OpenLocked();
  if (opened != kOk) return opened;
  int result = kOk;
  std::vector<uint8_t> data;
  for (const Block& block : blocks_) {
    for (const Entry& e : block.entries) {
      if (!e.intact) result = kBadChecksum;
      if (!e.intact || e.key == bag::kNoKey) continue;
      data.resize(e.length);
      if (file_.ReadAt(data.data(), e.length, e.offset) != static_cast<int64_t>(e.length) ||
          crc_.Of(data.data(), e.length) != e.dataCrc) {
        result = kBadChecksum;
      }
    }
  }
  ReleaseLocked();
  return result;
}

int BagFileCRC::ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high) {
  SemaphoreLock lock(mutex_);
  if (!visitor || OpenLocked() != kOk) return kFailed;
  std::vector<uint8_t> buffer(256);
  WalkRecords(
      low, high,
      [&](const Cursor& c) {
        const Entry e = At(c);
        if (buffer.size() < e.length) buffer.resize(e.length);
        if (file_.ReadAt(buffer.data(), e.length, e.offset) != static_cast<int64_t>(e.length)) {
          ForceClose();
          return false;
        }
        // Damaged data is never handed out as if it were the record.
        if (crc_.Of(buffer.data(), e.length) != e.dataCrc) return true;
        // The visitor may call back into this engine (same thread), which can reload the
        // directory or close the file.
        visitor(context, e.key, buffer.data(), e.length);
        return file_.IsOpen();
      },
      [] {});
  if (!file_.IsOpen()) return kFailed;
  ReleaseLocked();
  return kOk;
}

int BagFileCRC::Clear() {
  SemaphoreLock lock(mutex_);
  if (readOnly_ || OpenLocked() != kOk) return kFailed;
  blocks_.clear();
  const uint64_t end = firstBlock_ + bag::BlockSize(entriesPerBlock_);
  if (!WriteFreshBlock(firstBlock_) || !file_.Resize(end) || !FlushUnlessDeferred()) {
    ForceClose();
    return kFailed;
  }
  ReleaseLocked();
  return kOk;
}

// ---- prefix area ----

int BagFileCRC::ReadRaw(void* buffer, uint32_t length, uint32_t offset) {
  SemaphoreLock lock(mutex_);
  if (uint64_t{offset} + length > base_ || OpenLocked() != kOk) return kFailed;
  const bool ok = file_.ReadAt(buffer, length, offset) == static_cast<int64_t>(length);
  ReleaseLocked();
  return ok ? kOk : kFailed;
}

int BagFileCRC::WriteRaw(const void* buffer, uint32_t length, uint32_t offset) {
  SemaphoreLock lock(mutex_);
  if (readOnly_ || uint64_t{offset} + length > base_ || OpenLocked() != kOk) return kFailed;
  const bool ok = file_.WriteAt(buffer, length, offset) == static_cast<int64_t>(length) &&
                  FlushUnlessDeferred();
  ReleaseLocked();
  return ok ? kOk : kFailed;
}

// ---- modes ----

void BagFileCRC::SetFlushMode(bool on) {
  SemaphoreLock lock(mutex_);
  deferFlush_ = !on;
  if (!on) return;
  if (file_.IsOpen()) {
    Flush();
    return;
  }
  // A store that closes between operations still has deferred changes in the page cache.
  plat::File f;
  if (f.Open(path_.c_str(), plat::FileAccess::kRead, plat::FileShare::kReadWrite,
             plat::FileCreate::kOpenExisting)) {
    f.Flush();
  }
}

void BagFileCRC::SetRepairMode(bool on) {
  SemaphoreLock lock(mutex_);
  repairMode_ = on;
}

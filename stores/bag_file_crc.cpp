// The bag file engine: open and load (every place the file names is checked before use),
// scans with recovery, first-fit allocation, record writes that keep the old record until the
// new one is complete, deletes, clear. A step that fails puts back what the disk held.
#include "stores/bag_file_crc.h"

#include <algorithm>

#include "platform/byte_order.h"
#include "stores/bag_audit.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/bag_layout.h"

namespace {
constexpr uint32_t kAll = 0xFFFFFFFF;

bool Overlap(uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2) {
  return b1 < e2 && b2 < e1;
}
}  // namespace

BagFileCRC::BagFileCRC(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
                       uint32_t maxSize, bool readOnly, bool openNow, BagFile* owner)
    : path_(path),
      corruptPath_(std::string(path) + bag::kCorruptSuffix),
      base_(base),
      magic_(magic),
      maxSize_(maxSize),
      readOnly_(readOnly),
      owner_(owner),
      entriesPerBlock_(entriesPerBlock) {
  bag::StoreLock lock(mutex_);
  blocks_.reserve(32);
  if (openNow) (void)OpenLocked();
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
  bag::StoreLock lock(mutex_);
  return OpenLocked();
}

uint32_t BagFileCRC::OpenCount() {
  bag::StoreLock lock(mutex_);
  return openCount_;
}

bool BagFileCRC::IsOpen() {
  bag::StoreLock lock(mutex_);
  return file_.IsOpen();
}

bool BagFileCRC::CreatedByOpen() {
  bag::StoreLock lock(mutex_);
  return createdByOpen_;
}

bool BagFileCRC::CreatedByLastOpen() {
  bag::StoreLock lock(mutex_);
  return createdByLastOpen_;
}

int BagFileCRC::OpenLocked() {
  if (file_.IsOpen()) {
    ++openCount_;
    return kOk;
  }
  openCount_ = 0;
  createdByLastOpen_ = false;
  const auto access = readOnly_ ? plat::FileAccess::kRead : plat::FileAccess::kReadWrite;
  int result = kFailed;
  switch (
      file_.Open(path_.c_str(), access, plat::FileShare::kRead, plat::FileCreate::kOpenExisting)) {
    case bag::OpenResult::kOpened: {
      const int64_t size = file_.Size();
      if (size < 0) {
        result = kFailed;
      } else if (static_cast<uint64_t>(size) <= uint64_t{base_} + bag::kHeaderSize) {
        // A file that ends within its header never got a directory, so it holds no record: it
        // is what a crash during creation leaves. A writer sets it up afresh; a reader leaves
        // it as it is and reports it as damage.
        result = readOnly_ ? kBadChecksum : kFailed;
        if (!readOnly_ &&
            file_.Open(path_.c_str(), plat::FileAccess::kReadWrite, plat::FileShare::kRead,
                       plat::FileCreate::kOpenExisting) == bag::OpenResult::kOpened) {
          result = InitialiseLocked();
        }
      } else {
        result = LoadLocked();
      }
      break;
    }
    case bag::OpenResult::kMissing:
      // Only a missing file is created: one that exists but would not open (held by another
      // writer, say, or not ours to write) is never replaced.
      if (file_.Open(path_.c_str(), plat::FileAccess::kReadWrite, plat::FileShare::kRead,
                     plat::FileCreate::kCreateNew) == bag::OpenResult::kOpened) {
        result = InitialiseLocked();
        // Records flushed into a file whose name never reached the disk would go with it.
        if (result == kOk && !bag::FlushStoreDirectory(path_)) result = kFailed;
        // A file that could not be set up completely is not left behind half made.
        if (result != kOk) {
          file_.Close();
          (void)bag::RemoveStoreFile(path_);
        }
      }
      break;
    case bag::OpenResult::kShutOut:
      result = kFailed;
      break;
  }
  if (result != kOk) {
    ForceCloseLocked();
    return result;
  }
  openCount_ = 1;
  return kOk;
}

int BagFileCRC::InitialiseLocked() {
  ++loads_;
  createdByOpen_ = true;
  createdByLastOpen_ = true;
  chainDamaged_ = false;
  blocks_.clear();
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
  if (!file_.WriteAll(header, sizeof header, base_)) return kFailed;
  if (!FlushUnlessDeferred()) return kFailed;
  AppendFreshBlock(firstBlock_);
  // The directory of a new file is flushed with it: a file that holds a header but no
  // directory would fail every later open.
  if (!WriteBlock(0) || !FlushUnlessDeferred()) return kFailed;
  return kOk;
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
  blocks_.clear();
  chainDamaged_ = false;
  if (crc_.Value() != plat::LoadLe32(header + bag::kHeaderCrc)) return kBadChecksum;
  const uint32_t n = plat::LoadLe32(header + bag::kHeaderEntries);
  // A block without entries could never take a record; a huge one cannot be addressed.
  if (n == 0 || n > bag::kMaxEntriesPerBlock) return kBadChecksum;
  entriesPerBlock_ = n;
  firstBlock_ = plat::LoadLe32(header + bag::kHeaderFirstBlock);

  const int64_t fileSize = file_.Size();
  if (fileSize < 0) return kFailed;
  const uint64_t blockSize = bag::BlockSize(n);
  bag::LayoutCheck layout(base_, static_cast<uint64_t>(fileSize), blockSize);
  std::vector<uint8_t> raw(blockSize);
  for (uint32_t offset = firstBlock_;;) {
    // The next pointers carry no checksum: a block must lie inside the file, after the
    // header and apart from every other block (which also ends a chain that loops).
    if (!layout.AcceptBlock(offset)) {
      if (blocks_.empty()) return kBadChecksum;
      chainDamaged_ = true;
      blocks_.back().next = 0;
      break;
    }
    if (file_.ReadAt(raw.data(), blockSize, offset) != static_cast<int64_t>(blockSize)) {
      return kFailed;
    }
    Block block;
    block.offset = offset;
    block.next = block.storedNext = plat::LoadLe32(raw.data());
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
      e.intact = EntryCrc(e.key, e.offset, e.length) == e.entryCrc;
      e.reusable = true;
      e.pastEnd = false;
    }
    if (block.next == offset) block.next = 0;
    const uint32_t next = block.next;
    blocks_.push_back(std::move(block));
    if (next == 0) break;
    offset = next;
  }

  std::vector<std::vector<bag::LayoutCheck::Slot>> slots(blocks_.size());
  for (size_t b = 0; b < blocks_.size(); ++b) {
    for (const Entry& e : blocks_[b].entries) {
      slots[b].push_back({e.key, e.offset, e.length, e.intact});
    }
  }
  const size_t kept = layout.Judge(slots);
  if (kept < blocks_.size()) {
    blocks_.resize(kept);
    blocks_.back().next = 0;
    chainDamaged_ = true;
  }
  for (size_t b = 0; b < kept; ++b) {
    for (size_t i = 0; i < n; ++i) {
      Entry& e = blocks_[b].entries[i];
      switch (slots[b][i].place) {
        case bag::Place::kSound:
          break;
        case bag::Place::kShared:
          e.reusable = false;
          break;
        case bag::Place::kOutside:
          e.pastEnd = uint64_t{e.offset} + e.length > static_cast<uint64_t>(fileSize);
          e.intact = false;
          break;
        default:
          e.intact = false;
          break;
      }
    }
  }
  return kOk;
}

bool BagFileCRC::Release() {
  bag::StoreLock lock(mutex_);
  return ReleaseLocked();
}

bool BagFileCRC::ReleaseLocked() {
  if (openCount_ == 0) return false;
  if (--openCount_ == 0) ForceCloseLocked();
  return true;
}

void BagFileCRC::ForceClose() {
  bag::StoreLock lock(mutex_);
  ForceCloseLocked();
}

void BagFileCRC::ForceCloseLocked() {
  file_.Close();
  openCount_ = 0;
  blocks_.clear();
  chainDamaged_ = false;
}

int BagFileCRC::Reopen(uint32_t openCount) {
  bag::StoreLock lock(mutex_);
  ForceCloseLocked();
  if (openCount == 0) return kOk;
  const int result = OpenLocked();
  if (result == kOk) openCount_ = openCount;
  return result;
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
  e.reusable = true;
  e.pastEnd = false;
}

void BagFileCRC::ResetToEmpty(Entry& e) {
  SetEntry(e, bag::kNoKey, 0, 0, 0, 0);
}

// The space stays allocated as a free extent for later records, unless another record may
// still use its bytes.
void BagFileCRC::FreeEntry(Entry& e) {
  if (!e.reusable) {
    ResetToEmpty(e);
    return;
  }
  SetEntry(e, bag::kNoKey, e.offset, e.length, 0, 0);
}

bool BagFileCRC::WriteBlock(size_t index) {
  const Block& block = blocks_[index];
  std::vector<uint8_t> raw(bag::BlockSize(static_cast<uint32_t>(block.entries.size())));
  plat::StoreLe32(raw.data(), block.storedNext);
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
  return file_.WriteAll(raw.data(), raw.size(), block.offset);
}

void BagFileCRC::AppendFreshBlock(uint32_t offset) {
  Block block;
  block.offset = offset;
  block.next = block.storedNext = 0;
  block.entries.resize(entriesPerBlock_);
  for (Entry& e : block.entries) ResetToEmpty(e);
  blocks_.push_back(std::move(block));
}

void BagFileCRC::Save(Undo& undo, size_t index) {
  for (const auto& [saved, block] : undo.blocks) {
    if (saved == index) return;
  }
  undo.blocks.emplace_back(index, blocks_[index]);
}

void BagFileCRC::Restore(Undo& undo) {
  if (!file_.IsOpen()) return;
  bool ok = true;
  if (blocks_.size() > undo.blockCount) blocks_.resize(undo.blockCount);
  for (auto it = undo.blocks.rbegin(); it != undo.blocks.rend(); ++it) {
    if (it->first >= blocks_.size()) continue;
    blocks_[it->first] = it->second;
    ok = WriteBlock(it->first) && ok;
  }
  if (undo.fileSize >= 0 && file_.Size() > undo.fileSize) {
    ok = file_.Resize(static_cast<uint64_t>(undo.fileSize)) && ok;
  }
  if (!undo.blocks.empty()) ok = FlushUnlessDeferred() && ok;
  undo.blocks.clear();
  if (!ok) ForceCloseLocked();
}

// ---- scans ----

int BagFileCRC::ScanFrom(const Filter& f, Cursor& c, bool skipDamage) {
  for (; c.block < blocks_.size(); ++c.block, c.entry = 0) {
    auto& entries = blocks_[c.block].entries;
    for (; c.entry < entries.size(); ++c.entry) {
      Entry& e = entries[c.entry];
      if (!e.intact) {
        // Entries lying past the end keep their mark until the disk has been cleared.
        const bool pastEnd = e.pastEnd;
        ResetToEmpty(e);
        e.pastEnd = pastEnd;
        if (!skipDamage) return kBadChecksum;
      }
      if (e.key >= f.keyLow && e.key <= f.keyHigh && e.offset >= f.offsetLow &&
          e.offset <= f.offsetHigh && e.length >= f.minLength) {
        return kOk;
      }
    }
  }
  // Blocks that a damaged pointer cut off may hold what was looked for.
  return chainDamaged_ && !skipDamage ? kBadChecksum : kFailed;
}

void BagFileCRC::RequestRebuild() {
  if (!owner_) return;
  mutex_.Unlock();
  owner_->Rebuild();
  mutex_.Lock();
}

int BagFileCRC::Find(const Filter& filter, Cursor& cursor) {
  cursor = Cursor{};
  const int result = ScanFrom(filter, cursor, repairMode_);
  if (result != kBadChecksum) return result;
  RequestRebuild();
  cursor = Cursor{};
  return ScanFrom(filter, cursor, true);
}

template <typename Visit, typename Restart>
void BagFileCRC::WalkRecords(uint32_t low, uint32_t high, Visit visit, Restart restart) {
  Cursor c;
  bool skipDamage = repairMode_;
  for (;;) {
    const int r = ScanFrom(RecordFilter(low, high), c, skipDamage);
    if (r == kBadChecksum) {
      // After a rebuild the directory is a new one; without one the walk starts over on the
      // directory with the damage dropped, so that it sees what lookups see.
      RequestRebuild();
      skipDamage = true;
      c = Cursor{};
      restart();
      continue;
    }
    if (r != kOk || !visit(c)) return;
    ++c.entry;
  }
}

// ---- allocation ----

bool BagFileCRC::ClearPastEnd(Undo& undo) {
  for (size_t b = 0; b < blocks_.size(); ++b) {
    bool changed = false;
    for (Entry& e : blocks_[b].entries) {
      if (!e.pastEnd) continue;
      if (!changed) Save(undo, b);
      ResetToEmpty(e);
      changed = true;
    }
    if (changed && !WriteBlock(b)) return false;
  }
  return true;
}

uint32_t BagFileCRC::Allocate(uint32_t length, Undo& undo, uint64_t avoidBegin, uint64_t avoidEnd) {
  const Filter filter = FreeExtentFilter(length);
  Cursor c;
  for (int r = Find(filter, c); r == kOk; ++c.entry, r = ScanFrom(filter, c, true)) {
    Entry& extent = At(c);
    if (!extent.reusable ||
        Overlap(extent.offset, uint64_t{extent.offset} + extent.length, avoidBegin, avoidEnd)) {
      continue;
    }
    const uint32_t at = extent.offset;
    const uint32_t left = extent.length - length;
    Save(undo, c.block);
    SetEntry(extent, bag::kNoKey, left ? extent.offset + length : 0, left, 0, 0);
    return WriteBlock(c.block) ? at : 0;
  }
  if (!file_.IsOpen()) return 0;
  // Entries that pointed past the old end would point into what the file grows by.
  if (!ClearPastEnd(undo)) return 0;
  const int64_t end = file_.Size();
  if (end <= 0) return 0;
  const uint64_t newEnd = static_cast<uint64_t>(end) + length;
  // Offsets are 32-bit: nothing may lie beyond 4 GiB whatever the store's limit.
  if (newEnd > maxSize_ || newEnd > 0xFFFFFFFFu) return 0;
  if (undo.fileSize < 0) undo.fileSize = end;
  if (!file_.Resize(newEnd)) return 0;
  return static_cast<uint32_t>(end);
}

bool BagFileCRC::AddBlock(Undo& undo) {
  // Never relink over a pointer whose blocks are unknown: they may still hold records.
  if (chainDamaged_ || blocks_.empty()) return false;
  const uint32_t blockSize = static_cast<uint32_t>(bag::BlockSize(entriesPerBlock_));
  const uint32_t at = Allocate(blockSize, undo, 0, 0);
  if (at == 0) return false;
  // The new block is on disk before anything points to it: a crash between the two writes
  // leaves an unlinked block (lost space), never a link to old record bytes that the next
  // open would have to read as a directory block.
  const size_t last = blocks_.size() - 1;
  Save(undo, last);
  AppendFreshBlock(at);
  if (!WriteBlock(blocks_.size() - 1)) return false;
  blocks_[last].next = blocks_[last].storedNext = at;
  return WriteBlock(last);
}

// ---- records ----

int BagFileCRC::Read(uint32_t key, void* buffer, uint32_t* length) {
  bag::StoreLock lock(mutex_);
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
  bag::StoreLock lock(mutex_);
  if (readOnly_ || key == bag::kNoKey || (length && !data)) return kFailed;
  if (OpenLocked() != kOk) return kFailed;
  const int result = WriteLocked(key, data, length, sequence);
  if (file_.IsOpen()) ReleaseLocked();
  return result;
}

// The new data goes to space apart from the old record's, then the new entry takes the old
// entry's slot in one block write, then the old space is listed as free. A crash at any point
// leaves either the old record or the new one under the key, never both and never neither;
// a step that fails puts back what was there before.
int BagFileCRC::WriteLocked(uint32_t key, const void* data, uint32_t length, uint32_t sequence) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint32_t generation = loads_;
    Undo undo;
    undo.blockCount = blocks_.size();
    Cursor old;
    const bool replacing = Find(RecordFilter(key, key), old) == kOk;
    if (!file_.IsOpen()) return kFailed;
    Entry previous{};
    if (replacing) previous = At(old);
    const uint64_t avoidEnd = replacing ? uint64_t{previous.offset} + previous.length : 0;
    const uint32_t at = Allocate(length, undo, replacing ? previous.offset : 0, avoidEnd);
    // A rebuild asked for by one of the scans replaced the file: start again on the new one.
    if (generation != loads_ && file_.IsOpen()) continue;
    if (at == 0) {
      Restore(undo);
      return kFailed;
    }
    Cursor slot = old;
    if (!replacing && Find(EmptySlotFilter(), slot) != kOk) {
      if (!AddBlock(undo)) {
        Restore(undo);
        return kFailed;
      }
      slot = Cursor{blocks_.size() - 1, 0};
    }
    if (generation != loads_ && file_.IsOpen()) continue;
    if (!file_.IsOpen()) return kFailed;
    if (!file_.WriteAll(data, length, at)) {
      Restore(undo);
      return kFailed;
    }
    Save(undo, slot.block);
    SetEntry(At(slot), key, at, length, crc_.Of(data, length), sequence);
    if (!WriteBlock(slot.block)) {
      Restore(undo);
      return kFailed;
    }
    if (replacing && previous.length && previous.reusable) {
      // The old bytes become a free extent when there is a slot to list them in; without one
      // they are only lost space. No rebuild here: the scans above already met any damage.
      Cursor freeSlot;
      if (ScanFrom(EmptySlotFilter(), freeSlot, true) == kOk) {
        Save(undo, freeSlot.block);
        SetEntry(At(freeSlot), bag::kNoKey, previous.offset, previous.length, 0, 0);
        if (!WriteBlock(freeSlot.block)) {
          Restore(undo);
          return kFailed;
        }
      }
    }
    if (!FlushUnlessDeferred()) {
      // What a failed flush leaves on the disk is unknown; the old record is put back.
      Restore(undo);
      return kFailed;
    }
    return kOk;
  }
  return kFailed;
}

// Frees the key's entry and writes its block; kFailed when absent or when the write failed
// (the entry is then put back).
int BagFileCRC::DeleteLocked(uint32_t key) {
  Cursor c;
  if (Find(RecordFilter(key, key), c) != kOk || !file_.IsOpen()) return kFailed;
  Undo undo;
  undo.blockCount = blocks_.size();
  Save(undo, c.block);
  FreeEntry(At(c));
  if (!WriteBlock(c.block) || !FlushUnlessDeferred()) {
    Restore(undo);
    return kFailed;
  }
  return kOk;
}

int BagFileCRC::Delete(uint32_t key) {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || OpenLocked() != kOk) return kFailed;
  const int result = DeleteLocked(key);
  if (file_.IsOpen()) ReleaseLocked();
  return result;
}

int BagFileCRC::DeleteKeys(const uint32_t* keys, uint32_t count) {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || OpenLocked() != kOk) return kFailed;
  std::vector<uint32_t> found;
  WalkRecords(
      0, bag::kMaxKey,
      [&](const Cursor& c) STORE_NO_TSA {
        if (std::find(keys, keys + count, At(c).key) != keys + count) found.push_back(At(c).key);
        return found.size() < count;
      },
      [&]() STORE_NO_TSA { found.clear(); });
  bool failed = false;
  for (uint32_t key : found) failed = DeleteLocked(key) != kOk || failed;
  if (file_.IsOpen()) ReleaseLocked();
  return failed ? kFailed : kOk;
}

bool BagFileCRC::FindEntry(uint32_t key, Entry* found, bool* opened) {
  bag::StoreLock lock(mutex_);
  const bool open = OpenLocked() == kOk;
  if (opened) *opened = open;
  if (!open) return false;
  Cursor c;
  const bool ok = Find(RecordFilter(key, key), c) == kOk;
  if (ok) *found = At(c);
  if (file_.IsOpen()) ReleaseLocked();
  return ok;
}

bool BagFileCRC::Exists(uint32_t key) {
  Entry e;
  return FindEntry(key, &e, nullptr);
}

uint32_t BagFileCRC::GetLength(uint32_t key) {
  Entry e;
  return FindEntry(key, &e, nullptr) ? e.length : kAll;
}

uint32_t BagFileCRC::Sequence(uint32_t key, bool* opened) {
  Entry e;
  return FindEntry(key, &e, opened) ? e.sequence : kAll;
}

uint32_t BagFileCRC::ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high) {
  bag::StoreLock lock(mutex_);
  if (OpenLocked() != kOk) return 0;
  uint32_t count = 0;
  WalkRecords(
      low, high,
      [&](const Cursor& c) STORE_NO_TSA {
        if (keys && count < capacity) keys[count] = At(c).key;
        ++count;
        return true;
      },
      [&] { count = 0; });
  if (file_.IsOpen()) ReleaseLocked();
  return count;
}

std::vector<uint32_t> BagFileCRC::AllKeys() {
  bag::StoreLock lock(mutex_);
  std::vector<uint32_t> keys;
  if (OpenLocked() != kOk) return keys;
  WalkRecords(
      0, bag::kMaxKey,
      [&](const Cursor& c) STORE_NO_TSA {
        keys.push_back(At(c).key);
        return true;
      },
      [&]() STORE_NO_TSA { keys.clear(); });
  if (file_.IsOpen()) ReleaseLocked();
  return keys;
}

bool BagFileCRC::ReadWhole(uint32_t key, std::vector<uint8_t>& data) {
  bag::StoreLock lock(mutex_);
  uint32_t length = GetLength(key);
  if (length == kAll) return false;
  data.resize(length);
  return Read(key, data.data(), &length) == kOk && length == data.size();
}

// Judged by the same walk over the bytes that operators see, so that the two always agree.
int BagFileCRC::VerifyAll() {
  bag::StoreLock lock(mutex_);
  const int opened = OpenLocked();
  if (opened != kOk) return opened;
  const BagInspection inspection = InspectBag(path_.c_str(), base_);
  ReleaseLocked();
  return inspection.faults.empty() ? kOk : kBadChecksum;
}

int BagFileCRC::ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high) {
  bag::StoreLock lock(mutex_);
  if (!visitor || OpenLocked() != kOk) return kFailed;
  std::vector<uint8_t> buffer(256);
  WalkRecords(
      low, high,
      [&](const Cursor& c) STORE_NO_TSA {
        const Entry e = At(c);
        if (buffer.size() < e.length) buffer.resize(e.length);
        if (file_.ReadAt(buffer.data(), e.length, e.offset) != static_cast<int64_t>(e.length)) {
          ForceCloseLocked();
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
  bag::StoreLock lock(mutex_);
  if (readOnly_ || OpenLocked() != kOk) return kFailed;
  Undo undo;
  undo.blockCount = blocks_.size();
  const uint64_t end = firstBlock_ + bag::BlockSize(entriesPerBlock_);
  // The first block is emptied in place: until that one write lands every record is kept.
  Save(undo, 0);
  Block& first = blocks_[0];
  first.next = first.storedNext = 0;
  for (Entry& e : first.entries) ResetToEmpty(e);
  if (!WriteBlock(0) || !FlushUnlessDeferred()) {
    Restore(undo);
    ReleaseLocked();
    return kFailed;
  }
  blocks_.resize(1);
  chainDamaged_ = false;
  // Every record is gone with the write above; a tail that could not be cut off is only
  // space that later writes will not use.
  (void)file_.Resize(end);
  ReleaseLocked();
  return kOk;
}

// ---- prefix area ----

int BagFileCRC::ReadRaw(void* buffer, uint32_t length, uint32_t offset) {
  bag::StoreLock lock(mutex_);
  if (uint64_t{offset} + length > base_ || OpenLocked() != kOk) return kFailed;
  const bool ok = file_.ReadAt(buffer, length, offset) == static_cast<int64_t>(length);
  ReleaseLocked();
  return ok ? kOk : kFailed;
}

int BagFileCRC::WriteRaw(const void* buffer, uint32_t length, uint32_t offset) {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || uint64_t{offset} + length > base_ || OpenLocked() != kOk) return kFailed;
  const bool ok = file_.WriteAll(buffer, length, offset) && FlushUnlessDeferred();
  ReleaseLocked();
  return ok ? kOk : kFailed;
}

// ---- modes ----

bool BagFileCRC::SetFlushMode(bool on) {
  bag::StoreLock lock(mutex_);
  deferFlush_ = !on;
  if (!on) return true;
  if (file_.IsOpen()) return file_.Flush();
  // A store that closes between operations still has deferred changes in the page cache.
  bag::StoreFile f;
  if (f.Open(path_.c_str(), plat::FileAccess::kRead, plat::FileShare::kReadWrite,
             plat::FileCreate::kOpenExisting) != bag::OpenResult::kOpened) {
    return !bag::StoreFileExists(path_);
  }
  return f.Flush();
}

void BagFileCRC::SetRepairMode(bool on) {
  bag::StoreLock lock(mutex_);
  repairMode_ = on;
}

// BagFile operations on one copy or, with mirroring, on two copies kept apart by sequence
// numbers: an update goes to the older copy and makes it the newer one.
#include "stores/bag_file.h"

#include <climits>
#include <vector>

#include "stores/bag_format.h"
#include "stores/generated_key.h"
#include "stores/mirror_switch.h"

namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFF;
constexpr int kOk = BagFileCRC::kOk;
constexpr int kBadChecksum = BagFileCRC::kBadChecksum;

}  // namespace

BagFile::BagFile(const char* path, uint32_t base, uint32_t magic, uint32_t entriesPerBlock,
                 uint32_t maxSize, bool readOnly, bool openNow)
    : path_(path),
      base_(base),
      magic_(magic),
      entriesPerBlock_(entriesPerBlock),
      maxSize_(maxSize),
      readOnly_(readOnly),
      mirrored_(MirroringEnabled()) {
  bag::StoreLock lock(mutex_);
  FinishInterruptedConversion();
  if (HasOldFormat()) unconverted_ = !ConvertOldFormat();
  // A reader of a store whose mirroring was switched off still takes each record from the
  // newer copy while the left-over mirror is there: only a writer may fold it in.
  const std::string mirrorPath = path_ + bag::kMirrorSuffix;
  if (mirrored_ || (readOnly_ && bag::StoreFileExists(mirrorPath))) {
    mirror_ = std::make_unique<BagFileCRC>(mirrorPath.c_str(), base, magic, entriesPerBlock,
                                           maxSize, readOnly, false, this);
  }
  primary_ = std::make_unique<BagFileCRC>(path, base, magic, entriesPerBlock, maxSize, readOnly,
                                          false, this);
  if (openNow) OpenLocked();
}

BagFile::~BagFile() = default;

bool BagFile::Open() {
  bag::StoreLock lock(mutex_);
  return OpenLocked();
}

bool BagFile::OpenLocked() {
  if (unconverted_) return false;
  if (mirror_) return OpenLockedFull();
  const int result = primary_->Open();
  // A copy that does not open keeps a left-over mirror: it may be the only good one.
  if (result != kOk) return false;
  if (!readOnly_ && bag::StoreFileExists(path_ + bag::kMirrorSuffix)) {
    return MergeLeftoverMirror();
  }
  return true;
}

bool BagFile::Close() {
  bag::StoreLock lock(mutex_);
  bool ok = primary_->Release();
  if (mirror_) ok = mirror_->Release() && ok;
  return ok;
}

bool BagFile::IsOpen() {
  bag::StoreLock lock(mutex_);
  return primary_->IsOpen();
}

bool BagFile::AcquireCopies() {
  if (unconverted_) return false;
  if (!mirror_) return primary_->Open() == kOk;
  const bool wereOpen = primary_->IsOpen() && mirror_->IsOpen();
  if (wereOpen) {
    // Both engines hold their files, so both opens only count a reference.
    (void)primary_->Open();
    (void)mirror_->Open();
    return true;
  }
  // A store that opens per operation (or lost its handles) goes through the same open with
  // repair as one opened at construction: a damaged header, a lost copy or a rebuild cut off
  // half way are dealt with here too.
  return OpenMirrored();
}

void BagFile::ReleaseCopies() {
  primary_->Release();
  if (mirror_) mirror_->Release();
}

BagFileCRC& BagFile::NewerCopy(uint32_t key) {
  if (!mirror_) return *primary_;
  const auto p = static_cast<int32_t>(primary_->Sequence(key));
  const auto m = static_cast<int32_t>(mirror_->Sequence(key));
  return m > p ? *mirror_ : *primary_;
}

BagFileCRC& BagFile::OtherCopy(const BagFileCRC& copy) {
  return &copy == primary_.get() && mirror_ ? *mirror_ : *primary_;
}

bool BagFile::Read(uint32_t key, void* buffer, uint32_t* length) {
  bag::StoreLock lock(mutex_);
  return ReadLocked(key, buffer, length);
}

bool BagFile::ReadLocked(uint32_t key, void* buffer, uint32_t* length) {
  const uint32_t room = length ? *length : 0;
  if (length) *length = 0;
  if (!AcquireCopies()) return false;
  uint32_t stored = 0;
  int result = kBadChecksum;
  for (int attempt = 0; attempt < 2 && result == kBadChecksum; ++attempt) {
    if (attempt && !RebuildLocked()) {
      // Damage that could not be rebuilt away: the other copy may still hold a good version.
      stored = room;
      BagFileCRC& newer = NewerCopy(key);
      result = OtherCopy(newer).Read(key, buffer, &stored);
      break;
    }
    stored = room;
    result = NewerCopy(key).Read(key, buffer, &stored);
  }
  ReleaseCopies();
  if (length) *length = stored;
  return result == kOk;
}

bool BagFile::Write(uint32_t key, const void* data, uint32_t length) {
  bag::StoreLock lock(mutex_);
  return WriteLocked(key, data, length);
}

bool BagFile::WriteLocked(uint32_t key, const void* data, uint32_t length) {
  if (readOnly_ || !AcquireCopies()) return false;
  const bool ok =
      mirror_ ? WriteBoth(key, data, length) : primary_->Write(key, data, length, 0) == kOk;
  ReleaseCopies();
  return ok;
}

bool BagFile::WriteBoth(uint32_t key, const void* data, uint32_t length) {
  const uint32_t m = mirror_->Sequence(key);
  const uint32_t p = primary_->Sequence(key);
  if (m == kAbsent && p == kAbsent) {
    return mirror_->Write(key, data, length, 0) == kOk &&
           primary_->Write(key, data, length, 0) == kOk;
  }
  // The older copy takes the update; a copy that lacks the key is the oldest of all, so a key
  // held by one copy only is brought into both again.
  BagFileCRC& target = (m == kAbsent || (p != kAbsent && m < p)) ? *mirror_ : *primary_;
  BagFileCRC& newer = OtherCopy(target);
  const uint32_t newerSequence = &newer == mirror_.get() ? m : p;
  const uint32_t next = newerSequence + 1;
  if (next <= static_cast<uint32_t>(INT32_MAX)) return target.Write(key, data, length, next) == kOk;
  // Past the largest signed number the order would turn round; start both copies again from
  // 0. Until the second write lands, the first one is older than the newer copy's record.
  return target.Write(key, data, length, 1) == kOk && newer.Write(key, data, length, 0) == kOk;
}

uint32_t BagFile::AddRecord(const void* data, uint32_t length) {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || !AcquireCopies()) return bag::kNoKey;
  const uint32_t key = bag::GenerateKey([this](uint32_t k) STORE_NO_TSA {
    return primary_->Exists(k) || (mirror_ && mirror_->Exists(k));
  });
  const bool ok = WriteLocked(key, data, length);
  ReleaseCopies();
  return ok ? key : bag::kNoKey;
}

bool BagFile::Delete(uint32_t key) {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || !AcquireCopies()) return false;
  bool ok = primary_->Delete(key) == kOk;
  if (mirror_) ok = (mirror_->Delete(key) == kOk) && ok;
  ReleaseCopies();
  return ok;
}

bool BagFile::DeleteKeys(const uint32_t* keys, uint32_t count) {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || !AcquireCopies()) return false;
  bool ok = primary_->DeleteKeys(keys, count) == kOk;
  if (mirror_) ok = (mirror_->DeleteKeys(keys, count) == kOk) && ok;
  ReleaseCopies();
  return ok;
}

bool BagFile::Exists(uint32_t key) {
  bag::StoreLock lock(mutex_);
  if (!AcquireCopies()) return false;
  const bool found = primary_->Exists(key);
  ReleaseCopies();
  return found;
}

uint32_t BagFile::GetLength(uint32_t key) {
  bag::StoreLock lock(mutex_);
  return GetLengthLocked(key);
}

uint32_t BagFile::GetLengthLocked(uint32_t key) {
  if (!AcquireCopies()) return kAbsent;
  const uint32_t length = NewerCopy(key).GetLength(key);
  ReleaseCopies();
  return length;
}

uint32_t BagFile::ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high) {
  bag::StoreLock lock(mutex_);
  if (!AcquireCopies()) return 0;
  const uint32_t count = primary_->ListKeys(keys, capacity, low, high);
  ReleaseCopies();
  return count;
}

bool BagFile::ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high) {
  bag::StoreLock lock(mutex_);
  if (!visitor || !AcquireCopies()) return false;
  if (!mirror_) {
    const bool ok = primary_->ForEach(visitor, context, low, high) == kOk;
    ReleaseCopies();
    return ok;
  }
  std::vector<uint32_t> keys(primary_->ListKeys(nullptr, 0, low, high));
  keys.resize(primary_->ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), low, high));
  std::vector<uint8_t> buffer;
  for (uint32_t key : keys) {
    uint32_t length = GetLengthLocked(key);
    if (length == kAbsent) continue;
    buffer.resize(length ? length : 1);
    if (ReadLocked(key, buffer.data(), &length)) visitor(context, key, buffer.data(), length);
  }
  ReleaseCopies();
  return true;
}

bool BagFile::Clear() {
  bag::StoreLock lock(mutex_);
  if (readOnly_ || !AcquireCopies()) return false;
  bool ok = primary_->Clear() == kOk;
  if (mirror_) ok = (mirror_->Clear() == kOk) && ok;
  ReleaseCopies();
  return ok;
}

bool BagFile::SetFlushMode(bool on) {
  bag::StoreLock lock(mutex_);
  bool ok = primary_->SetFlushMode(on);
  if (mirror_) ok = mirror_->SetFlushMode(on) && ok;
  return ok;
}

void BagFile::SetRepairMode(bool on) {
  bag::StoreLock lock(mutex_);
  primary_->SetRepairMode(on);
  if (mirror_) mirror_->SetRepairMode(on);
}

bool BagFile::ReadRaw(void* buffer, uint32_t length, uint32_t offset) {
  bag::StoreLock lock(mutex_);
  return primary_->ReadRaw(buffer, length, offset) == kOk;
}

bool BagFile::WriteRaw(const void* buffer, uint32_t length, uint32_t offset) {
  bag::StoreLock lock(mutex_);
  return primary_->WriteRaw(buffer, length, offset) == kOk;
}

std::unique_ptr<BagFile> BagFile::Sibling(const std::string& path) const {
  return std::make_unique<BagFile>(path.c_str(), base_, magic_, entriesPerBlock_, maxSize_, false,
                                   true);
}

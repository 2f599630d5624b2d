// BagFile operations on one copy or, with mirroring, on two copies kept apart by sequence
// numbers: an update goes to the older copy and makes it the newer one.
#include "stores/bag_file.h"

#include <climits>
#include <vector>

#include "platform/file.h"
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
  FinishInterruptedConversion();
  if (HasOldFormat()) ConvertOldFormat();
  if (mirrored_) {
    mirror_ = std::make_unique<BagFileCRC>((path_ + bag::kMirrorSuffix).c_str(), base, magic,
                                           entriesPerBlock, maxSize, readOnly, false, this);
  }
  primary_ = std::make_unique<BagFileCRC>(path, base, magic, entriesPerBlock, maxSize, readOnly,
                                          false, this);
  if (openNow) Open();
}

BagFile::~BagFile() = default;

bool BagFile::Open() {
  SemaphoreLock lock(mutex_);
  if (mirrored_) return OpenMirrored();
  const int result = primary_->Open();
  // A copy that does not open keeps a left-over mirror: it may be the only good one.
  if (result != kOk) return false;
  if (plat::FileExists((path_ + bag::kMirrorSuffix).c_str())) return RemoveLeftoverMirror();
  return true;
}

bool BagFile::Close() {
  SemaphoreLock lock(mutex_);
  bool ok = primary_->Release();
  if (mirror_) ok = mirror_->Release() && ok;
  return ok;
}

bool BagFile::IsOpen() const {
  return primary_->IsOpen();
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
  SemaphoreLock lock(mutex_);
  uint32_t stored = 0;
  int result = kBadChecksum;
  for (int attempt = 0; attempt < 2 && result == kBadChecksum; ++attempt) {
    if (attempt) Rebuild();
    stored = length ? *length : 0;
    result = NewerCopy(key).Read(key, buffer, &stored);
  }
  if (length) *length = stored;
  return result == kOk;
}

bool BagFile::Write(uint32_t key, const void* data, uint32_t length) {
  SemaphoreLock lock(mutex_);
  if (!mirror_) return primary_->Write(key, data, length, 0) == kOk;
  return WriteBoth(key, data, length);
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
  const uint32_t key = bag::GenerateKey([this](uint32_t k) { return primary_->Exists(k); });
  return Write(key, data, length) ? key : bag::kNoKey;
}

bool BagFile::Delete(uint32_t key) {
  SemaphoreLock lock(mutex_);
  bool ok = primary_->Delete(key) == kOk;
  if (mirror_) ok = (mirror_->Delete(key) == kOk) && ok;
  return ok;
}

bool BagFile::DeleteKeys(const uint32_t* keys, uint32_t count) {
  bool ok = primary_->DeleteKeys(keys, count) == kOk;
  if (mirror_) ok = (mirror_->DeleteKeys(keys, count) == kOk) && ok;
  return ok;
}

bool BagFile::Exists(uint32_t key) {
  return primary_->Exists(key);
}

uint32_t BagFile::GetLength(uint32_t key) {
  SemaphoreLock lock(mutex_);
  return NewerCopy(key).GetLength(key);
}

uint32_t BagFile::ListKeys(uint32_t* keys, uint32_t capacity, uint32_t low, uint32_t high) {
  return primary_->ListKeys(keys, capacity, low, high);
}

bool BagFile::ForEach(BagVisitor visitor, void* context, uint32_t low, uint32_t high) {
  SemaphoreLock lock(mutex_);
  if (!mirror_) return primary_->ForEach(visitor, context, low, high) == kOk;
  if (!visitor) return false;
  std::vector<uint32_t> keys(primary_->ListKeys(nullptr, 0, low, high));
  keys.resize(primary_->ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), low, high));
  std::vector<uint8_t> buffer;
  for (uint32_t key : keys) {
    uint32_t length = GetLength(key);
    if (length == kAbsent) continue;
    buffer.resize(length ? length : 1);
    if (Read(key, buffer.data(), &length)) visitor(context, key, buffer.data(), length);
  }
  return true;
}

bool BagFile::Clear() {
  bool ok = primary_->Clear() == kOk;
  if (mirror_) ok = (mirror_->Clear() == kOk) && ok;
  return ok;
}

void BagFile::SetFlushMode(bool on) {
  primary_->SetFlushMode(on);
  if (mirror_) mirror_->SetFlushMode(on);
}

void BagFile::SetRepairMode(bool on) {
  primary_->SetRepairMode(on);
  if (mirror_) mirror_->SetRepairMode(on);
}

bool BagFile::ReadRaw(void* buffer, uint32_t length, uint32_t offset) {
  return primary_->ReadRaw(buffer, length, offset) == kOk;
}

bool BagFile::WriteRaw(const void* buffer, uint32_t length, uint32_t offset) {
  return primary_->WriteRaw(buffer, length, offset) == kOk;
}

std::unique_ptr<BagFile> BagFile::Sibling(const std::string& path) const {
  return std::make_unique<BagFile>(path.c_str(), base_, magic_, entriesPerBlock_, maxSize_, false,
                                   true);
}

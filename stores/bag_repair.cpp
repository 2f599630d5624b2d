// Opening a mirrored store: each copy that fails to open is moved aside (".corrupt") and
// replaced by the other; a copy created empty is refilled from the other; keys held by one
// copy only are copied into the other. Without mirroring, a left-over mirror is removed.
#include <algorithm>
#include <vector>

#include "platform/file.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"

namespace {

constexpr int kOk = BagFileCRC::kOk;
constexpr int kMaxRepairs = 2;

// Copies the verified record of `key` from one copy into the other under the same sequence.
void CopyRecord(BagFileCRC& from, BagFileCRC& to, uint32_t key) {
  std::vector<uint8_t> data;
  if (from.ReadWhole(key, data)) {
    to.Write(key, data.data(), static_cast<uint32_t>(data.size()), from.Sequence(key));
  }
}

}  // namespace

bool BagFile::OpenMirrored() {
  FinishInterruptedRebuild();
  int a = primary_->Open();
  bool primaryCreated = primary_->CreatedByLastOpen();
  bool mirrorCreated = false;
  int repairs = 0;
  while (repairs < kMaxRepairs) {
    const int b = mirror_->Open();
    mirrorCreated = mirrorCreated || mirror_->CreatedByLastOpen();
    if (b != kOk && primary_->IsOpen()) {
      RepairCopy(*mirror_, *primary_);
      ++repairs;
    }
    if (a != kOk && mirror_->IsOpen()) {
      RepairCopy(*primary_, *mirror_);
      ++repairs;
    }
    if (a == kOk && b == kOk) break;
    if (!primary_->IsOpen() && !mirror_->IsOpen()) return false;
    primary_->ForceClose();
    mirror_->ForceClose();
    a = primary_->Open();
    primaryCreated = primaryCreated || primary_->CreatedByLastOpen();
  }
  if (a != kOk) return false;
  if (!mirror_->IsOpen() && mirror_->Open() != kOk) return false;
  bool refreshed = true;
  if (primaryCreated != mirrorCreated)
    refreshed = RefreshCreatedCopy(primaryCreated, mirrorCreated);
  // Damage in the copy that holds the older versions goes unseen by reads, and a second
  // fault would then lose the record; both copies are checked whole at every open instead.
  if (primary_->VerifyAll() != kOk || mirror_->VerifyAll() != kOk) {
    Rebuild();
  } else {
    SyncCopies();
  }
  return refreshed && primary_->IsOpen();
}

void BagFile::RepairCopy(BagFileCRC& damaged, const BagFileCRC& good) {
  damaged.ForceClose();
  // When an older ".corrupt" file is in the way it is kept, and the damaged copy is simply
  // overwritten.
  plat::RenameFile(damaged.Path().c_str(), damaged.CorruptPath().c_str());
  plat::CopyFile(good.Path().c_str(), damaged.Path().c_str());
  plat::FlushParentDirectory(damaged.Path().c_str());
}

bool BagFile::RefreshCreatedCopy(bool primaryCreated, bool mirrorCreated) {
  // The copy that already existed holds the records; the new one is empty.
  BagFileCRC& fresh = primaryCreated ? *primary_ : *mirror_;
  BagFileCRC& source = OtherCopy(fresh);
  const uint32_t references = fresh.OpenCount();
  fresh.ForceClose();
  const bool copied = plat::CopyFile(source.Path().c_str(), fresh.Path().c_str());
  plat::FlushParentDirectory(fresh.Path().c_str());
  return fresh.Reopen(references) == kOk && copied;
}

void BagFile::SyncCopies() {
  if (readOnly_) return;
  std::vector<uint32_t> primaryKeys = primary_->AllKeys();
  std::vector<uint32_t> mirrorKeys = mirror_->AllKeys();
  std::sort(primaryKeys.begin(), primaryKeys.end());
  std::sort(mirrorKeys.begin(), mirrorKeys.end());
  std::vector<uint32_t> onlyPrimary, onlyMirror;
  std::set_difference(primaryKeys.begin(), primaryKeys.end(), mirrorKeys.begin(), mirrorKeys.end(),
                      std::back_inserter(onlyPrimary));
  std::set_difference(mirrorKeys.begin(), mirrorKeys.end(), primaryKeys.begin(), primaryKeys.end(),
                      std::back_inserter(onlyMirror));
  for (uint32_t key : onlyPrimary) CopyRecord(*primary_, *mirror_, key);
  for (uint32_t key : onlyMirror) CopyRecord(*mirror_, *primary_, key);
}

bool BagFile::RemoveLeftoverMirror() {
  return plat::RemoveFile((path_ + bag::kMirrorSuffix).c_str());
}

void BagFile::FinishInterruptedRebuild() {
  using plat::FileExists;
  using plat::RenameFile;
  const std::string mirror = path_ + bag::kMirrorSuffix;
  const std::string backup = path_ + bag::kBackupSuffix;
  const std::string mirrorBackup = mirror + bag::kBackupSuffix;
  const std::string rebuilt = path_ + bag::kRebuildSuffix;
  const std::string rebuiltMirror = rebuilt + bag::kMirrorSuffix;
  const bool primaryAway = !FileExists(path_.c_str()) && FileExists(backup.c_str());
  const bool mirrorAway = !FileExists(mirror.c_str()) && FileExists(mirrorBackup.c_str());
  // The rebuilt files are complete before the first rename. Once both copies were moved
  // aside the rebuild is finished; with only the primary moved it is undone, so that the two
  // copies always come from the same side.
  bool moved = false;
  bool completed = false;
  if (primaryAway && mirrorAway && FileExists(rebuilt.c_str()) &&
      FileExists(rebuiltMirror.c_str())) {
    completed = RenameFile(rebuilt.c_str(), path_.c_str()) &&
                RenameFile(rebuiltMirror.c_str(), mirror.c_str());
    moved = true;
  } else if (!primaryAway && mirrorAway && !FileExists(rebuilt.c_str()) &&
             FileExists(rebuiltMirror.c_str())) {
    completed = moved = RenameFile(rebuiltMirror.c_str(), mirror.c_str());
  }
  if (!FileExists(path_.c_str()) && FileExists(backup.c_str())) {
    moved = RenameFile(backup.c_str(), path_.c_str()) || moved;
  }
  if (!FileExists(mirror.c_str()) && FileExists(mirrorBackup.c_str())) {
    moved = RenameFile(mirrorBackup.c_str(), mirror.c_str()) || moved;
  }
  if (moved) plat::FlushParentDirectory(path_.c_str());
  // A rebuild finished here drops the copies it replaced, as one that ran through does.
  if (completed) {
    plat::RemoveFile(mirrorBackup.c_str());
    plat::RemoveFile(backup.c_str());
    plat::FlushParentDirectory(path_.c_str());
  }
}

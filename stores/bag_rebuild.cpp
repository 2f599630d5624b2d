// BagFile::Rebuild: merges both copies of a mirrored store, record by record from whichever
// copy verifies, into fresh files that then replace the copies. Nothing replaces a copy until
// the fresh files are complete, and a rename that fails undoes the ones before it.
#include <algorithm>
#include <memory>
#include <vector>

#include "stores/bag_file.h"
#include "stores/bag_format.h"

bool BagFile::Rebuild() {
  bag::StoreLock lock(mutex_);
  return RebuildLocked();
}

bool BagFile::RebuildLocked() {
  // A reader rewrites nothing; its reads fall back to the other copy instead.
  if (!mirrored_ || !mirror_ || readOnly_ || rebuilding_) return false;
  rebuilding_ = true;
  primary_->SetRepairMode(true);
  mirror_->SetRepairMode(true);

  std::vector<uint32_t> keys = mirror_->AllKeys();
  for (uint32_t key : primary_->AllKeys()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  const std::string rebuildPath = path_ + bag::kRebuildSuffix;
  const std::string rebuildMirror = rebuildPath + bag::kMirrorSuffix;
  // Files of an earlier, interrupted rebuild would add their old records to this one.
  bool ok = bag::RemoveStoreFile(rebuildPath) && bag::RemoveStoreFile(rebuildMirror);
  if (ok) {
    std::unique_ptr<BagFile> rebuilt = Sibling(rebuildPath);
    ok = rebuilt->IsOpen() && rebuilt->IsMirrored();
    std::vector<uint8_t> data;
    for (size_t i = 0; ok && i < keys.size(); ++i) {
      const uint32_t key = keys[i];
      BagFileCRC& newer = NewerCopy(key);
      // A record that verifies in neither copy is left out: storing it would give damaged
      // bytes a fresh, valid checksum.
      if (!newer.ReadWhole(key, data) && !OtherCopy(newer).ReadWhole(key, data)) continue;
      ok = rebuilt->Write(key, data.data(), static_cast<uint32_t>(data.size()));
    }
  }

  const uint32_t primaryRefs = primary_->OpenCount();
  const uint32_t mirrorRefs = mirror_->OpenCount();
  const std::string mirrorPath = path_ + bag::kMirrorSuffix;
  const std::string backup = path_ + bag::kBackupSuffix;
  const std::string mirrorBackup = mirrorPath + bag::kBackupSuffix;
  if (ok) {
    primary_->ForceClose();
    mirror_->ForceClose();
    using bag::RenameStoreFile;
    // Backups left by an earlier rebuild are older than the copies being replaced now.
    int done = 0;
    if (RenameStoreFile(path_, backup, true)) ++done;
    if (done == 1 && RenameStoreFile(mirrorPath, mirrorBackup, true)) ++done;
    if (done == 2 && RenameStoreFile(rebuildPath, path_)) ++done;
    if (done == 3 && RenameStoreFile(rebuildMirror, mirrorPath)) ++done;
    ok = done == 4;
    // Undo in reverse order whatever part of the swap took place.
    if (done == 3) (void)RenameStoreFile(path_, rebuildPath);
    if (!ok && done >= 2) (void)RenameStoreFile(mirrorBackup, mirrorPath);
    if (!ok && done >= 1) (void)RenameStoreFile(backup, path_);
    // Reopening must find on the disk what it finds now, even after a power loss. The
    // backups go only once the new copies are surely in place; one left behind is stale and
    // is removed by the next open.
    if (bag::FlushStoreDirectory(path_) && ok) {
      (void)bag::RemoveStoreFile(mirrorBackup);
      (void)bag::RemoveStoreFile(backup);
      (void)bag::FlushStoreDirectory(path_);
    }
  }
  if (!ok) {
    (void)bag::RemoveStoreFile(rebuildPath);
    (void)bag::RemoveStoreFile(rebuildMirror);
  }
  (void)primary_->Reopen(primaryRefs);
  (void)mirror_->Reopen(mirrorRefs);
  primary_->SetRepairMode(false);
  mirror_->SetRepairMode(false);
  rebuilding_ = false;
  return ok;
}

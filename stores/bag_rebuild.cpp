// BagFile::Rebuild: merges both copies of a mirrored store, record by record from whichever
// copy verifies, into fresh files that then replace the copies.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"

void BagFile::Rebuild() {
  if (!mirrored_) return;
  SemaphoreLock lock(mutex_);
  if (rebuilding_) return;
  rebuilding_ = true;
  SetRepairMode(true);

  std::vector<uint32_t> keys = mirror_->AllKeys();
  for (uint32_t key : primary_->AllKeys()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }

  const std::string rebuildPath = path_ + bag::kRebuildSuffix;
  const std::string rebuildMirror = rebuildPath + bag::kMirrorSuffix;
  // Files of an earlier, interrupted rebuild would add their old records to this one.
  plat::RemoveFile(rebuildPath.c_str());
  plat::RemoveFile(rebuildMirror.c_str());
  {
    std::unique_ptr<BagFile> rebuilt = Sibling(rebuildPath);
    std::vector<uint8_t> data;
    for (uint32_t key : keys) {
      BagFileCRC& newer = NewerCopy(key);
      // A record that verifies in neither copy is left out: storing it would give damaged
      // bytes a fresh, valid checksum.
      if (!newer.ReadWhole(key, data) && !OtherCopy(newer).ReadWhole(key, data)) continue;
      rebuilt->Write(key, data.data(), static_cast<uint32_t>(data.size()));
    }
  }

  const uint32_t primaryRefs = primary_->OpenCount();
  const uint32_t mirrorRefs = mirror_->OpenCount();
  primary_->ForceClose();
  mirror_->ForceClose();
  const std::string mirrorPath = path_ + bag::kMirrorSuffix;
  const std::string backup = path_ + bag::kBackupSuffix;
  const std::string mirrorBackup = mirrorPath + bag::kBackupSuffix;
  // Backups left by an earlier rebuild are older than the copies being replaced now.
  const bool renamed = plat::RenameFile(path_.c_str(), backup.c_str(), true) &&
                       plat::RenameFile(mirrorPath.c_str(), mirrorBackup.c_str(), true) &&
                       plat::RenameFile(rebuildPath.c_str(), path_.c_str()) &&
                       plat::RenameFile(rebuildMirror.c_str(), mirrorPath.c_str());
  if (renamed) {
    plat::RemoveFile(mirrorBackup.c_str());
    plat::RemoveFile(backup.c_str());
  } else {
    // Never reopen a copy whose file was moved away: it would come back empty.
    FinishInterruptedRebuild();
  }
  // Reopening must find on the disk what it finds now, even after a power loss.
  plat::FlushParentDirectory(path_.c_str());
  primary_->Reopen(primaryRefs);
  mirror_->Reopen(mirrorRefs);
  SetRepairMode(false);
  rebuilding_ = false;
}

// One-time conversion of an older-format file into the current format, through ".new" and
// ".back" so that the old file is replaced only by a complete new one, and the completion or
// undoing of a conversion that a crash cut off.
#include <vector>

#include "platform/byte_order.h"
#include "platform/file.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/old_bag_file.h"

bool BagFile::HasOldFormat() const {
  plat::File f;
  if (!f.Open(path_.c_str(), plat::FileAccess::kRead, plat::FileShare::kReadWrite,
              plat::FileCreate::kOpenExisting)) {
    return false;
  }
  uint8_t head[8];
  return f.ReadAt(head, sizeof head, base_) == sizeof head &&
         plat::LoadLe32(head + 4) == bag::kOldMarker;
}

void BagFile::ConvertOldFormat() {
  SemaphoreLock lock(mutex_);
  const std::string newPath = path_ + bag::kNewSuffix;
  const std::string backPath = path_ + bag::kBackSuffix;
  {
    OldBagFile old(path_.c_str(), base_, magic_, entriesPerBlock_, maxSize_, true, true);
    if (!old.IsOpen()) return;
    // A ".new" left by an interrupted conversion must not add its records to this one.
    plat::RemoveFile(newPath.c_str());
    plat::RemoveFile((newPath + bag::kMirrorSuffix).c_str());
    std::unique_ptr<BagFile> converted = Sibling(newPath);
    std::vector<uint32_t> keys(old.ListKeys(nullptr, 0, 0, bag::kMaxKey));
    keys.resize(old.ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), 0, bag::kMaxKey));
    std::vector<uint8_t> data;
    for (uint32_t key : keys) {
      uint32_t length = 0;
      if (!old.Read(key, nullptr, &length) || length == 0) continue;
      data.resize(length);
      if (!old.Read(key, data.data(), &length)) continue;
      // An old record that cannot be stored keeps the old file in place.
      if (!converted->Write(key, data.data(), length)) return;
    }
    old.Release();
  }
  // From the first rename until ".back" is gone again, FinishInterruptedConversion knows how
  // to complete or undo the swap after a crash, so ".back" goes last.
  plat::RemoveFile(backPath.c_str());
  if (!plat::RenameFile(path_.c_str(), backPath.c_str())) return;
  if (!plat::RenameFile(newPath.c_str(), path_.c_str())) {
    // Without the old file at its path the engines would start an empty store there.
    plat::RenameFile(backPath.c_str(), path_.c_str());
    plat::FlushParentDirectory(path_.c_str());
    return;
  }
  if (mirrored_) {
    plat::RenameFile((newPath + bag::kMirrorSuffix).c_str(), (path_ + bag::kMirrorSuffix).c_str(),
                     true);
  }
  // The converted files must be in place on the disk before the old file may go.
  plat::FlushParentDirectory(path_.c_str());
  plat::RemoveFile(backPath.c_str());
  plat::FlushParentDirectory(path_.c_str());
}

void BagFile::FinishInterruptedConversion() {
  const std::string backPath = path_ + bag::kBackSuffix;
  if (!plat::FileExists(backPath.c_str())) return;
  SemaphoreLock lock(mutex_);
  if (!plat::FileExists(path_.c_str())) {
    // Cut off before the converted file took the old one's place: the old file goes back and
    // the conversion runs again from the start, writing ".new" afresh.
    if (plat::RenameFile(backPath.c_str(), path_.c_str())) {
      plat::FlushParentDirectory(path_.c_str());
    }
    return;
  }
  // An older-format file at the path was never moved: the conversion runs again and clears
  // ".back" itself.
  if (HasOldFormat()) return;
  // The converted file took the old one's place; only the mirror's rename and the removal of
  // the old file may be missing.
  const std::string newMirror = path_ + bag::kNewSuffix + bag::kMirrorSuffix;
  if (mirrored_ && plat::FileExists(newMirror.c_str())) {
    plat::RenameFile(newMirror.c_str(), (path_ + bag::kMirrorSuffix).c_str(), true);
    plat::FlushParentDirectory(path_.c_str());
  }
  plat::RemoveFile(backPath.c_str());
  plat::FlushParentDirectory(path_.c_str());
}

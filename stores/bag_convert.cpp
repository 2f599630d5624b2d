// One-time conversion of an older-format file into the current format, through ".new" and
// ".back" so that the old file is replaced only by a complete new one, and the completion or
// undoing of a conversion that a crash cut off. A conversion that cannot finish leaves the
// old file exactly as it was and no file of its own behind.
#include <vector>

#include "platform/byte_order.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/old_bag_file.h"

bool BagFile::HasOldFormat() const {
  bag::StoreFile f;
  if (f.Open(path_.c_str(), plat::FileAccess::kRead, plat::FileShare::kReadWrite,
             plat::FileCreate::kOpenExisting) != bag::OpenResult::kOpened) {
    return false;
  }
  uint8_t head[8];
  return f.ReadAt(head, sizeof head, base_) == sizeof head &&
         plat::LoadLe32(head + 4) == bag::kOldMarker;
}

bool BagFile::ConvertOldFormat() {
  const std::string newPath = path_ + bag::kNewSuffix;
  const std::string newMirror = newPath + bag::kMirrorSuffix;
  const std::string backPath = path_ + bag::kBackSuffix;
  const std::string mirrorPath = path_ + bag::kMirrorSuffix;
  auto dropNew = [&] {
    (void)bag::RemoveStoreFile(newPath);
    (void)bag::RemoveStoreFile(newMirror);
    return false;
  };
  {
    OldBagFile old(path_.c_str(), base_, magic_, entriesPerBlock_, maxSize_, true, true);
    if (!old.IsOpen()) return false;
    // A ".new" left by an interrupted conversion must not add its records to this one.
    if (!bag::RemoveStoreFile(newPath) || !bag::RemoveStoreFile(newMirror)) return false;
    std::unique_ptr<BagFile> converted = Sibling(newPath);
    if (!converted->IsOpen()) return dropNew();
    std::vector<uint32_t> keys(old.ListKeys(nullptr, 0, 0, bag::kMaxKey));
    keys.resize(old.ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), 0, bag::kMaxKey));
    std::vector<uint8_t> data;
    for (uint32_t key : keys) {
      uint32_t length = 0;
      if (!old.Read(key, nullptr, &length) || length == 0) continue;
      data.resize(length);
      if (!old.Read(key, data.data(), &length)) continue;
      // An old record that cannot be stored keeps the old file in place.
      if (!converted->Write(key, data.data(), length)) return dropNew();
    }
    old.Release();
  }
  if (!bag::FlushStoreDirectory(newPath)) return dropNew();
  // The mirror goes first: while the old file is at its path a crash anywhere up to the swap
  // makes the next construction convert again from the start.
  if (mirrored_ && !bag::RenameStoreFile(newMirror, mirrorPath, true)) return dropNew();
  auto undoMirror = [&] {
    if (mirrored_) (void)bag::RemoveStoreFile(mirrorPath);
    return dropNew();
  };
  // From the rename to ".back" until ".back" is gone again, FinishInterruptedConversion knows
  // how to complete or undo the swap after a crash, so ".back" goes last.
  if (!bag::RemoveStoreFile(backPath) || !bag::RenameStoreFile(path_, backPath)) {
    return undoMirror();
  }
  if (!bag::RenameStoreFile(newPath, path_)) {
    (void)bag::RenameStoreFile(backPath, path_);
    (void)bag::FlushStoreDirectory(path_);
    return undoMirror();
  }
  // The converted files must be in place on the disk before the old file may go.
  if (!bag::FlushStoreDirectory(path_)) return true;
  (void)bag::RemoveStoreFile(backPath);
  (void)bag::FlushStoreDirectory(path_);
  return true;
}

void BagFile::FinishInterruptedConversion() {
  const std::string backPath = path_ + bag::kBackSuffix;
  if (!bag::StoreFileExists(backPath)) return;
  if (!bag::StoreFileExists(path_)) {
    // Cut off before the converted file took the old one's place: the old file goes back and
    // the conversion runs again from the start, writing ".new" afresh.
    if (bag::RenameStoreFile(backPath, path_)) (void)bag::FlushStoreDirectory(path_);
    return;
  }
  // An older-format file at the path was never moved: the conversion runs again and clears
  // ".back" itself.
  if (HasOldFormat()) return;
  // The converted file took the old one's place; only the removal of the old file is missing
  // (and, from a conversion that moved the mirror last, the mirror's rename).
  const std::string newMirror = path_ + bag::kNewSuffix + bag::kMirrorSuffix;
  if (mirrored_ && bag::StoreFileExists(newMirror) &&
      bag::RenameStoreFile(newMirror, path_ + bag::kMirrorSuffix, true)) {
    (void)bag::FlushStoreDirectory(path_);
  }
  if (bag::RemoveStoreFile(backPath)) (void)bag::FlushStoreDirectory(path_);
}

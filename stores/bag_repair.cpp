// Opening a mirrored store: a damaged copy is moved aside (".corrupt") and replaced by the
// other; a copy created empty is refilled from the other; keys held by one copy only are
// copied into the other; a rebuild cut off half way is finished or rolled back. Without
// mirroring, the newer records of a left-over mirror are folded into the primary copy before
// the mirror is removed. Every step checks its result, and a failed one leaves the files as
// they were.
#include <algorithm>
#include <vector>

#include "stores/bag_audit.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"

namespace {

constexpr int kOk = BagFileCRC::kOk;
constexpr int kFailed = BagFileCRC::kFailed;
constexpr int kBadChecksum = BagFileCRC::kBadChecksum;
constexpr int kMaxRepairs = 2;

// Copies the verified record of `key` from one copy into the other under the same sequence.
// A record that verifies nowhere is left to the rebuild.
bool CopyRecord(BagFileCRC& from, BagFileCRC& to, uint32_t key) {
  std::vector<uint8_t> data;
  if (!from.ReadWhole(key, data)) return true;
  return to.Write(key, data.data(), static_cast<uint32_t>(data.size()), from.Sequence(key)) == kOk;
}

}  // namespace

bool BagFile::OpenMirrored() {
  if (!readOnly_) FinishInterruptedRebuild();
  int a = primary_->Open();
  const bool primaryCreated = a == kOk && primary_->CreatedByLastOpen();
  int b = mirror_->Open();
  const bool mirrorCreated = b == kOk && mirror_->CreatedByLastOpen();
  auto fail = [&]() STORE_NO_TSA {
    if (a == kOk) primary_->Release();
    if (b == kOk) mirror_->Release();
    return false;
  };
  // A copy that another process holds, or that we may not open, is not damage: the store is
  // simply not available now, and nothing is repaired.
  if (a == kFailed || b == kFailed) return fail();
  if (readOnly_) {
    // A reader repairs nothing; each record comes from a copy that opens.
    if (a != kOk && b != kOk) return fail();
    return true;
  }
  for (int repairs = 0; a == kBadChecksum || b == kBadChecksum; ++repairs) {
    if ((a == kBadChecksum && b == kBadChecksum) || repairs == kMaxRepairs) return fail();
    const bool primaryDamaged = a == kBadChecksum;
    BagFileCRC& damaged = primaryDamaged ? *primary_ : *mirror_;
    if (!RepairCopy(damaged, OtherCopy(damaged))) return fail();
    (primaryDamaged ? a : b) = damaged.Open();
    if ((primaryDamaged ? a : b) == kFailed) return fail();
  }
  if (primaryCreated != mirrorCreated && !RefreshCreatedCopy(primaryCreated)) return fail();
  return true;
}

bool BagFile::OpenLockedFull() {
  if (!OpenMirrored()) return false;
  // A reader is served by whichever copy opened.
  if (readOnly_) return true;
  // Damage in the copy that holds the older versions goes unseen by reads, and a second
  // fault would then lose the record; both copies are checked whole at every open instead.
  if (primary_->VerifyAll() != kOk || mirror_->VerifyAll() != kOk) {
    (void)RebuildLocked();
  } else {
    (void)SyncCopies();
  }
  return primary_->IsOpen();
}

bool BagFile::SaveNewerRecords(const std::string& damagedPath, BagFileCRC& good) {
  const BagInspection inspection =
      InspectBagPastHeader(damagedPath.c_str(), base_, entriesPerBlock_);
  if (!inspection.readable) return true;
  bag::StoreFile file;
  if (file.Open(damagedPath.c_str(), plat::FileAccess::kRead, plat::FileShare::kReadWrite,
                plat::FileCreate::kOpenExisting) != bag::OpenResult::kOpened) {
    return false;
  }
  std::vector<uint8_t> data;
  for (const auto& block : inspection.blocks) {
    for (const auto& e : block.entries) {
      if (!e.IsRecord() || !e.entryOk || !e.dataOk) continue;
      const auto inGood = static_cast<int32_t>(good.Sequence(e.key));
      if (static_cast<int32_t>(e.sequence) <= inGood) continue;
      data.resize(e.length);
      if (file.ReadAt(data.data(), e.length, e.offset) != static_cast<int64_t>(e.length) ||
          good.Write(e.key, data.data(), e.length, e.sequence) != kOk) {
        return false;
      }
    }
  }
  return true;
}

bool BagFile::RepairCopy(BagFileCRC& damaged, BagFileCRC& good) {
  damaged.ForceClose();
  // Writes alternate between the copies, so the damaged one may hold the newest version of
  // some records: those that can still be read are carried over before it is replaced.
  if (!SaveNewerRecords(damaged.Path(), good)) return false;
  const std::string& path = damaged.Path();
  const std::string& aside = damaged.CorruptPath();
  // When an older ".corrupt" file is in the way it is kept, and the damaged copy is simply
  // overwritten.
  const bool movedAside = bag::RenameStoreFile(path, aside);
  if (!movedAside && !bag::StoreFileExists(aside)) return false;
  if (bag::CopyStoreFile(good.Path(), path) && bag::FlushStoreDirectory(path)) return true;
  if (movedAside) {
    (void)bag::RemoveStoreFile(path);
    (void)bag::RenameStoreFile(aside, path);
    (void)bag::FlushStoreDirectory(path);
  }
  return false;
}

bool BagFile::RefreshCreatedCopy(bool primaryCreated) {
  // The copy that already existed holds the records; the new one is empty.
  BagFileCRC& fresh = primaryCreated ? *primary_ : *mirror_;
  BagFileCRC& source = OtherCopy(fresh);
  const uint32_t references = fresh.OpenCount();
  fresh.ForceClose();
  if (!bag::CopyStoreFile(source.Path(), fresh.Path()) || !bag::FlushStoreDirectory(fresh.Path())) {
    // The half-made copy goes, so that the next open starts the refill again.
    (void)bag::RemoveStoreFile(fresh.Path());
    return false;
  }
  return fresh.Reopen(references) == kOk;
}

bool BagFile::SyncCopies() {
  std::vector<uint32_t> primaryKeys = primary_->AllKeys();
  std::vector<uint32_t> mirrorKeys = mirror_->AllKeys();
  std::sort(primaryKeys.begin(), primaryKeys.end());
  std::sort(mirrorKeys.begin(), mirrorKeys.end());
  std::vector<uint32_t> onlyPrimary, onlyMirror;
  std::set_difference(primaryKeys.begin(), primaryKeys.end(), mirrorKeys.begin(), mirrorKeys.end(),
                      std::back_inserter(onlyPrimary));
  std::set_difference(mirrorKeys.begin(), mirrorKeys.end(), primaryKeys.begin(), primaryKeys.end(),
                      std::back_inserter(onlyMirror));
  bool ok = true;
  for (uint32_t key : onlyPrimary) ok = CopyRecord(*primary_, *mirror_, key) && ok;
  for (uint32_t key : onlyMirror) ok = CopyRecord(*mirror_, *primary_, key) && ok;
  return ok;
}

bool BagFile::MergeLeftoverMirror() {
  const std::string mirrorPath = path_ + bag::kMirrorSuffix;
  BagFileCRC leftover(mirrorPath.c_str(), base_, magic_, entriesPerBlock_, maxSize_, true, false,
                      nullptr);
  const int opened = leftover.Open();
  if (opened == kFailed) return false;
  if (opened == kBadChecksum) {
    // Nothing in it can be read; it is kept aside as damaged copies are, not deleted.
    return bag::RenameStoreFile(mirrorPath, leftover.CorruptPath()) &&
           bag::FlushStoreDirectory(path_);
  }
  leftover.SetRepairMode(true);
  std::vector<uint8_t> data;
  for (uint32_t key : leftover.AllKeys()) {
    const auto inMirror = static_cast<int32_t>(leftover.Sequence(key));
    const auto inPrimary = static_cast<int32_t>(primary_->Sequence(key));
    if (inMirror <= inPrimary || !leftover.ReadWhole(key, data)) continue;
    // Without mirroring every record carries sequence 0.
    if (primary_->Write(key, data.data(), static_cast<uint32_t>(data.size()), 0) != kOk) {
      leftover.Release();
      return false;
    }
  }
  leftover.Release();
  leftover.ForceClose();
  return bag::RemoveStoreFile(mirrorPath) && bag::FlushStoreDirectory(path_);
}

// The rebuild's renames, in order: path to ".backup", ".ha" to ".ha.backup", ".rebuild" to
// path, ".rebuild.ha" to ".ha"; then both backups are removed. The rebuilt files are complete
// (flushed) before the first rename. Which files exist tells how far a cut-off rebuild got:
// before the second rename it is rolled back, after it finished; once both copies are in
// place, whatever is left of it is stale. A backup is never moved back over a copy, and never
// moved back at all unless the rebuild it belongs to is still there to be undone.
void BagFile::FinishInterruptedRebuild() {
  using bag::RemoveStoreFile;
  using bag::RenameStoreFile;
  using bag::StoreFileExists;
  const std::string mirror = path_ + bag::kMirrorSuffix;
  const std::string backup = path_ + bag::kBackupSuffix;
  const std::string mirrorBackup = mirror + bag::kBackupSuffix;
  const std::string rebuilt = path_ + bag::kRebuildSuffix;
  const std::string rebuiltMirror = rebuilt + bag::kMirrorSuffix;
  const bool p = StoreFileExists(path_), m = StoreFileExists(mirror);
  const bool b = StoreFileExists(backup), mb = StoreFileExists(mirrorBackup);
  const bool r = StoreFileExists(rebuilt), rm = StoreFileExists(rebuiltMirror);
  if (!b && !mb && !r && !rm) return;
  bool ok = true;
  if (p && m) {
    // Either cut off before its first rename or after its last: nothing of it is needed.
    ok = RemoveStoreFile(rebuilt) && RemoveStoreFile(rebuiltMirror) &&
         RemoveStoreFile(mirrorBackup) && RemoveStoreFile(backup);
  } else if (!p && b && r && rm && m && !mb) {
    // Only the primary was moved aside: undo.
    ok = RenameStoreFile(backup, path_) && RemoveStoreFile(rebuilt) &&
         RemoveStoreFile(rebuiltMirror);
  } else if (!p && b && r && rm && !m && mb) {
    // Both copies were moved aside: finish.
    ok = RenameStoreFile(rebuilt, path_) && RenameStoreFile(rebuiltMirror, mirror) &&
         RemoveStoreFile(mirrorBackup) && RemoveStoreFile(backup);
  } else if (p && !m && b && mb && !r && rm) {
    ok = RenameStoreFile(rebuiltMirror, mirror) && RemoveStoreFile(mirrorBackup) &&
         RemoveStoreFile(backup);
  } else if ((p || m) && !r && !rm) {
    // Backups without the rebuilt files they would be swapped with are from a rebuild that
    // finished; a copy lost since is refilled from the other copy, never from them.
    ok = RemoveStoreFile(mirrorBackup) && RemoveStoreFile(backup);
  }
  // Any other mix (a copy lost besides) is left for the open to repair from the other copy.
  (void)ok;
  (void)bag::FlushStoreDirectory(path_);
}

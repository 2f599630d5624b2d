// The registration table and its store. Record 6 holds the table; record 7 says its layout.
//
// Record 7 and record 6 cannot be written in one step, and a crash between the two writes
// must never make the next start read one layout as the other (and save the damage back).
// So whenever record 6 is rewritten while record 7 does not already say "current layout",
// record 7 first becomes a conversion marker: the layout number followed by the length and
// checksum of record 6 as it stood before. Then record 6 is written, then record 7 becomes the
// plain layout number. A start that finds the marker compares record 6 with it: unchanged
// means the write never happened and record 6 is still in its old layout; changed means it
// is already the new one. Readers that only ask whether record 7 exists see the current
// layout from the moment record 6 holds it.
#include "harbord/registrations.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "harbord/directories.h"
#include "harbord/log.h"
#include "platform/byte_order.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/crc32.h"
#include "text/cmd_line.h"

namespace {

// GetLength gives this for a missing record. In a conversion marker, this length means record 6
// did not exist.
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// A marker is three 32-bit words: the layout number, the old length of record 6 and its CRC.
constexpr uint32_t kMarkerSize = 12;

// present means the record exists. readable means its whole length was read into bytes; otherwise
// bytes stays empty.
struct StoredRecord {
  bool present = false;
  bool readable = false;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;
};

// A record longer than maxSize is reported present but is never read, so a huge stored length
// costs no allocation.
StoredRecord ReadRecord(BagFile& store, uint32_t key, uint32_t maxSize) {
  StoredRecord record;
  const uint32_t length = store.GetLength(key);
  if (length == kAbsent) return record;
  record.present = true;
  record.length = length;
  if (length > maxSize) return record;
  // At least one byte, so a zero-length record still gets a buffer to read into.
  record.bytes.resize(std::max<uint32_t>(length, 1));
  uint32_t room = static_cast<uint32_t>(record.bytes.size());
  // Readable only when the read succeeds and yields exactly the stated length; the resize then
  // trims the one-byte buffer of an empty record to zero.
  record.readable = store.Read(key, record.bytes.data(), &room) && room == length;
  record.bytes.resize(record.readable ? length : 0);
  return record;
}

uint32_t Fingerprint(const StoredRecord& record) {
  Crc32 crc;
  return crc.Of(record.bytes.data(), record.bytes.size());
}

// kCurrent covers any record 7 that is not a 12-byte conversion marker, including the plain 4-byte
// layout number.
enum class Marker { kAbsent, kCurrent, kConverting };

struct LayoutMarker {
  Marker kind = Marker::kAbsent;
  uint32_t oldLength = kAbsent;  // of record 6 before the conversion; kAbsent: it had none
  uint32_t oldCrc = 0;
};

LayoutMarker ReadMarker(BagFile& store) {
  LayoutMarker marker;
  const StoredRecord record = ReadRecord(store, ServerRegistrations::kLayoutKey, kMarkerSize);
  if (!record.present) return marker;
  // Any record 7 that exists counts as current, unless it is exactly 12 bytes whose first word is
  // the current layout.
  marker.kind = Marker::kCurrent;
  if (record.readable && record.length == kMarkerSize &&
      plat::LoadLe32(record.bytes.data()) == ServerRegistrations::kCurrentLayout) {
    marker.kind = Marker::kConverting;
    marker.oldLength = plat::LoadLe32(record.bytes.data() + 4);
    marker.oldCrc = plat::LoadLe32(record.bytes.data() + 8);
  }
  return marker;
}

bool IsPlainCurrentMarker(BagFile& store) {
  // Reads at most 4 bytes, so a 12-byte marker is present but not readable here and is not plain.
  const StoredRecord record = ReadRecord(store, ServerRegistrations::kLayoutKey, 4);
  return record.readable && record.length == 4 &&
         plat::LoadLe32(record.bytes.data()) == ServerRegistrations::kCurrentLayout;
}

// True when record 6 still stands as it did when the marker was written.
bool UnchangedSinceMarker(const LayoutMarker& marker, const StoredRecord& six) {
  // An absent record 6 matches only a marker that recorded none.
  if (!six.present) return marker.oldLength == kAbsent;
  // Length and CRC must both equal the values taken just before record 6 was overwritten.
  return six.readable && six.length == marker.oldLength && Fingerprint(six) == marker.oldCrc;
}

int64_t SystemTime() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

ServerRegistrations::ServerRegistrations(std::string storePath, Clock clock)
    : path_(std::move(storePath)), clock_(clock ? clock : SystemTime) {}

ServerRegistrations::~ServerRegistrations() = default;

int64_t ServerRegistrations::Now() const {
  return clock_();
}

// Example: "sysA::mgr::node" gives "sysA::mgr". In "::lead" the only "::" is at 0, so the address
// is kept whole.
std::string ServerRegistrations::PathFromAddress(const std::string& address) {
  const size_t cut = address.rfind("::");
  if (cut == std::string::npos || cut == 0) return address;
  return address.substr(0, cut);
}

std::unique_ptr<BagFile> ServerRegistrations::OpenStore() const {
  // An empty path (no data directory) or one longer than kMaxPathLength never opens, so every load
  // and save fails for it.
  if (path_.empty() || path_.size() > kMaxPathLength) return nullptr;
  const bag::StoreParams& params = bag::kNetdrvrStore;
  auto store = std::make_unique<BagFile>(path_.c_str(), 0, params.magic, params.entriesPerBlock,
                                         params.maxSize, params.readOnly, params.openNow);
  if (!store->IsOpen()) return nullptr;
  return store;
}

void ServerRegistrations::LogTable() const {
  LogPrint("Service::loadServerRegs.server_cnt=%d\n", static_cast<int>(table_.size()));
  for (size_t i = 0; i < table_.size(); ++i) {
    LogPrint("loadServerRegs.reg_server_names[%zu]=%s\n", i, table_[i].name.c_str());
  }
  for (size_t i = 0; i < table_.size(); ++i) {
    LogPrint("loadServerRegs.reg_server_path[%zu]=%s\n", i, table_[i].path.c_str());
  }
}

void ServerRegistrations::Load() {
  const std::unique_ptr<BagFile> store = OpenStore();
  if (!store) {
    LogPrint("The file %s is broken.\n", path_.c_str());
    return;
  }
  LogPrint("Initialize.open file %s\n", path_.c_str());
  // The marker is read before record 6 because it decides which layout record 6 is parsed in.
  const LayoutMarker marker = ReadMarker(*store);
  const StoredRecord six = ReadRecord(*store, kRecordKey, kMaxRecordSize);

  std::vector<ServerRegistration> loaded;
  // No record 6 counts as recognised, since an empty table needs no conversion.
  bool recognised = !six.present;
  bool convert = false;
  // The record is too large or the read failed: nothing is loaded from it.
  if (six.present && !six.readable) {
    LogPrint("Initialize.server registration record of %u bytes cannot be read; left as it is.\n",
             six.length);
  } else if (six.present) {
    LogPrint("Initialize.read server registration record.\n");
    // The layout is old when there is no record 7, or when a conversion marker still matches
    // record 6 (its rewrite never happened). Otherwise it is current.
    const bool old = marker.kind == Marker::kAbsent ||
                     (marker.kind == Marker::kConverting && UnchangedSinceMarker(marker, six));
    const RegistrationLayout layout = old ? RegistrationLayout::kOld : RegistrationLayout::kCurrent;
    recognised = ParseRegistrationRecord(six.bytes.data(), six.bytes.size(), layout, &loaded);
    if (recognised) {
      // A marker left by a stopped write is finished even when record 6 already holds the current
      // layout, because the final plain-marker write is missing.
      convert = old || marker.kind == Marker::kConverting;
    } else {
      LogPrint(
          "Service::loadServerRegs.record of %u bytes does not fit the %s layout; left as it is.\n",
          six.length, old ? "old" : "current");
    }
  }
  // Set once the store has opened, even if record 6 was unusable. Only a store that did not open
  // leaves this false, so EnsureLoaded tries again.
  loaded_ = true;
  const bool merged = MergeUnsaved(std::move(loaded));
  if (six.present && recognised) LogTable();

  if (convert || merged) {
    // Also when entries registered while the store was shut out joined the loaded ones.
    lastSaveOk_ = WriteCurrentLayout(*store);
    if (!lastSaveOk_) LogPrint("Initialize.cannot bring %s up to date.\n", path_.c_str());
  } else if (recognised || marker.kind == Marker::kCurrent) {
    // Marking an unrecognised record as current would change what it means to the next
    // reader; it is left for the first save to replace.
    if (!WritePlainMarker(*store)) LogPrint("Initialize.cannot write the layout record.\n");
  }
  store->Close();
}

// Unsaved entries are upserted after the loaded ones. One with the same key, or the same name and
// path, replaces the stored entry; new ones follow in the order they came.
bool ServerRegistrations::MergeUnsaved(std::vector<ServerRegistration> loaded) {
  std::vector<ServerRegistration> unsaved = std::move(table_);
  table_ = std::move(loaded);
  for (ServerRegistration& reg : unsaved) Upsert(std::move(reg));
  return !unsaved.empty();
}

size_t ServerRegistrations::Find(const uint8_t key[8], const std::string& name,
                                 const std::string& path) const {
  // A key match anywhere wins over a name-and-path match earlier in the table.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (std::memcmp(table_[i].key, key, 8) == 0) return i;
  }
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].name == name && table_[i].path == path) return i;
  }
  return table_.size();
}

void ServerRegistrations::Upsert(ServerRegistration reg) {
  size_t at = Find(reg.key, reg.name, reg.path);
  // Only a new entry in a full table evicts. The entry with the smallest time goes (the first one
  // on ties), and the newcomer takes its slot, so the order of the others is kept.
  if (at == table_.size() && table_.size() >= kMaxEntries) {
    at = static_cast<size_t>(
        std::min_element(table_.begin(), table_.end(),
                         [](const auto& a, const auto& b) { return a.time < b.time; }) -
        table_.begin());
    LogPrint("Service::AddUpdateServerReg.table full: %s gives way to %s.\n",
             table_[at].name.c_str(), reg.name.c_str());
  }
  if (at == table_.size()) {
    table_.push_back(std::move(reg));
  } else {
    table_[at] = std::move(reg);
  }
}

void ServerRegistrations::EnsureLoaded() {
  if (!loaded_) Load();
}

bool ServerRegistrations::AddUpdate(const uint8_t key[8], const std::string& name,
                                    const std::string& senderAddress) {
  // The count logged here is from before any load.
  LogPrint("Service::AddUpdateServerReg.Entry.server_cnt=%d.name=%s.snd=%s.\n",
           static_cast<int>(table_.size()), name.c_str(), senderAddress.c_str());
  // Loading first means the upsert and the save act on the stored entries, not only on what is in
  // memory.
  EnsureLoaded();
  ServerRegistration reg;
  std::memcpy(reg.key, key, 8);
  reg.name = name;
  reg.path = PathFromAddress(senderAddress);
  reg.time = Now();
  // The check is made on the cut path, so only the part before the last "::" must fit. Nothing is
  // upserted or saved on refusal.
  if (reg.name.size() > kMaxTextLength || reg.path.size() > kMaxTextLength) {
    LogPrint("Service::AddUpdateServerReg.refused: name of %zu or path of %zu bytes is too long.\n",
             reg.name.size(), reg.path.size());
    return false;
  }
  Upsert(std::move(reg));
  LogPrint("Service::AddUpdateServerReg.Exit.server_cnt=%d\n", static_cast<int>(table_.size()));
  return Save();
}

bool ServerRegistrations::Remove(const uint8_t key[8]) {
  EnsureLoaded();
  // Only the first entry with the key is removed, and the others keep their order.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (std::memcmp(table_[i].key, key, 8) != 0) continue;
    table_.erase(table_.begin() + static_cast<std::ptrdiff_t>(i));
    // True is returned even when this save fails; LastSaveSucceeded tells.
    Save();
    return true;
  }
  return false;
}

const std::vector<ServerRegistration>& ServerRegistrations::Entries() {
  EnsureLoaded();
  return table_;
}

bool ServerRegistrations::Save() {
  LogPrint("saveServerRegs.entry!");
  // Each save opens and closes the store anew.
  const std::unique_ptr<BagFile> store = OpenStore();
  LogPrint("saveServerRegs.dat_path=%s", path_.c_str());
  if (!store) {
    LogPrint("\nsaveServerRegs.cannot open %s: %d registrations are kept in memory only.\n",
             path_.c_str(), static_cast<int>(table_.size()));
    lastSaveOk_ = false;
    return false;
  }
  LogPrint("saveServerRegs.open file ok.server_cnt=%d\n", static_cast<int>(table_.size()));
  // A failed write leaves the table in memory, and the next save writes all of it again.
  lastSaveOk_ = WriteCurrentLayout(*store);
  if (!lastSaveOk_) {
    LogPrint("saveServerRegs.cannot write %s: %d registrations are kept in memory only.\n",
             path_.c_str(), static_cast<int>(table_.size()));
  }
  store->Close();
  return lastSaveOk_;
}

bool ServerRegistrations::WriteRecord(BagFile& store, uint32_t key, const void* data,
                                      uint32_t length) {
  return store.Write(key, data, length);
}

bool ServerRegistrations::WritePlainMarker(BagFile& store) {
  uint8_t value[4];
  plat::StoreLe32(value, kCurrentLayout);
  return WriteRecord(store, kLayoutKey, value, sizeof value);
}

bool ServerRegistrations::WriteCurrentLayout(BagFile& store) {
  const std::vector<uint8_t> blob = EncodeRegistrationRecord(table_);
  const uint32_t size = static_cast<uint32_t>(blob.size());
  // When record 7 is already the plain current layout, record 6 alone is rewritten. A stop here
  // leaves either table, both in the current layout.
  if (IsPlainCurrentMarker(store)) return WriteRecord(store, kRecordKey, blob.data(), size);

  // Snapshot of record 6 as it stands, taken for the marker.
  const StoredRecord six = ReadRecord(store, kRecordKey, kMaxRecordSize);
  uint8_t marker[kMarkerSize];
  plat::StoreLe32(marker, kCurrentLayout);
  plat::StoreLe32(marker + 4, six.present ? six.length : kAbsent);
  // An unreadable record 6 gets CRC 0 alongside its real length.
  plat::StoreLe32(marker + 8, six.readable ? Fingerprint(six) : 0);
  // The order is marker, record 6, plain marker, and && stops at the first failure. Stopped after
  // the marker, record 6 still matches and is read as old. Stopped after record 6, it no longer
  // matches, is read as current, and the next load finishes the marker.
  return WriteRecord(store, kLayoutKey, marker, sizeof marker) &&
         WriteRecord(store, kRecordKey, blob.data(), size) && WritePlainMarker(store);
}

ServerRegistrations& ProcessRegistrations() {
  // Built on the first call only and never deleted. With no data directory the path is empty and
  // OpenStore refuses it.
  static ServerRegistrations* registrations = [] {
    const char* data = ProcessCmdLine().dataDirectory();
    return new ServerRegistrations(data ? std::string(data) + bag::kNetdrvrStore.fileName
                                        : std::string());
  }();
  return *registrations;
}

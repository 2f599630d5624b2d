// DistConfigMgr: records, scope hashes, subscriptions and notices over the bag file
// "dcfgmgr.dat". Runs on the manager's command thread only, so it takes no lock of its own.
#include "stores/dist_config.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "noderuntime/command.h"
#include "platform/file.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/md5_digest.h"

using dcfg::Hash;
using dcfg::Operation;
using dcfg::OperationParse;
using dcfg::RecordHeader;
using dcfg::Scope;

namespace {

// Command 768's "hash codes differ".
constexpr uint32_t kRcHashDiffers = 99;
constexpr uint32_t kRcParmTooShort = 2;
constexpr uint32_t kRcNoSubscription = 3;
// The subscription table is full: the request is refused, not silently dropped.
constexpr uint32_t kRcRefused = 0xFFFF0001;

// A default-constructed scope. Records stored under it are visible from every scope in
// FindVisible, ScopeHash and HashcodeCheck's summary.
constexpr Scope kAllScopes{};

// A parameter's bytes; never null, so that an empty parameter reads as zero bytes.
const uint8_t* ParmBytes(const Command& command, uint32_t i) {
  static const uint8_t kNothing = 0;
  const void* p = command.InputParm(i);
  return p ? static_cast<const uint8_t*>(p) : &kNothing;
}

void AddOutput(Command& command, const std::vector<uint8_t>& bytes) {
  command.AddOutputParm(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// MD5 of the name, then four zero bytes, then the data. Fails if any digest step fails, and the
// caller then refuses the operation.
bool ComputeHash(const std::string& name, const uint8_t* data, uint32_t length, Hash* hash) {
  static const uint8_t kZeros[4] = {};
  Md5Digest md5;
  return md5.Update(name.data(), name.size()) && md5.Update(kZeros, sizeof kZeros) &&
         md5.Update(data, length) && md5.Final(hash->data());
}

}  // namespace

DistConfigPeers::~DistConfigPeers() = default;

DistConfigMgr::DistConfigMgr(const std::string& path, DistConfigPeers* peers, LogSink log)
    : bag_(std::make_unique<BagFile>(path.c_str(), 0, bag::kDcfgmgrStore.magic,
                                     bag::kDcfgmgrStore.entriesPerBlock, bag::kDcfgmgrStore.maxSize,
                                     bag::kDcfgmgrStore.readOnly, bag::kDcfgmgrStore.openNow)),
      peers_(peers),
      log_(log),
      path_(path) {
  // A failed Load leaves loaded_ false; every public entry retries it before doing its work.
  Load();
}

DistConfigMgr::~DistConfigMgr() = default;

// Lines longer than the 512-byte buffer are cut by vsnprintf. Without a sink nothing is formatted.
void DistConfigMgr::Log(const char* format, ...) {
  if (!log_) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log_(line);
}

// On success loaded_ is set even when the index could not be read or parsed, so a damaged index is
// not reread on later calls. The file is open only for the load.
bool DistConfigMgr::Load() {
  // A store that was never written has nothing to load; its file comes with the first change.
  if (!plat::FileExists(path_.c_str()) && !plat::FileExists((path_ + bag::kMirrorSuffix).c_str())) {
    loaded_ = true;
    return true;
  }
  // A file that is there but will not open (held by another writer, say) is not an empty
  // store: changes wait until it opens, or they would save an index without its records.
  if (!bag_->Open()) {
    Log("\nDistConfigMgr::Load.%s cannot be opened; changes wait until it can.", path_.c_str());
    return false;
  }
  // Clearing first means an unreadable index leaves the store empty rather than holding stale
  // headers.
  index_.clear();
  // GetLength answers kNoKey when the store has no index record yet.
  const uint32_t length = bag_->GetLength(dcfg::kIndexKey);
  if (length != bag::kNoKey) {
    std::vector<uint8_t> record(length);
    uint32_t read = length;
    std::string problem;
    // A short read is treated the same as a failed read, so a truncated index is never parsed.
    if (!bag_->Read(dcfg::kIndexKey, record.data(), &read) || read != length) {
      Log("\nDistConfigMgr::Load.index of %u bytes cannot be read; the store starts empty.",
          length);
    } else if (!dcfg::ParseIndex(record.data(), record.size(), &index_, &problem)) {
      Log("\nDistConfigMgr::Load.%s; the %zu headers before it are kept, the rest is dropped.",
          problem.c_str(), index_.size());
    }
  }
  bag_->Close();
  loaded_ = true;
  return true;
}

// The whole index is rewritten as one record under kIndexKey after every change.
bool DistConfigMgr::SaveIndex() {
  const std::vector<uint8_t> record = dcfg::SerializeIndex(index_);
  if (bag_->Write(dcfg::kIndexKey, record.data(), static_cast<uint32_t>(record.size()))) {
    return true;
  }
  Log("\nDistConfigMgr::SaveIndex.the index of %zu records was not saved.", index_.size());
  return false;
}

// Linear scan that returns the first header with the same type, scope and name, or -1.
long DistConfigMgr::FindExact(uint32_t typeCode, const std::string& name,
                              const Scope& scope) const {
  for (size_t i = 0; i < index_.size(); ++i) {
    const RecordHeader& h = index_[i];
    if (h.typeCode == typeCode && h.scope == scope && h.name == name) return static_cast<long>(i);
  }
  return -1;
}

// Like FindExact, but an all-scope header also matches. Index order decides which header wins when
// both an own-scope and an all-scope header exist.
long DistConfigMgr::FindVisible(uint32_t typeCode, const std::string& name,
                                const Scope& scope) const {
  for (size_t i = 0; i < index_.size(); ++i) {
    const RecordHeader& h = index_[i];
    if (h.typeCode == typeCode && (h.scope == scope || h.scope == kAllScopes) && h.name == name) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// XOR of the hashes of every visible header, so the order of the index does not matter. With
// hashes h1 and h2 the sum is h1^h2, and deleting h2 leaves h1. Two identical hashes cancel out.
Hash DistConfigMgr::ScopeHash(const Scope& scope) const {
  Hash sum{};
  for (const RecordHeader& h : index_) {
    if (h.scope != scope && h.scope != kAllScopes) continue;
    for (size_t b = 0; b < sum.size(); ++b) sum[b] ^= h.hash[b];
  }
  return sum;
}

// A size query comes first. An absent key returns false without a log line; the caller then
// reports the record as not found.
bool DistConfigMgr::ReadPeerRecord(const RecordHeader& header, std::vector<uint8_t>* out) {
  uint32_t length = 0;
  if (!bag_->Read(header.bagKey, nullptr, &length)) return false;
  std::vector<uint8_t> data(length);
  uint32_t read = length;
  if (!bag_->Read(header.bagKey, data.data(), &read) || read != length) {
    Log("\nDistConfigMgr::ReadPeerRecord.data of \"%s\" (key %u) cannot be read.",
        header.name.c_str(), header.bagKey);
    return false;
  }
  *out = dcfg::PeerRecord(header, data.data(), length);
  return true;
}

// A file that will not open counts as not missing, so a failed delete is only forgiven when the
// data is really gone.
bool DistConfigMgr::DataMissing(uint32_t bagKey) {
  if (!bag_->Open()) return false;
  const bool missing = !bag_->Exists(bagKey);
  bag_->Close();
  return missing;
}

bool DistConfigMgr::ApplyOperation(const Operation& op) {
  if (!loaded_ && !Load()) return false;
  // Store-hash records are always kept under type code 0 (see AddOrUpdate), so deletes of them
  // must look up type 0 as well.
  const uint32_t typeCode = (op.flags & dcfg::kFlagStoreHash) ? 0 : op.typeCode;
  if (op.flags & dcfg::kFlagDelete) return DeleteRecord(typeCode, op.name, op.scope);
  return AddOrUpdate(op);
}

bool DistConfigMgr::AddOrUpdate(const Operation& op) {
  RecordHeader fresh;
  fresh.typeCode = op.typeCode;
  fresh.flags = op.flags;
  fresh.scope = op.scope;
  fresh.name = op.name;
  fresh.hash = op.hash;
  if (op.flags & dcfg::kFlagStoreHash) {
    fresh.typeCode = 0;
    if (!ComputeHash(op.name, op.data, op.dataLength, &fresh.hash)) {
      Log("\nDistConfigMgr::AddOrUpdate.no digest for \"%s\".", op.name.c_str());
      return false;
    }
  }
  // An existing header keeps its bag key, type, name and scope; only its data, flags and hash
  // change.
  const long at = FindExact(fresh.typeCode, fresh.name, fresh.scope);
  if (at >= 0) {
    RecordHeader& held = index_[static_cast<size_t>(at)];
    if (!bag_->Write(held.bagKey, op.data, op.dataLength)) return false;
    held.flags = fresh.flags;
    held.hash = fresh.hash;
  } else {
    // The size limit is checked before AddRecord, so no data record is written that the index
    // could not reference.
    if (dcfg::IndexSize(index_) + fresh.Length() > dcfg::kMaxIndexSize) {
      Log("\nDistConfigMgr::AddOrUpdate.the index is full; \"%s\" is not added.",
          fresh.name.c_str());
      return false;
    }
    // AddRecord chooses the key and answers kNoKey on failure.
    fresh.bagKey = bag_->AddRecord(op.data, op.dataLength);
    if (fresh.bagKey == bag::kNoKey) return false;
    index_.push_back(fresh);
  }
  // Subscribers are notified only after the index is saved. On a failed save the in-memory index
  // already holds the change.
  if (!SaveIndex()) return false;
  Notify(fresh.typeCode, fresh.name, fresh.scope, fresh.flags);
  return true;
}

bool DistConfigMgr::DeleteRecord(uint32_t typeCode, const std::string& name, const Scope& scope) {
  const long at = FindExact(typeCode, name, scope);
  // Deleting an absent record succeeds, so repeated deletes are harmless.
  if (at < 0) return true;
  // Copied because the erase below would invalidate a reference into index_.
  const RecordHeader gone = index_[static_cast<size_t>(at)];
  // Data that is already gone (removed by hand, or lost with a damaged block) must not keep
  // its header in every hash and summary for ever.
  if (!bag_->Delete(gone.bagKey) && !DataMissing(gone.bagKey)) return false;
  index_.erase(index_.begin() + at);
  const bool saved = SaveIndex();
  // Notified even when the save failed, because the record is already gone from memory. gone.flags
  // decides between the two not-found forms.
  Notify(typeCode, name, scope, gone.flags);
  return saved;
}

// Only headers whose scope equals this one are removed; all-scope headers stay. The first failure
// stops the loop, and records deleted before it stay deleted.
bool DistConfigMgr::DeleteScope(const Scope& scope) {
  if (!loaded_ && !Load()) return false;
  for (size_t i = 0; i < index_.size();) {
    if (index_[i].scope != scope) {
      ++i;
      continue;
    }
    const RecordHeader& h = index_[i];
    // The name is copied because DeleteRecord erases h, and the reference it receives would
    // otherwise dangle during its Notify.
    if (!DeleteRecord(h.typeCode, std::string(h.name), scope)) return false;
    // The record left the index (the save may have failed, but it is gone from memory), so
    // the next one is now at position i.
  }
  return true;
}

void DistConfigMgr::Notify(uint32_t typeCode, const std::string& name, const Scope& scope,
                           uint32_t flags) {
  bool subscribed = false;
  // Subscriptions match by name only, so a change to any type or scope of a name reaches every
  // subscriber of that name.
  for (const Subscription& s : subscriptions_) subscribed = subscribed || s.name == name;
  if (!subscribed) return;
  std::vector<uint8_t> record;
  const long at = FindVisible(typeCode, name, scope);
  // The record is built once and shared by every matching subscriber.
  if (at < 0 || !ReadPeerRecord(index_[static_cast<size_t>(at)], &record)) {
    const uint32_t notFound =
        (flags & dcfg::kFlagNotifyMark) ? dcfg::kFlagsGoneMarked : dcfg::kFlagsNotFound;
    record = dcfg::NotFoundRecord(typeCode, scope, name, notFound);
  }
  for (const Subscription& s : subscriptions_) {
    if (s.name != name) continue;
    Command* notice;
    // When bit 1 of the subscription's flags is set and its node is absent, the manager is asked
    // to start that node instead of receiving the record.
    if ((s.flags & 1) && !peers_->NodePresent(s.node.c_str())) {
      notice = new Command(kStartServiceCode);
      notice->SetDestinationAddress(kManagerNode);
      // The node name is sent with its terminating null, hence size() + 1.
      notice->AddInputParm(s.node.c_str(), static_cast<uint32_t>(s.node.size() + 1));
    } else {
      notice = new Command(s.code);
      notice->SetDestinationAddress(s.node.c_str());
      notice->AddInputParm(record.data(), static_cast<uint32_t>(record.size()));
    }
    // Each command is created with new and handed to Post; nothing here deletes it.
    peers_->Post(notice);
  }
}

void DistConfigMgr::HashcodeCheck(Command& command) {
  if (!loaded_) Load();
  // A missing or short first parameter is answered with kRcParmTooShort before any of its bytes
  // are read.
  if (command.InputParmCount() == 0 || command.InputParmLength(0) < dcfg::kCheckRequestSize) {
    command.SetReturnCode(kRcParmTooShort);
    return;
  }
  // The parameter holds the scope bytes followed by the caller's hash for that scope.
  const uint8_t* parm = ParmBytes(command, 0);
  Scope scope;
  std::memcpy(scope.data(), parm, scope.size());
  const Hash mine = ScopeHash(scope);
  if (std::memcmp(mine.data(), parm + scope.size(), mine.size()) == 0) {
    command.SetReturnCode(0);
    return;
  }
  // On a mismatch the caller gets the summary of every header visible from the scope, so it can
  // tell which records differ.
  std::vector<const RecordHeader*> visible;
  for (const RecordHeader& h : index_) {
    if (h.scope == scope || h.scope == kAllScopes) visible.push_back(&h);
  }
  command.SetReturnCode(kRcHashDiffers);
  AddOutput(command, dcfg::ScopeSummary(visible));
}

// Each parameter is one operation. Its result byte is 1 on success and 0 on failure or a bad name
// or data. Processing continues past bad operations.
void DistConfigMgr::AddUpdateDelRecords(Command& command) {
  const uint32_t count = command.InputParmCount();
  std::vector<uint8_t> results(count, 0);
  // One open for the whole command; each operation would otherwise open and close the file.
  const bool opened = bag_->Open();
  bool tooShort = false;
  // A too-short parameter stops the loop. Operations before it stay applied, but no results are
  // returned.
  for (uint32_t i = 0; i < count && !tooShort; ++i) {
    Operation op;
    switch (dcfg::ParseOperation(ParmBytes(command, i), command.InputParmLength(i), &op)) {
      case OperationParse::kTooShort:
        tooShort = true;
        break;
      case OperationParse::kBadName:
        Log("\nDistConfigMgr::AddUpdateDelRecords.operation %u: the name lies outside it.", i);
        break;
      case OperationParse::kBadData:
        Log("\nDistConfigMgr::AddUpdateDelRecords.operation %u: the data lies outside it.", i);
        break;
      case OperationParse::kOk:
        results[i] = ApplyOperation(op) ? 1 : 0;
        break;
    }
  }
  if (opened) bag_->Close();
  // The file is closed only when this call opened it.
  if (tooShort) {
    command.SetReturnCode(kRcParmTooShort);
    return;
  }
  command.SetReturnCode(0);
  AddOutput(command, results);
  if (count == 0) return;
  Scope scope;
  // The scope hash returned is for the first operation's scope, and it is taken after every
  // operation has been applied.
  std::memcpy(scope.data(), ParmBytes(command, 0) + dcfg::kOpScope, scope.size());
  const Hash sum = ScopeHash(scope);
  command.AddOutputParm(sum.data(), static_cast<uint32_t>(sum.size()));
}

// Produces one output per input parameter, in the same order; anything that cannot be found or
// read yields a not-found record.
void DistConfigMgr::GetRecords(Command& command) {
  if (!loaded_) Load();
  // An empty store has nothing to read, and opening would create its file.
  const bool opened = !index_.empty() && bag_->Open();
  for (uint32_t i = 0; i < command.InputParmCount(); ++i) {
    dcfg::RecordRequest request;
    dcfg::ParseRecordRequest(ParmBytes(command, i), command.InputParmLength(i), &request);
    std::vector<uint8_t> record;
    const long at = FindVisible(request.typeCode, request.name, request.scope);
    if (at < 0 || !ReadPeerRecord(index_[static_cast<size_t>(at)], &record)) {
      record =
          dcfg::NotFoundRecord(request.typeCode, request.scope, request.name, dcfg::kFlagsNotFound);
    }
    AddOutput(command, record);
  }
  if (opened) bag_->Close();
  command.SetReturnCode(0);
}

void DistConfigMgr::SubscribeRecord(Command& command) {
  if (!loaded_) Load();
  dcfg::SubscriptionRequest request;
  // The subscriber's node is taken from the command's destination address; an empty one is refused
  // like a short parameter.
  const char* node = command.DestinationAddress();
  if (command.InputParmCount() == 0 || !node || !*node ||
      !dcfg::ParseSubscriptionRequest(ParmBytes(command, 0), command.InputParmLength(0),
                                      &request)) {
    command.SetReturnCode(kRcParmTooShort);
    return;
  }
  auto same = [&](const Subscription& s) {
    return s.node == node && s.code == request.code && s.name == request.name;
  };
  // An unsubscribe removes the single matching entry. Subscribing never adds a duplicate, so there
  // is at most one.
  if (command.CommandCode() == kUnsubscribeCode) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
      if (!same(*it)) continue;
      // The loop returns right after the erase, so the invalidated iterator is never used again.
      subscriptions_.erase(it);
      command.SetReturnCode(0);
      return;
    }
    command.SetReturnCode(kRcNoSubscription);
    return;
  }
  bool known = false;
  // A repeated subscription is not added again but still gets the current records. The table limit
  // applies only to new entries.
  for (const Subscription& s : subscriptions_) known = known || same(s);
  if (!known) {
    if (subscriptions_.size() >= kMaxSubscriptions) {
      Log("\nDistConfigMgr::SubscribeRecord.%u subscriptions held; %s is refused.",
          kMaxSubscriptions, node);
      command.SetReturnCode(kRcRefused);
      return;
    }
    subscriptions_.push_back(Subscription{node, request.code, request.name, request.flags});
  }
  const bool opened = !index_.empty() && bag_->Open();
  // Returns every header of that name, whatever its type or scope, not only those visible from one
  // scope.
  for (const RecordHeader& h : index_) {
    if (h.name != request.name) continue;
    std::vector<uint8_t> record;
    if (!ReadPeerRecord(h, &record)) {
      record = dcfg::NotFoundRecord(h.typeCode, h.scope, h.name, dcfg::kFlagsNotFound);
    }
    AddOutput(command, record);
  }
  if (opened) bag_->Close();
  command.SetReturnCode(0);
}

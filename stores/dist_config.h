// DistConfigMgr: the manager's store of named configuration records in "dcfgmgr.dat" (an
// index of record headers under key 0, each record's data under a key of its own), the
// hash codes that summarise a scope, and the subscriptions whose nodes hear of changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stores/dist_config_format.h"

class BagFile;
class Command;

// What the store needs of the bus: whether a subscriber's node is there, and a way to send
// a notice without waiting for its reply.
class DistConfigPeers {
 public:
  virtual ~DistConfigPeers();
  virtual bool NodePresent(const char* node) = 0;
  // Sends the command (its destination set) without waiting; takes it in every case.
  virtual void Post(Command* command) = 0;
};

class DistConfigMgr {
 public:
  // Receives each log line, ready formatted (with its leading line break).
  using LogSink = void (*)(const char* line);

  static constexpr uint32_t kHashCheckCode = 768;
  static constexpr uint32_t kAddUpdateDeleteCode = 769;
  static constexpr uint32_t kGetCode = 770;
  static constexpr uint32_t kSubscribeCode = 771;
  static constexpr uint32_t kGetAllCode = 772;
  static constexpr uint32_t kUnsubscribeCode = 773;
  // Sent to the manager's own node to start a subscriber that is not on the bus.
  static constexpr uint32_t kStartServiceCode = 257;
  static constexpr char kManagerNode[] = "SvcMgr";

  static constexpr uint32_t kMaxSubscriptions = 4096;

  // Opens the store at `path` (per operation, as the store's parameters say) and loads the
  // index; `peers` must outlive the store; `log` may be null.
  DistConfigMgr(const std::string& path, DistConfigPeers* peers, LogSink log);
  virtual ~DistConfigMgr();
  DistConfigMgr(const DistConfigMgr&) = delete;
  DistConfigMgr& operator=(const DistConfigMgr&) = delete;

  // The command handlers: each reads the command's parameters and sets its return code and
  // reply items.
  void HashcodeCheck(Command& command);
  void AddUpdateDelRecords(Command& command);
  void GetRecords(Command& command);
  // Subscribes (771) or unsubscribes (773) by the command's code.
  void SubscribeRecord(Command& command);

  // Applies one operation (add, update or delete by its flags), with its notices; true on
  // success.
  bool ApplyOperation(const dcfg::Operation& op);
  // Deletes every record of exactly this scope, one at a time with its notice, stopping at
  // the first that fails. True when all went.
  bool DeleteScope(const dcfg::Scope& scope);

  // XOR of the hashes of the records of `scope` and of the all-zero scope, in index order.
  dcfg::Hash ScopeHash(const dcfg::Scope& scope) const;

  const std::vector<dcfg::RecordHeader>& Index() const { return index_; }
  size_t SubscriptionCount() const { return subscriptions_.size(); }

 private:
  struct Subscription {
    std::string node;
    uint32_t code;
    std::string name;
    uint32_t flags;
  };

  // Reads the index; false (and retried by the next command) when the file is there but does
  // not open.
  bool Load();
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool SaveIndex();
  bool AddOrUpdate(const dcfg::Operation& op);
  bool DeleteRecord(uint32_t typeCode, const std::string& name, const dcfg::Scope& scope);
  // True when the file opens and the key is not in it.
  bool DataMissing(uint32_t bagKey);
  // The index position of the record with exactly these fields; -1 when absent.
  long FindExact(uint32_t typeCode, const std::string& name, const dcfg::Scope& scope) const;
  // The first record of this type and name whose scope is `scope` or all zero; -1 if none.
  long FindVisible(uint32_t typeCode, const std::string& name, const dcfg::Scope& scope) const;
  // The record as sent to peers; false when its data cannot be read back.
  bool ReadPeerRecord(const dcfg::RecordHeader& header, std::vector<uint8_t>* out);
  void Notify(uint32_t typeCode, const std::string& name, const dcfg::Scope& scope, uint32_t flags);

  std::unique_ptr<BagFile> bag_;
  DistConfigPeers* peers_;
  LogSink log_;
  const std::string path_;
  bool loaded_ = false;
  std::vector<dcfg::RecordHeader> index_;
  std::vector<Subscription> subscriptions_;
};

// The table of server registrations and its store "netdrvr.ini" in the data directory:
// loading at start-up (bringing an old layout up to date), add or update, removal, and a save
// after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harbord/registration_record.h"

class BagFile;

class ServerRegistrations {
 public:
  // Seconds since 1970-01-01 00:00 UTC; tests put in their own.
  using Clock = int64_t (*)();

  // The store at storePath; with a null clock the system's time is used.
  explicit ServerRegistrations(std::string storePath, Clock clock = nullptr);
  virtual ~ServerRegistrations();
  ServerRegistrations(const ServerRegistrations&) = delete;
  ServerRegistrations& operator=(const ServerRegistrations&) = delete;

  // Reads the store. A record in the old layout is converted and saved at once. A store that
  // does not open leaves the table empty and is tried again before the next change or read,
  // so that a store that was only shut out for a moment is never written over with a table
  // that lacks its entries. A record that fits no layout is logged and left as it is; the
  // table then starts empty.
  void Load();

  // Registers the server (key, name) that spoke from senderAddress: the entry with the same
  // key, else the one with the same name and path, is replaced and its time set to now;
  // otherwise a new entry is appended. With the table full, the entry registered longest ago
  // gives way. False when the registration was refused (a text too long) or could not be
  // saved; both are logged, and a refused one changes nothing.
  bool AddUpdate(const uint8_t key[8], const std::string& name, const std::string& senderAddress);

  // Removes the entry with the key and saves. False when no entry has it (nothing is saved).
  bool Remove(const uint8_t key[8]);

  // The entries in table order.
  const std::vector<ServerRegistration>& Entries();

  // Whether the last save (or conversion) reached the store.
  bool LastSaveSucceeded() const { return lastSaveOk_; }
  const std::string& StorePath() const { return path_; }

  // The address cut at its last "::" (one at the very start does not count); the whole address
  // when it holds none.
  static std::string PathFromAddress(const std::string& address);

  // Bounds: entries in the table, bytes in a name or path, and bytes of a stored record that
  // are read at all.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxTextLength = 1024;
  static constexpr uint32_t kMaxRecordSize = 16u << 20;

  // The store's keys and parameters.
  static constexpr uint32_t kRecordKey = 6;
  static constexpr uint32_t kLayoutKey = 7;
  static constexpr uint32_t kCurrentLayout = 2;
  // The store's path lives in a buffer of this many characters where the file is shared with
  // other programs; a longer path is refused rather than cut to a different file's name.
  static constexpr size_t kMaxPathLength = 255;

 protected:
  // Every record write of the store goes through here, so that tests can stop the writes at
  // any point, as a crash would.
  virtual bool WriteRecord(BagFile& store, uint32_t key, const void* data, uint32_t length);

 private:
  int64_t Now() const;
  // Loads when no load has reached the store yet.
  void EnsureLoaded();
  // Opens the store read-write; null when it does not open (logged by the caller).
  std::unique_ptr<BagFile> OpenStore() const;
  bool Save();
  // Writes the table as record 6 in the current layout, so that the layout can be told after
  // a crash at any point (see the .cpp).
  bool WriteCurrentLayout(BagFile& store);
  bool WritePlainMarker(BagFile& store);
  // Adds what was registered while the store could not be read to the entries just loaded;
  // true when there was any.
  bool MergeUnsaved(std::vector<ServerRegistration> loaded);
  // The index of the entry with the key, else of the one with the name and path; the table's
  // size when there is none.
  size_t Find(const uint8_t key[8], const std::string& name, const std::string& path) const;
  // Replaces the entry that Find gives, or appends (the oldest entry gives way when full).
  void Upsert(ServerRegistration reg);
  void LogTable() const;

  const std::string path_;
  const Clock clock_;
  std::vector<ServerRegistration> table_;
  bool loaded_ = false;
  bool lastSaveOk_ = true;
};

// harbord's table, over "netdrvr.ini" in the data directory of the process's command line.
ServerRegistrations& ProcessRegistrations();

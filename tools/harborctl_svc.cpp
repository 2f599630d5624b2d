// harborctl svc: add, remove and list the service records of "svcmgr.ini", the native services
// that the manager starts. The manager only reads that file; an operator writes it with this.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/service_record.h"
#include "tools/harborctl.h"

namespace {

constexpr char kUsage[] =
    "usage: harborctl svc COMMAND FILE ...\n"
    "  add FILE NAME PROGRAM [--args TEXT] [--flags FLAGS]\n"
    "                    adds the service, or replaces the record of that name (any case);\n"
    "                    creates FILE\n"
    "  remove FILE NAME  removes the records of that name (any case)\n"
    "  list FILE         one line a record: KEY NAME PROGRAM FLAGS ARGUMENTS, tab-separated\n"
    "NAME holds up to 29 characters, PROGRAM up to 29, the arguments up to 104.\n"
    "FLAGS: names joined by '|' or ',' - ADOPT, PRELOADED, MINIMIZED, NOLIST, HIDDEN, BUILTIN,\n"
    "AUTOSTART (SVC_ prefix optional, any case) - or numbers such as 0x100.\n";

// Returns kExitFailed so callers can write "return Fail(...)". BuildRecord calls it only for the
// message and returns false itself.
int Fail(const std::string& message) {
  std::fprintf(stderr, "harborctl svc: %s\n", message.c_str());
  return kExitFailed;
}

// Pairs a record with the store key it was read under, so Add can rewrite and Remove can delete
// that exact entry.
struct StoredRecord {
  uint32_t key;
  ServiceRecord record;
};

// Every record in directory order; a record that fails its checksum is reported and skipped.
std::vector<StoredRecord> ReadAll(BagFile* store) {
  // The first call, with no buffer, sizes the vector; the second fills it, and its return value
  // trims the vector to the keys actually written.
  std::vector<uint32_t> keys(store->ListKeys(nullptr, 0, 0, bag::kMaxKey));
  keys.resize(store->ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), 0, bag::kMaxKey));
  std::vector<StoredRecord> records;
  for (uint32_t key : keys) {
    // Each read first tries a buffer of ServiceRecord::kSize. A failed read that reports a larger
    // length is retried once with a buffer of that length.
    std::vector<uint8_t> data(ServiceRecord::kSize);
    uint32_t length = static_cast<uint32_t>(data.size());
    bool ok = store->Read(key, data.data(), &length);
    if (!ok && length > data.size()) {
      // A longer record: only its first 193 bytes are a service record.
      data.resize(length);
      ok = store->Read(key, data.data(), &length);
    }
    // A record that still cannot be read is left out, so it takes no part in the name matching of
    // Add and Remove or in List's output.
    if (!ok) {
      std::fprintf(stderr, "harborctl svc: record %u cannot be read; skipped\n", key);
      continue;
    }
    // FromBytes receives the length actually read, which may differ from kSize.
    records.push_back({key, ServiceRecord::FromBytes(data.data(), length)});
  }
  return records;
}

// The record that add stores, checked before the file is touched.
bool BuildRecord(const std::string& name, const std::string& program, const std::string& arguments,
                 uint32_t flags, ServiceRecord* record) {
  // The checks run in the order name, program, arguments; only the first value that does not fit
  // is reported.
  if (!record->setName(name)) {
    Fail("the name '" + name + "' does not fit (29 at most)");
    return false;
  }
  if (!record->setGathererName(program)) {
    Fail("the program '" + program + "' does not fit (29 at most)");
    return false;
  }
  if (!record->setArguments(arguments)) {
    Fail("the arguments do not fit (104 at most)");
    return false;
  }
  record->setFlags(flags);
  return true;
}

// The name match ignores case and stops at the first match in directory order; that record's key
// and bytes are reused. With no match a new record is appended. On success the key is printed,
// e.g. "7".
int Add(BagFile* store, const std::string& name, const std::string& program,
        const std::string& arguments, uint32_t flags) {
  ServiceRecord record;
  uint32_t key = bag::kNoKey;
  for (const StoredRecord& stored : ReadAll(store)) {
    if (strcasecmp(stored.record.name().c_str(), name.c_str()) != 0) continue;
    // Replacing keeps the reserved bytes of the record that was there.
    record = stored.record;
    key = stored.key;
    break;
  }
  // The setters write over the copied record, so any bytes they do not touch keep their stored
  // values.
  if (!BuildRecord(name, program, arguments, flags, &record)) return kExitFailed;
  if (key == bag::kNoKey) {
    key = store->AddRecord(record.bytes(), ServiceRecord::kSize);
    // bag::kNoKey from AddRecord means the record could not be stored.
    if (key == bag::kNoKey) return Fail("cannot add the record");
  } else if (!store->Write(key, record.bytes(), ServiceRecord::kSize)) {
    return Fail("cannot write the record");
  }
  std::printf("%u\n", key);
  return kExitOk;
}

// Every record whose name matches, ignoring case, is deleted, not just the first. A failed delete
// stops the loop, and the earlier deletions stay done; zero matches is a failure.
int Remove(BagFile* store, const std::string& name) {
  int removed = 0;
  for (const StoredRecord& stored : ReadAll(store)) {
    if (strcasecmp(stored.record.name().c_str(), name.c_str()) != 0) continue;
    if (!store->Delete(stored.key))
      return Fail("cannot remove record " + std::to_string(stored.key));
    ++removed;
  }
  if (removed == 0) return Fail("no service named '" + name + "'");
  return kExitOk;
}

// One tab-separated line per readable record. A store with no records prints nothing and still
// exits 0.
int List(BagFile* store) {
  for (const StoredRecord& stored : ReadAll(store)) {
    const ServiceRecord& r = stored.record;
    std::printf("%u\t%s\t%s\t%s\t%s\n", stored.key, r.name().c_str(), r.gathererName().c_str(),
                FormatServiceFlags(r.flags()).c_str(), r.arguments().c_str());
  }
  return kExitOk;
}

int Run(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::vector<std::string> words;
  std::string arguments;
  uint32_t flags = 0;
  // --args and --flags take the next word whatever it is, even one starting with "--"; a repeated
  // --args keeps the last value.
  for (int i = 0; i < argc; ++i) {
    const bool isArgs = !std::strcmp(argv[i], "--args");
    const bool isFlags = !std::strcmp(argv[i], "--flags");
    if ((isArgs || isFlags) && i + 1 >= argc) return UsageError("svc", "%s needs a value", argv[i]);
    if (isArgs) {
      arguments = argv[++i];
    } else if (isFlags) {
      if (!ParseServiceFlags(argv[++i], &flags)) {
        return UsageError("svc", "unknown flags '%s'", argv[i]);
      }
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return UsageError("svc", "unknown option '%s'", argv[i]);
    } else {
      words.push_back(argv[i]);
    }
  }
  if (words.size() < 2) return UsageError("svc", "a command and a FILE are needed");
  const std::string& command = words[0];
  // wanted counts the command and FILE too: "add FILE NAME PROGRAM" is 4 words, "remove FILE NAME"
  // 3, "list FILE" 2. 0 marks an unknown command.
  const size_t wanted = command == "add" ? 4 : command == "remove" ? 3 : command == "list" ? 2 : 0;
  if (wanted == 0) return UsageError("svc", "unknown svc command '%s'", command.c_str());
  if (words.size() != wanted)
    return UsageError("svc", "wrong number of words for '%s'", command.c_str());
  // An empty --args value or --flags 0 cannot be told apart from leaving them out, so remove and
  // list accept them.
  if (command != "add" && (arguments.size() || flags)) {
    return UsageError("svc", "--args and --flags are for add only");
  }
  const std::string& file = words[1];
  // Only add may create FILE; remove and list fail here first when it does not exist.
  if (command != "add" && !plat::FileExists(file.c_str())) return Fail(file + ": no such file");

  ServiceRecord checked;
  // Checking the values on a blank record before opening means a name, program or arguments that
  // does not fit never creates or opens FILE.
  if (command == "add" && !BuildRecord(words[2], words[3], arguments, flags, &checked)) {
    return kExitFailed;
  }
  // The store's layout parameters come from bag::kSvcmgrStore, the same set for every command.
  const bag::StoreParams& params = bag::kSvcmgrStore;
  BagFile store(file.c_str(), 0, params.magic, params.entriesPerBlock, params.maxSize,
                command == "list", true);
  if (!store.IsOpen()) {
    return Fail(file + ": cannot open the store (damaged header, or held by another writer)");
  }
  if (command == "add") return Add(&store, words[2], words[3], arguments, flags);
  if (command == "remove") return Remove(&store, words[2]);
  return List(&store);
}

const HarborctlCommand kSvcCommand("svc", "add, remove and list the services of svcmgr.ini", Run);

}  // namespace

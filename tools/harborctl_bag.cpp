// harborctl bag: list, read, write, delete, dump and verify records of a bag file.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/parse_number.h"
#include "stores/bag_audit.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/mirror_switch.h"
#include "stores/store_file.h"
#include "tools/harborctl.h"

namespace {

constexpr char kUsage[] =
    "usage: harborctl bag COMMAND FILE [KEY] [options]\n"
    "  list FILE               keys of every record, one per line\n"
    "  get FILE KEY            the record's bytes to standard output\n"
    "  put FILE KEY [--text S] store standard input (or S) under KEY; creates FILE\n"
    "  delete FILE KEY         remove the record\n"
    "  dump FILE               header, directory blocks and entries with their checksums\n"
    "  verify FILE             exit 0 when every checksum verifies, 1 and the faults otherwise\n"
    "options: --magic M (for a new file; default from the store's own name), --base B,\n"
    "         --entries N (for a new file, default 20). Numbers in decimal or 0x hex.\n";

// The has* flags record whether an option was given at all, because 0 is an ordinary value for the
// key and the magic.
struct Args {
  std::string command, file;
  bool hasKey = false;
  uint32_t key = 0;
  bool hasText = false;
  std::string text;
  bool hasMagic = false;
  uint32_t magic = 0;
  uint32_t base = 0;
  // Used only when the file is created, per the usage text.
  uint32_t entries = 20;
};

// Exit code of a usage error, or -1 when the arguments are fine.
int Parse(int argc, char** argv, Args* a) {
  // Positional words (command, file, key) are collected in order, and options may stand anywhere
  // among them.
  std::vector<const char*> words;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    const bool takesValue = !std::strcmp(arg, "--text") || !std::strcmp(arg, "--magic") ||
                            !std::strcmp(arg, "--base") || !std::strcmp(arg, "--entries");
    // Checked before ++i, so an option that takes a value never reads past the end of argv.
    if (takesValue && i + 1 >= argc) return UsageError("bag", "%s needs a value", arg);
    if (!std::strcmp(arg, "--text")) {
      a->hasText = true;
      a->text = argv[++i];
    } else if (!std::strcmp(arg, "--magic")) {
      if (!plat::ParseU32(argv[++i], &a->magic))
        return UsageError("bag", "bad magic '%s'", argv[i]);
      a->hasMagic = true;
    } else if (!std::strcmp(arg, "--base")) {
      if (!plat::ParseU32(argv[++i], &a->base)) return UsageError("bag", "bad base '%s'", argv[i]);
    } else if (!std::strcmp(arg, "--entries")) {
      // Accepts 1 through bag::kMaxEntriesPerBlock; 0 is refused.
      if (!plat::ParseU32(argv[++i], &a->entries) || a->entries == 0 ||
          a->entries > bag::kMaxEntriesPerBlock) {
        return UsageError("bag", "bad entry count '%s'", argv[i]);
      }
    } else if (arg[0] == '-' && arg[1] == '-') {
      return UsageError("bag", "unknown option '%s'", arg);
    } else {
      words.push_back(arg);
    }
  }
  if (words.size() < 2) return UsageError("bag", "a command and a FILE are needed");
  a->command = words[0];
  a->file = words[1];
  const bool needsKey = a->command == "get" || a->command == "put" || a->command == "delete";
  const bool known =
      needsKey || a->command == "list" || a->command == "dump" || a->command == "verify";
  if (!known) return UsageError("bag", "unknown bag command '%s'", words[0]);
  // Example: "get f.bag" has 2 words and fails here, since get needs FILE KEY.
  if (words.size() != (needsKey ? 3u : 2u)) {
    return UsageError("bag", "'%s' takes %s", words[0], needsKey ? "FILE KEY" : "FILE");
  }
  if (needsKey) {
    // kNoKey is refused as a key, which matches the range printed in the message.
    if (!plat::ParseU32(words[2], &a->key) || a->key == bag::kNoKey) {
      return UsageError("bag", "bad key '%s' (0 to 0xFFFFFFFE)", words[2]);
    }
    a->hasKey = true;
  }
  if (a->hasText && a->command != "put") return UsageError("bag", "--text is for put only");
  return -1;
}

// A new file of no known store that was given no --magic belongs to no owner.
constexpr uint32_t kDefaultMagic = 0;

// The magic for the file: given, else the store's own by name, else the file's own header,
// else (new file) the default.
bool ResolveMagic(const Args& a, uint32_t* magic) {
  if (a.hasMagic) {
    *magic = a.magic;
    return true;
  }
  // Only the base name is compared against the known stores' file names, so a known store gets its
  // own magic in any directory.
  const char* slash = std::strrchr(a.file.c_str(), '/');
  const char* name = slash ? slash + 1 : a.file.c_str();
  for (const auto& store : bag::kStores) {
    if (!std::strcmp(name, store.fileName)) {
      *magic = store.magic;
      return true;
    }
  }
  // The magic only matters for files still to be created: take it from a copy whose header
  // verifies, so that a damaged copy can be repaired from the other.
  *magic = kDefaultMagic;
  // The main file is tried before its mirror, and the first copy whose header verifies supplies
  // the magic.
  for (const std::string& copy : {a.file, a.file + bag::kMirrorSuffix}) {
    if (!plat::FileExists(copy.c_str())) continue;
    const BagInspection existing = InspectBag(copy.c_str(), a.base);
    if (existing.readable && existing.headerOk) {
      *magic = existing.magic;
      return true;
    }
  }
  // With no verified header anywhere, success means neither copy exists, so the default magic
  // applies only to a file still to be created.
  return !plat::FileExists(a.file.c_str()) &&
         !plat::FileExists((a.file + bag::kMirrorSuffix).c_str());
}

bool ReadAllInput(std::string* out) {
  // read is retried on EINTR. The function returns true only at end of input and false on any
  // other error.
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk, static_cast<size_t>(n));
  }
}

bool WriteAllOutput(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    // write may accept only part of the data, so the loop advances past each accepted chunk. A
    // zero return counts as failure; otherwise the loop could repeat forever.
    const ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// format must hold exactly one %s, which receives the file name.
int Fail(const char* format, const std::string& file) {
  std::fprintf(stderr, "harborctl bag: ");
  std::fprintf(stderr, format, file.c_str());
  std::fprintf(stderr, "\n");
  return kExitFailed;
}

int Verify(const Args& a) {
  std::vector<std::string> copies = {a.file};
  const std::string mirror = a.file + bag::kMirrorSuffix;
  // With mirroring enabled, the mirror is inspected even when its file is missing.
  if (MirroringEnabled() || plat::FileExists(mirror.c_str())) copies.push_back(mirror);
  bool clean = true;
  for (const std::string& copy : copies) {
    const BagInspection r = InspectBag(copy.c_str(), a.base);
    for (const std::string& fault : r.faults) std::printf("%s: %s\n", copy.c_str(), fault.c_str());
    // One damaged copy makes the exit code kExitFailed, but the remaining copies are still
    // inspected and reported.
    if (!r.faults.empty()) {
      std::printf("%s: damaged\n", copy.c_str());
      clean = false;
    }
  }
  return clean ? kExitOk : kExitFailed;
}

int Run(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  Args a;
  if (const int bad = Parse(argc, argv, &a); bad >= 0) return bad;
  // Looking at a store never creates one; a store whose file is gone may still be there in
  // its mirror or in the files of a rebuild that was cut off.
  bool exists = false;
  // Any one of these sibling files counts as the store existing.
  for (const char* suffix : {"", ".ha", ".backup", ".ha.backup", ".rebuild", ".back"}) {
    exists = exists || plat::FileExists((a.file + suffix).c_str());
  }
  // Only put may go on to create a store.
  if (!exists && a.command != "put") return Fail("%s: no such file", a.file);
  // verify and dump inspect only the main file, so they need that file itself, not just a sibling.
  if (!plat::FileExists(a.file.c_str()) && (a.command == "verify" || a.command == "dump")) {
    return Fail("%s: no such file (its store has other files beside it)", a.file);
  }

  if (a.command == "verify") return Verify(a);
  if (a.command == "dump") {
    const BagInspection r = InspectBag(a.file.c_str(), a.base);
    PrintInspection(r, a.file.c_str(), stdout);
    // dump exits 0 for a readable file even when it lists faults.
    return r.readable ? kExitOk : kExitFailed;
  }

  uint32_t magic = 0;
  // Without a verified header anywhere the store opens only to be judged damaged.
  (void)ResolveMagic(a, &magic);
  // put and delete change the store, and the constructor receives !changes for the other commands.
  const bool changes = a.command == "put" || a.command == "delete";
  // The conversion of an older-format file reports on standard output, which belongs to the
  // record here.
  std::fflush(stdout);
  const int savedOut = dup(STDOUT_FILENO);
  // If dup fails, nothing is redirected and Open writes to standard output as it is.
  if (savedOut >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  BagFile store(a.file.c_str(), a.base, magic, a.entries, bag::kUnlimited, !changes, false);
  const bool opened = store.Open();
  // Flushed again so whatever Open printed lands on standard error before the descriptor is
  // restored.
  std::fflush(stdout);
  if (savedOut >= 0) {
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
  }
  // put and delete additionally need IsOpen() after Open succeeds.
  if (!opened || (changes && !store.IsOpen())) {
    const int error = bag::LastFileError();
    const BagInspection inspection = InspectBag(a.file.c_str(), a.base);
    // A file that inspects clean yet will not open is taken as locked; errors 0, EBUSY and EAGAIN
    // are reported as another writer.
    if (inspection.readable && inspection.faults.empty()) {
      std::fprintf(stderr, "harborctl bag: %s: cannot open the store now: %s\n", a.file.c_str(),
                   error == EBUSY || error == EAGAIN || error == 0 ? "held by another writer"
                                                                   : std::strerror(error));
      return kExitFailed;
    }
    if (!inspection.readable) {
      std::fprintf(stderr, "harborctl bag: %s: cannot open the store: %s\n", a.file.c_str(),
                   std::strerror(error ? error : EIO));
      return kExitFailed;
    }
    return Fail("%s: cannot open the store: it is damaged (see harborctl bag verify)", a.file);
  }

  if (a.command == "list") {
    // The first call, with no buffer, sizes the vector. The second fills it, and resize trims it
    // to the count that call returned.
    std::vector<uint32_t> keys(store.ListKeys(nullptr, 0, 0, bag::kMaxKey));
    keys.resize(store.ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), 0, bag::kMaxKey));
    // Each key is printed in decimal and in hex: key 26 prints as "26", a tab, then "0x0000001A".
    for (uint32_t key : keys) std::printf("%u\t0x%08X\t%u bytes\n", key, key, store.GetLength(key));
    return kExitOk;
  }
  if (a.command == "get") {
    uint32_t length = 0;
    if (!store.Read(a.key, nullptr, &length)) {
      std::fprintf(stderr, "harborctl bag: %s: no record under key %u\n", a.file.c_str(), a.key);
      return kExitFailed;
    }
    std::vector<uint8_t> data(length);
    bool ok = store.Read(a.key, data.data(), &length);
    // Only a failure reporting a greater length is retried, once, with the larger buffer. Any
    // other failure is reported as a checksum failure.
    if (!ok && length > data.size()) {
      // A read that repaired the store may have fallen back to an older, longer version.
      data.resize(length);
      ok = store.Read(a.key, data.data(), &length);
    }
    if (!ok) {
      std::fprintf(stderr, "harborctl bag: %s: record %u fails its checksum\n", a.file.c_str(),
                   a.key);
      return kExitFailed;
    }
    return WriteAllOutput(data.data(), length) ? kExitOk : kExitFailed;
  }
  if (a.command == "put") {
    // With --text, the data starts as that text and standard input is not read.
    std::string data = a.text;
    if (!a.hasText && !ReadAllInput(&data)) return Fail("%s: cannot read standard input", a.file);
    // The size check keeps the uint32_t cast below from truncating.
    if (data.size() > 0xFFFFFFFFu ||
        !store.Write(a.key, data.data(), static_cast<uint32_t>(data.size()))) {
      return Fail("%s: write failed", a.file);
    }
    return kExitOk;
  }
  // delete
  if (!store.Delete(a.key)) {
    std::fprintf(stderr, "harborctl bag: %s: no record under key %u removed\n", a.file.c_str(),
                 a.key);
    return kExitFailed;
  }
  return kExitOk;
}

// Registered during static initialization through HarborctlCommand's constructor.
const HarborctlCommand kBagCommand("bag", "list, read, write, dump and verify bag files", Run);

}  // namespace

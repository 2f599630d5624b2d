// harborctl dcfg: the manager's distributed configuration records for an operator - list a
// scope, get, put and delete one record - over the bus to "SvcMgr", as text or as JSON.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "platform/parse_number.h"
#include "stores/dist_config.h"
#include "stores/dist_config_format.h"
#include "tools/harborctl.h"
#include "tools/harborctl_parms.h"
#include "tools/harborctl_regs.h"

namespace {

constexpr char kUsage[] =
    "usage: harborctl dcfg list [--scope HEX16] [--json]\n"
    "       harborctl dcfg get NAME [--scope HEX16] [--type N] [--json]\n"
    "       harborctl dcfg put NAME (--text S | --hex H | --file PATH) [--scope HEX16]\n"
    "                          [--type N --hash HEX32] [--flags N] [--json]\n"
    "       harborctl dcfg delete NAME [--scope HEX16] [--type N] [--json]\n"
    "The manager's configuration records. A scope is 8 bytes as 16 hex digits (default: all\n"
    "zero, the records seen in every scope). Without --hash, put lets the manager compute the\n"
    "record's hash (MD5 of the name, four zero bytes and the data), which makes its type 0.\n"
    "list shows the records seen in the scope and its hash. --timeout MS limits the wait.\n"
    "Exit 0 done, 1 not found or refused, 2 usage, 3 the manager is not running.\n";

// scope and hash start value-initialized. hasType, hasHash and hasData record which options were
// given.
struct Args {
  std::string command;
  std::string name;
  dcfg::Scope scope{};
  uint32_t typeCode = 0;
  bool hasType = false;
  dcfg::Hash hash{};
  bool hasHash = false;
  uint32_t flags = 0;
  bool hasData = false;
  std::string data;
  bool json = false;
  // Stays kDefaultCommandTimeout unless --timeout is given.
  uint32_t timeout = kDefaultCommandTimeout;
};

// Hex digits into bytes; `exact` > 0 demands that many bytes.
bool ParseHexBytes(const char* text, size_t exact, std::string* out) {
  // An exact of 0 accepts any length. Example: "--scope 0102" parses to 2 bytes and fails the
  // 8-byte check.
  return ParseHex(text, out) && (!exact || out->size() == exact);
}

// Two lowercase digits per byte, high nibble first: {0x0A, 0xFF} becomes "0aff".
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Only 0x20 to 0x7E count as printable, so tabs, newlines, zeros and high bytes force hex output.
// Zero length counts as printable.
bool Printable(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] >= 0x7f) return false;
  }
  return true;
}

int ParseArgs(int argc, char** argv, Args* a) {
  std::vector<const char*> words;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    // --json is the only option that takes no value.
    if (!std::strcmp(arg, "--json")) {
      a->json = true;
      continue;
    }
    if (std::strncmp(arg, "--", 2) != 0) {
      words.push_back(arg);
      continue;
    }
    // Every other word starting with "--" takes the next word as its value. This is checked before
    // the name is recognized, so any trailing option gets the "needs a value" message.
    if (i + 1 >= argc) return UsageError("dcfg", "%s needs a value", arg);
    const char* value = argv[++i];
    std::string bytes;
    if (!std::strcmp(arg, "--scope")) {
      if (!ParseHexBytes(value, a->scope.size(), &bytes)) {
        return UsageError("dcfg", "scope '%s' is not 16 hex digits", value);
      }
      // Reached only when ParseHexBytes produced exactly scope.size() bytes.
      std::memcpy(a->scope.data(), bytes.data(), a->scope.size());
    } else if (!std::strcmp(arg, "--hash")) {
      if (!ParseHexBytes(value, a->hash.size(), &bytes)) {
        return UsageError("dcfg", "hash '%s' is not 32 hex digits", value);
      }
      std::memcpy(a->hash.data(), bytes.data(), a->hash.size());
      a->hasHash = true;
    } else if (!std::strcmp(arg, "--type")) {
      if (!plat::ParseU32(value, &a->typeCode)) return UsageError("dcfg", "bad type '%s'", value);
      a->hasType = true;
    } else if (!std::strcmp(arg, "--flags")) {
      if (!plat::ParseU32(value, &a->flags)) return UsageError("dcfg", "bad flags '%s'", value);
    } else if (!std::strcmp(arg, "--timeout")) {
      if (!plat::ParseU32(value, &a->timeout)) return UsageError("dcfg", "bad timeout '%s'", value);
    } else if (!std::strcmp(arg, "--text") || !std::strcmp(arg, "--hex") ||
               !std::strcmp(arg, "--file")) {
      // --text, --hex and --file exclude each other; giving a second one is refused.
      if (a->hasData) return UsageError("dcfg", "give the data once");
      a->hasData = true;
      if (!std::strcmp(arg, "--text")) {
        a->data = value;
      } else if (!std::strcmp(arg, "--hex")) {
        if (!ParseHexBytes(value, 0, &a->data)) {
          return UsageError("dcfg", "'%s' is not hex bytes", value);
        }
      } else {
        std::ifstream in(value, std::ios::binary);
        if (!in) return UsageError("dcfg", "cannot read '%s'", value);
        // The whole file is read in binary mode, so its bytes are kept unchanged.
        a->data.assign(std::istreambuf_iterator<char>(in), {});
      }
    } else {
      return UsageError("dcfg", "unknown option '%s'", arg);
    }
  }
  if (words.empty()) return UsageError("dcfg", "a command is needed (list, get, put, delete)");
  a->command = words[0];
  const bool named = a->command == "get" || a->command == "put" || a->command == "delete";
  if (!named && a->command != "list") {
    return UsageError("dcfg", "unknown dcfg command '%s'", words[0]);
  }
  // Example: "get" alone is 1 word and fails here; so does "list x", at 2 words.
  if (words.size() != (named ? 2u : 1u)) {
    return UsageError("dcfg", "'%s' takes %s", words[0], named ? "one NAME" : "no NAME");
  }
  if (named) a->name = words[1];
  // Data is required for put and refused for every other command.
  if (a->hasData != (a->command == "put")) {
    return UsageError("dcfg", a->hasData ? "data is for put only" : "put needs its data");
  }
  // For put, --type and --hash must be given together or not at all.
  if (a->command == "put" && a->hasType != a->hasHash) {
    return UsageError("dcfg",
                      "--type and --hash go together (without them the manager "
                      "computes the hash and the type is 0)");
  }
  // --flags 0 cannot be told apart from no --flags, so only a nonzero value is refused outside
  // put.
  if ((a->hasHash || a->flags) && a->command != "put") {
    return UsageError("dcfg", "--hash and --flags are for put only");
  }
  if (a->hasType && a->command == "list") return UsageError("dcfg", "list takes no --type");
  return -1;
}

// Sends the command to the manager within the given time-out (see AskManager).
int SendToManager(Command* command, uint32_t timeout) {
  // The time-out is set on the command before AskManager sends it.
  command->SetTimeout(timeout);
  return AskManager(*command);
}

std::string ScopeText(const dcfg::Scope& scope) {
  return Hex(scope.data(), scope.size());
}

int RunList(const Args& a) {
  // The manager answers with the summary only when the hash it is given differs from its
  // own, so two hashes that differ from each other make sure one of them does.
  for (uint8_t fill : {0x00, 0xFF}) {
    Command command(DistConfigMgr::kHashCheckCode);
    // The request is the scope followed by the fill byte in every remaining position up to
    // kCheckRequestSize.
    uint8_t parm[dcfg::kCheckRequestSize];
    std::memcpy(parm, a.scope.data(), a.scope.size());
    std::memset(parm + a.scope.size(), fill, sizeof parm - a.scope.size());
    command.AddInputParm(parm, sizeof parm);
    if (const int sent = SendToManager(&command, a.timeout); sent != kExitOk) return sent;
    // Return code 0 means the manager matched this hash, so the other fill is tried.
    if (command.ReturnCode() == 0) continue;
    std::vector<dcfg::RecordHeader> records;
    // Any code other than 99, or no parseable summary in the first output parameter, is an error.
    if (command.ReturnCode() != 99 || command.OutputParmCount() < 1 ||
        !dcfg::ParseScopeSummary(static_cast<const uint8_t*>(command.OutputParm(0)),
                                 command.OutputParmLength(0), &records)) {
      std::fprintf(stderr, "harborctl: unexpected answer to the hash check (%" PRIu32 ")\n",
                   command.ReturnCode());
      return kExitFailed;
    }
    dcfg::Hash sum{};
    // The printed scope hash is computed here as the byte-wise XOR of every record's hash.
    // Example: first bytes 0x0f and 0xf0 give 0xff.
    for (const auto& r : records) {
      for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= r.hash[i];
    }
    if (a.json) {
      // Names are escaped through JsonString; scope and hashes are hex digits, so they need no
      // escaping.
      std::printf("{\"scope\":\"%s\",\"hash\":\"%s\",\"records\":[", ScopeText(a.scope).c_str(),
                  Hex(sum.data(), sum.size()).c_str());
      for (size_t i = 0; i < records.size(); ++i) {
        std::printf("%s{\"type\":%" PRIu32 ",\"hash\":\"%s\",\"name\":%s}", i ? "," : "",
                    records[i].typeCode,
                    Hex(records[i].hash.data(), records[i].hash.size()).c_str(),
                    JsonString(records[i].name).c_str());
      }
      std::printf("]}\n");
    } else {
      std::printf("scope %s: %zu records, hash %s\n", ScopeText(a.scope).c_str(), records.size(),
                  Hex(sum.data(), sum.size()).c_str());
      for (const auto& r : records) {
        // Text form: the type right-aligned in 10 columns, then the hash, then the name.
        std::printf("%10" PRIu32 "  %s  %s\n", r.typeCode,
                    Hex(r.hash.data(), r.hash.size()).c_str(), r.name.c_str());
      }
    }
    return kExitOk;
  }
  // Reached only when both fills got return code 0.
  std::fprintf(stderr, "harborctl: the manager matched two different hashes\n");
  return kExitFailed;
}

int RunGet(const Args& a) {
  Command command(DistConfigMgr::kGetCode);
  // Layout: the 8 scope bytes, then the type as 4 little-endian bytes at offset 8, then the name
  // with its NUL at kGetFixedSize. Example: type 0x01020304 is stored as 04 03 02 01.
  std::vector<uint8_t> parm(dcfg::kGetFixedSize + a.name.size() + 1);
  std::memcpy(parm.data(), a.scope.data(), a.scope.size());
  const uint32_t type = a.typeCode;
  for (int i = 0; i < 4; ++i) parm[8 + i] = static_cast<uint8_t>(type >> (8 * i));
  std::memcpy(parm.data() + dcfg::kGetFixedSize, a.name.c_str(), a.name.size() + 1);
  command.AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
  if (const int sent = SendToManager(&command, a.timeout); sent != kExitOk) return sent;
  dcfg::RecordHeader h;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // Exactly one output parameter is expected, holding a record header followed by its data.
  if (command.OutputParmCount() != 1 ||
      !dcfg::ParsePeerRecord(static_cast<const uint8_t*>(command.OutputParm(0)),
                             command.OutputParmLength(0), &h, &data, &length)) {
    std::fprintf(stderr, "harborctl: unexpected answer to the get\n");
    return kExitFailed;
  }
  // Stored records never carry the delete bit: with it, this is the not-found header.
  if (h.flags & dcfg::kFlagDelete) {
    if (a.json) {
      std::printf("{\"found\":false,\"name\":%s}\n", JsonString(a.name).c_str());
    } else {
      std::fprintf(stderr, "harborctl: no record %s of type %" PRIu32 " in scope %s\n",
                   a.name.c_str(), a.typeCode, ScopeText(a.scope).c_str());
    }
    return kExitFailed;
  }
  // Built with an explicit length. Printable rejects zero bytes, so printing text with %s shows
  // all of it whenever it is printed.
  const std::string text(reinterpret_cast<const char*>(data), length);
  if (a.json) {
    std::printf("{\"found\":true,\"name\":%s,\"type\":%" PRIu32 ",\"flags\":%" PRIu32
                ",\"scope\":\"%s\",\"hash\":\"%s\",\"length\":%" PRIu32 ",\"data_hex\":\"%s\"",
                JsonString(h.name).c_str(), h.typeCode, h.flags, ScopeText(h.scope).c_str(),
                Hex(h.hash.data(), h.hash.size()).c_str(), length, Hex(data, length).c_str());
    // data_hex is always present; the plain data field is added only when every byte is printable.
    if (Printable(data, length)) std::printf(",\"data\":%s", JsonString(text).c_str());
    std::printf("}\n");
  } else {
    std::printf("name:   %s\ntype:   %" PRIu32 "\nflags:  %" PRIu32
                "\nscope:  %s\nhash:   %s\nlength: %" PRIu32 "\n",
                h.name.c_str(), h.typeCode, h.flags, ScopeText(h.scope).c_str(),
                Hex(h.hash.data(), h.hash.size()).c_str(), length);
    if (Printable(data, length)) {
      std::printf("data:   %s\n", text.c_str());
    } else {
      std::printf("hex:    %s\n", Hex(data, length).c_str());
    }
  }
  return kExitOk;
}

int RunChange(const Args& a) {
  dcfg::Operation op;
  op.typeCode = a.typeCode;
  op.scope = a.scope;
  op.name = a.name;
  op.hash = a.hash;
  // op.data points into a.data, which stays alive through the BuildOperation call below.
  op.data = reinterpret_cast<const uint8_t*>(a.data.data());
  op.dataLength = static_cast<uint32_t>(a.data.size());
  if (a.command == "delete") {
    // delete sends only the delete flag; ParseArgs has already refused --flags outside put.
    op.flags = dcfg::kFlagDelete;
  } else {
    // put never sends the delete bit. Without --hash, it asks the manager to compute the hash and
    // store it.
    op.flags = a.flags & ~dcfg::kFlagDelete;
    if (!a.hasHash) op.flags |= dcfg::kFlagStoreHash;
  }
  Command command(DistConfigMgr::kAddUpdateDeleteCode);
  const std::vector<uint8_t> parm = dcfg::BuildOperation(op);
  command.AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
  if (const int sent = SendToManager(&command, a.timeout); sent != kExitOk) return sent;
  // An accepted answer has return code 0 and two outputs: a one-byte status and a 16-byte scope
  // hash.
  if (command.ReturnCode() != 0 || command.OutputParmCount() != 2 ||
      command.OutputParmLength(0) != 1 || command.OutputParmLength(1) != 16) {
    std::fprintf(stderr, "harborctl: unexpected answer (return code %" PRIu32 ")\n",
                 command.ReturnCode());
    return kExitFailed;
  }
  // Only a status of exactly 1 counts as done.
  const bool done = *static_cast<const uint8_t*>(command.OutputParm(0)) == 1;
  const std::string scopeHash = Hex(static_cast<const uint8_t*>(command.OutputParm(1)), 16);
  // JSON is printed for a refusal too. The text form prints only on success, and a refusal goes to
  // standard error in both forms.
  if (a.json) {
    std::printf("{\"done\":%s,\"scope_hash\":\"%s\"}\n", done ? "true" : "false",
                scopeHash.c_str());
  } else if (done) {
    std::printf("%s %s; scope %s hash %s\n", a.command == "put" ? "stored" : "deleted",
                a.name.c_str(), ScopeText(a.scope).c_str(), scopeHash.c_str());
  }
  if (!done) std::fprintf(stderr, "harborctl: the manager refused the %s\n", a.command.c_str());
  return done ? kExitOk : kExitFailed;
}

int RunDcfg(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  Args a;
  if (const int bad = ParseArgs(argc, argv, &a); bad >= 0) return bad;
  if (a.command == "list") return RunList(a);
  if (a.command == "get") return RunGet(a);
  // ParseArgs lets only put and delete reach this call.
  return RunChange(a);
}

// Registered during static initialization through HarborctlCommand's constructor.
const HarborctlCommand kDcfg("dcfg", "list, get, put or delete the manager's configuration records",
                             RunDcfg);

}  // namespace

// harborctl regs: the manager's server registrations, listed (512) or removed (515).
#include "tools/harborctl_regs.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "harbord/registration_record.h"
#include "noderuntime/command.h"
#include "tools/harborctl.h"
#include "tools/harborctl_parms.h"

namespace {

// ListRegs checks the manager's return code only against this value, reporting it as a refusal
// with kExitFailed; any other return code goes on to parsing the output items.
constexpr uint32_t kRcNotAvailable = 0xFFFF0001;

constexpr char kRegsUsage[] =
    "usage: harborctl regs [list] [--json] [--from NAME]\n"
    "       harborctl regs remove KEY [--from NAME]\n"
    "Lists the management servers registered with the manager (SvcMgr), or removes the one\n"
    "whose key is KEY (16 hex digits, the key's 8 bytes in order). --from names the asking\n"
    "node. Exit 0 done, 1 refused or no such registration, 2 usage, 3 manager not running.\n";

// Sends command 512 with no input parms and parses each output parm as a registration. It prints
// them either as a JSON array or as an aligned table.
int ListRegs(const char* from, bool json) {
  Command command(512);
  // AskManager's own exit code, such as the one for a manager that is not running, is passed
  // straight through.
  const int sent = AskManager(command, from);
  if (sent != kExitOk) return sent;
  if (command.ReturnCode() == kRcNotAvailable) {
    std::fprintf(stderr, "harborctl: the manager refused the list to a sender on another system\n");
    return kExitFailed;
  }
  // Every item is parsed before anything is printed, so an item that fails to parse yields only
  // the error message, never a half-printed table or JSON array.
  std::vector<ServerRegistration> regs;
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    ServerRegistration reg;
    if (!ParseRegistrationItem(static_cast<const uint8_t*>(command.OutputParm(i)),
                               command.OutputParmLength(i), &reg)) {
      std::fprintf(stderr, "harborctl: item %u of the reply is not a registration\n", i);
      return kExitFailed;
    }
    regs.push_back(reg);
  }
  if (json) {
    std::printf("[");
    for (size_t i = 0; i < regs.size(); ++i) {
      // The format puts no quotes around name and path, so JsonString supplies them. The key is
      // hex text and time a bare integer; every object but the first is preceded by a comma.
      std::printf("%s\n  {\"key\": \"%s\", \"time\": %" PRId64 ", \"name\": %s, \"path\": %s}",
                  i ? "," : "", KeyHex(regs[i].key).c_str(), regs[i].time,
                  JsonString(regs[i].name).c_str(), JsonString(regs[i].path).c_str());
    }
    // With two items the output is "[\n  {...},\n  {...}\n]"; with none it is just "[]".
    std::printf("%s]\n", regs.empty() ? "" : "\n");
    return kExitOk;
  }
  // An empty list prints a sentence instead of a header with no rows.
  if (regs.empty()) {
    std::printf("no registrations\n");
    return kExitOk;
  }
  // Column widths 16 and 19 fit the hex key and the "YYYY-MM-DD HH:MM:SS" time exactly; a name
  // longer than 20 characters pushes the path to the right.
  std::printf("%-16s  %-19s  %-20s  %s\n", "KEY", "REGISTERED (UTC)", "NAME", "PATH");
  for (const ServerRegistration& reg : regs) {
    std::printf("%-16s  %-19s  %-20s  %s\n", KeyHex(reg.key).c_str(), UtcTime(reg.time).c_str(),
                reg.name.c_str(), reg.path.c_str());
  }
  return kExitOk;
}

// The key text must decode to exactly 8 bytes, and those 8 bytes are the only input parm of
// command 515. ParseHex decides what else counts as valid hex.
int RemoveReg(const char* from, const char* keyText) {
  std::string key;
  if (!ParseHex(keyText, &key) || key.size() != 8) {
    return UsageError("regs", "KEY '%s' is not 16 hex digits", keyText);
  }
  Command command(515);
  command.AddInputParm(key.data(), 8);
  const int sent = AskManager(command, from);
  if (sent != kExitOk) return sent;
  // 0 means removed and 4 means no such registration; any other code is printed in hex. Every
  // non-zero code exits kExitFailed.
  switch (command.ReturnCode()) {
    case 0:
      std::printf("removed %s\n", keyText);
      return kExitOk;
    case 4:
      std::fprintf(stderr, "harborctl: no registration has the key %s\n", keyText);
      return kExitFailed;
    default:
      std::fprintf(stderr,
                   "harborctl: the manager refused the removal (return code 0x%08" PRIX32 ")\n",
                   command.ReturnCode());
      return kExitFailed;
  }
}

// argv holds only the words after "regs". Options may appear anywhere, and the leftover words
// choose the subcommand: none or "list" lists, "remove KEY" removes.
int RunRegs(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kRegsUsage, stdout);
    return kExitOk;
  }
  const char* from = nullptr;
  bool json = false;
  std::vector<const char*> words;
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) {
      json = true;
    } else if (!std::strcmp(argv[i], "--from")) {
      // "--from" as the last word, or followed by an empty word, is a usage error.
      if (i + 1 >= argc || !*argv[i + 1]) return UsageError("regs", "--from needs a node name");
      from = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return UsageError("regs", "unknown option '%s'", argv[i]);
    } else {
      words.push_back(argv[i]);
    }
  }
  // "list" followed by extra words falls through to the unknown-command error, which then names
  // "list" itself.
  if (words.empty() || (words.size() == 1 && !std::strcmp(words[0], "list"))) {
    return ListRegs(from, json);
  }
  if (!std::strcmp(words[0], "remove")) {
    if (words.size() != 2) return UsageError("regs", "regs remove needs one KEY");
    // --json only shapes the listing, so it is rejected with remove rather than silently ignored.
    if (json) return UsageError("regs", "--json goes with the list");
    return RemoveReg(from, words[1]);
  }
  return UsageError("regs", "unknown regs command '%s'", words[0]);
}

// Ties the word "regs" and its one-line summary to RunRegs through HarborctlCommand.
const HarborctlCommand kRegs("regs", "list or remove the manager's server registrations", RunRegs);

}  // namespace

// Each byte writes two lowercase hex digits and a NUL at text+2i, and the next byte overwrites
// that NUL. The last NUL lands at text[16]; bytes 01 ab … give "01ab…".
std::string KeyHex(const uint8_t key[8]) {
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", key[i]);
  return text;
}

std::string UtcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // When gmtime_r cannot convert the value, the plain decimal seconds are returned instead; 0
  // converts to "1970-01-01 00:00:00".
  if (!gmtime_r(&t, &parts)) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Parses the block on each call and keeps no state, printing the fields in the order key, name,
// path, time.
bool PrintRegistrationItemLine(FILE* out, const char* indent, const uint8_t* data,
                               uint32_t length) {
  ServerRegistration reg;
  if (!ParseRegistrationItem(data, length, &reg)) return false;
  std::fprintf(out, "%sregistration key=%s name=%s path=%s time=%s\n", indent,
               KeyHex(reg.key).c_str(), reg.name.c_str(), reg.path.c_str(),
               UtcTime(reg.time).c_str());
  return true;
}

// Helpers shared by harborctl's bus commands.
#include "tools/harborctl_parms.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/process_info.h"
#include "tools/harborctl.h"

// Turns command-line words into bus commands and carries them out for the harborctl subcommands.
// ParseCommandArgs builds a Command from NODE, CODE and option pairs, using ParseNumber and
// AddInputOption, which in turn uses ParseHex. SendCommand sends the command from a node and maps
// its return code to an exit status, and AskManager wraps that with a temporary node aimed at the
// manager. PrintParm, PrintReply and JsonString format what comes back. Errors are reported to
// stderr here, so callers only pass the exit code on.
bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  // Signs are refused up front because strtoull would accept "-1" and wrap it to a huge value.
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads a 0x prefix as hex and a leading 0 as octal, so "010" is 8.
  const unsigned long long v = std::strtoull(text, &end, 0);
  // errno catches values beyond unsigned long long, *end catches any trailing character, and max
  // enforces the caller's limit.
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

bool ParseHex(const char* text, std::string* bytes) {
  const size_t n = std::strlen(text);
  // An odd number of digits is refused; an empty string is accepted and gives no bytes.
  if (n % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    // strtol would skip a leading space or take a sign, as in " f" or "+f", so the first character
    // is checked on its own; *end catches a bad second one.
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

int AddInputOption(const char* verb, const char* option, const char* value, Command* command) {
  if (!std::strcmp(option, "--text")) {
    // The terminating NUL is sent too, so --text ab adds 3 bytes.
    command->AddInputParm(value, static_cast<uint32_t>(std::strlen(value) + 1));
  } else if (!std::strcmp(option, "--hex")) {
    std::string bytes;
    if (!ParseHex(value, &bytes)) {
      UsageError(verb, "'%s' is not hex bytes", value);
      return -1;
    }
    command->AddInputParm(bytes.data(), static_cast<uint32_t>(bytes.size()));
  } else if (!std::strcmp(option, "--u32")) {
    uint64_t n = 0;
    if (!ParseNumber(value, 0xFFFFFFFF, &n)) {
      UsageError(verb, "'%s' is not a 32-bit number", value);
      return -1;
    }
    // The value is stored little-endian whatever the host order, so 0x01020304 becomes 04 03 02
    // 01.
    const uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    command->AddInputParm(le, 4);
  } else {
    // 0 tells the caller this is not an input option, leaving --timeout and any other option to
    // it.
    return 0;
  }
  return 1;
}

void PrintParm(FILE* out, const char* label, uint32_t index, const uint8_t* data, uint32_t length) {
  std::fprintf(out, "%s %u: %u bytes:", label, index, length);
  for (uint32_t i = 0; i < length; ++i) std::fprintf(out, " %02x", data[i]);
  std::fprintf(out, "  |");
  for (uint32_t i = 0; i < length; ++i) {
    // Only printable ASCII is shown as is; every other byte becomes '.'.
    std::fputc(data[i] >= 0x20 && data[i] < 0x7f ? data[i] : '.', out);
  }
  std::fprintf(out, "|\n");
}

std::string SenderNodeName(const char* chosen) {
  if (chosen && *chosen) return chosen;
  // The process id keeps apart the names of harborctl processes running at the same time.
  return "harborctl-" + std::to_string(plat::CurrentProcessId());
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // A quote or backslash gets a backslash before it, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes beyond ASCII are the local code page's, not UTF-8: each is kept as its own
      // escape so that the output stays valid JSON whatever they are.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int ParseCommandArgs(const char* verb, int argc, char** argv, int* used,
                     std::unique_ptr<Command>* command, bool stopAtOther) {
  // NODE and CODE are positional and must come first.
  if (argc < 2) return UsageError(verb, "%s needs NODE and CODE", verb);
  uint64_t code = 0;
  if (!ParseNumber(argv[1], 0xFFFFFFFF, &code)) {
    return UsageError(verb, "CODE '%s' is not a 32-bit number", argv[1]);
  }
  auto made = std::make_unique<Command>(static_cast<uint32_t>(code));
  made->SetDestinationAddress(argv[0]);
  int i = 2;
  for (; i < argc; i += 2) {
    const char* option = argv[i];
    // Options are read in pairs from word 2 on, in command-line order, so input parameters are
    // added in the order given.
    const bool known = !std::strcmp(option, "--text") || !std::strcmp(option, "--hex") ||
                       !std::strcmp(option, "--u32") || !std::strcmp(option, "--timeout");
    if (!known) {
      if (stopAtOther) break;
      return UsageError(verb, "unknown option '%s'", option);
    }
    if (i + 1 >= argc) return UsageError(verb, "%s needs a value", option);
    const char* value = argv[i + 1];
    if (!std::strcmp(option, "--timeout")) {
      uint64_t ms = 0;
      if (!ParseNumber(value, 0xFFFFFFFF, &ms)) {
        return UsageError(verb, "timeout '%s' is not a number of milliseconds", value);
      }
      // --timeout changes the command's time-out instead of adding a parameter; if it is given
      // twice, the last value wins.
      made->SetTimeout(static_cast<uint32_t>(ms));
    } else if (AddInputOption(verb, option, value, made.get()) < 0) {
      return kExitUsage;
    }
  }
  *used = i < argc ? i : argc;
  *command = std::move(made);
  // Only this path hands out the command. On every error return above, the half-built command is
  // destroyed and *used and *command are left unchanged.
  return kExitOk;
}

int SendCommand(ServiceNode& sender, Command& command) {
  const char* node = command.DestinationAddress();
  // The time-out is read before sending, for the message printed when no reply comes.
  const uint32_t timeout = command.Timeout();
  sender.Send(&command);
  // The outcome is decided from the return code after Send.
  const uint32_t rc = command.ReturnCode();
  // An enqueue failure counts as a missing node only when the node is really absent; otherwise it
  // is reported as a refusal below.
  if (rc == RC_ENQUEUE_FAILED && !NodeExists(node)) {
    std::fprintf(stderr, "harborctl: node %s does not exist\n", node);
    return kExitFailed;
  }
  if (rc == RC_TIMED_OUT) {
    std::fprintf(stderr, "harborctl: no reply from %s within %u ms\n", node, timeout);
    return kExitFailed;
  }
  if (rc == RC_ENQUEUE_FAILED || rc == RC_NO_MESSAGE || rc == RC_NO_NODE) {
    std::fprintf(stderr, "harborctl: the bus refused the command (0x%08" PRIX32 ")\n", rc);
    return kExitFailed;
  }
  // Any other code, including an error code set by the receiving node, counts as a reply.
  return kExitOk;
}

void PrintReply(FILE* out, const Command& command) {
  const uint32_t rc = command.ReturnCode();
  std::fprintf(out, "return code: %" PRIu32 " (0x%08" PRIX32 ")\n", rc, rc);
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    PrintParm(out, "output", i, static_cast<const uint8_t*>(command.OutputParm(i)),
              command.OutputParmLength(i));
  }
}

int AskManager(Command& command, const char* from) {
  // This is checked before any node is created, so a missing manager costs no registration.
  if (!NodeExists(kManagerNode)) {
    std::fprintf(stderr, "harborctl: the service manager is not running (no node %s)\n",
                 kManagerNode);
    return kExitNoManager;
  }
  const std::string self = SenderNodeName(from);
  // The sender node is local, so it lives only for this one exchange.
  ServiceNode sender(self.c_str(), 1, 0, 0, 1);
  if (!sender.IsRegistered()) {
    std::fprintf(stderr, "harborctl: cannot put node %s on the bus\n", self.c_str());
    return kExitFailed;
  }
  // Any destination the caller set is replaced by the manager's node.
  command.SetDestinationAddress(kManagerNode);
  const int sent = SendCommand(sender, command);
  // A manager that went away while we asked is "not running" to the caller, not a refusal.
  return sent != kExitOk && !NodeExists(kManagerNode) ? kExitNoManager : sent;
}

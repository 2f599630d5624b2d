// harborctl send / exists / post-quit: talking to nodes on the bus from the command line.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/message_queue.h"
#include "platform/process_info.h"
#include "tools/harborctl.h"

namespace {

// Whole-string unsigned number, decimal or 0x-prefixed hex, up to `max`.
bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

bool ParseHex(const char* text, std::string* bytes) {
  const size_t n = std::strlen(text);
  if (n % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

void PrintParm(uint32_t index, const uint8_t* data, uint32_t length) {
  std::printf("output %u: %u bytes:", index, length);
  for (uint32_t i = 0; i < length; ++i) std::printf(" %02x", data[i]);
  std::printf("  |");
  for (uint32_t i = 0; i < length; ++i) {
    std::putchar(data[i] >= 0x20 && data[i] < 0x7f ? data[i] : '.');
  }
  std::printf("|\n");
}

constexpr char kSendUsage[] =
    "usage: harborctl send NODE CODE [--text S] [--hex H] [--u32 N] ... [--timeout MS]\n"
    "Sends one command from a temporary node and prints the reply. Each --text (the text with\n"
    "its terminating zero), --hex (bytes as hex digits) or --u32 (4 bytes, little-endian)\n"
    "adds one input parameter, in order. Exit 0 when a reply came, 1 on a time-out or a\n"
    "refused send.\n";

int RunSend(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kSendUsage, stdout);
    return kExitOk;
  }
  if (argc < 2) return UsageError("send", "send needs NODE and CODE");
  const char* node = argv[0];
  uint64_t code = 0;
  if (!ParseNumber(argv[1], 0xFFFFFFFF, &code)) {
    return UsageError("send", "CODE '%s' is not a 32-bit number", argv[1]);
  }
  Command command(static_cast<uint32_t>(code));
  command.SetDestinationAddress(node);
  for (int i = 2; i < argc; i += 2) {
    const char* option = argv[i];
    if (i + 1 >= argc) return UsageError("send", "%s needs a value", option);
    const char* value = argv[i + 1];
    if (!std::strcmp(option, "--text")) {
      command.AddInputParm(value, static_cast<uint32_t>(std::strlen(value) + 1));
    } else if (!std::strcmp(option, "--hex")) {
      std::string bytes;
      if (!ParseHex(value, &bytes)) return UsageError("send", "'%s' is not hex bytes", value);
      command.AddInputParm(bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else if (!std::strcmp(option, "--u32")) {
      uint64_t n = 0;
      if (!ParseNumber(value, 0xFFFFFFFF, &n)) {
        return UsageError("send", "'%s' is not a 32-bit number", value);
      }
      const uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
      command.AddInputParm(le, 4);
    } else if (!std::strcmp(option, "--timeout")) {
      uint64_t ms = 0;
      if (!ParseNumber(value, 0xFFFFFFFF, &ms)) {
        return UsageError("send", "timeout '%s' is not a number of milliseconds", value);
      }
      command.SetTimeout(static_cast<uint32_t>(ms));
    } else {
      return UsageError("send", "unknown option '%s'", option);
    }
  }

  const std::string self = "harborctl-" + std::to_string(plat::CurrentProcessId());
  ServiceNode sender(self.c_str(), 1, 0, 0, 1);
  if (!sender.IsRegistered()) {
    std::fprintf(stderr, "harborctl: cannot put node %s on the bus\n", self.c_str());
    return kExitFailed;
  }
  const uint32_t timeout = command.Timeout();
  sender.Send(&command);
  const uint32_t rc = command.ReturnCode();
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
  std::printf("return code: %" PRIu32 " (0x%08" PRIX32 ")\n", rc, rc);
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    PrintParm(i, static_cast<const uint8_t*>(command.OutputParm(i)), command.OutputParmLength(i));
  }
  return kExitOk;
}

int RunExists(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::puts("usage: harborctl exists NODE\nPrints yes or no; exit 0 or 1.");
    return kExitOk;
  }
  if (argc != 1) return UsageError("exists", "exists needs exactly one NODE");
  const bool live = NodeExists(argv[0]) != 0;
  std::puts(live ? "yes" : "no");
  return live ? kExitOk : kExitFailed;
}

int RunPostQuit(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::puts(
        "usage: harborctl post-quit THREAD_ID\n"
        "Posts the quit message to that thread (a process's main thread id is its pid).");
    return kExitOk;
  }
  uint64_t thread = 0;
  if (argc != 1 || !ParseNumber(argv[0], 0xFFFFFFFF, &thread) || thread == 0) {
    return UsageError("post-quit", "post-quit needs one THREAD_ID");
  }
  if (!plat::PostThreadMessage(static_cast<plat::ThreadId>(thread), plat::kMsgQuit, 0, 0)) {
    std::fprintf(stderr, "harborctl: no thread %" PRIu64 " to post to\n", thread);
    return kExitFailed;
  }
  return kExitOk;
}

const HarborctlCommand kSend("send", "send one command to a bus node and print the reply", RunSend);
const HarborctlCommand kExists("exists", "tell whether a bus node exists", RunExists);
const HarborctlCommand kPostQuit("post-quit", "post the quit message to a thread", RunPostQuit);

}  // namespace

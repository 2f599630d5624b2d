// demosvc: a demo native service and the manager's test service. Registers its node, answers
// every command with return code 0 and its inputs echoed as outputs, and ends with status 0 on
// the quit message. Modes make it misbehave as services do, or play the Java agent.
// Output: "demosvc: node NAME registered" first, then "demosvc: NAME started with [arg]...";
// the agent adds "demosvc: NAME got CODE SUBAGENT" for every command it receives.
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "noderuntime/service_node.h"
#include "platform/message_queue.h"
#include "platform/signals.h"

namespace {

constexpr uint32_t kStartSubagent = 257;
constexpr uint32_t kStopSubagent = 258;
constexpr uint32_t kStopAgent = 514;
// What a refused subagent start answers.
constexpr uint32_t kRefusedCode = 5;
// The agent keeps at most this many subagent nodes.
constexpr size_t kMaxSubagents = 256;

const char kUsage[] =
    "usage: demosvc NAME [MODE...] [ARG...]\n"
    "modes (written /mode, -mode or --mode; values after ':' or '='):\n"
    "  delay:MS      register the node only after MS milliseconds\n"
    "  noregister    never register the node (still ends on the quit message)\n"
    "  exit          exit at once with status 0\n"
    "  crash         crash at start (SIGABRT)\n"
    "  ignorequit    ignore the quit message and SIGTERM/SIGINT\n"
    "  agent         play the Java agent: 257/258 create/remove a node of the named\n"
    "                subagent, 514 ends it\n"
    "  refuse:NAME   (agent) refuse to start subagent NAME with return code 5\n"
    "Every other argument (the manager's /INIT, say) is accepted and printed.\n";

void Say(const char* format, const std::string& a, const std::string& b = std::string()) {
  std::printf(format, a.c_str(), b.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// The text of a parameter: up to its NUL, never past its length.
std::string ParmText(const Command* command, uint32_t i) {
  if (i >= command->InputParmCount() || !command->InputParm(i)) return std::string();
  const char* data = static_cast<const char*>(command->InputParm(i));
  return std::string(data, strnlen(data, command->InputParmLength(i)));
}

class EchoNode : public ServiceNode {
 public:
  explicit EchoNode(const char* name) : ServiceNode(name, 1, 0, 0x8000, 1), name_(name) {}

  // Silent: a benchmark or a test may send thousands and never read what this prints.
  int CommandReceived(Command* command) override {
    for (uint32_t i = 0; i < command->InputParmCount(); ++i) {
      uint32_t length = 0;
      void* block = command->TakeInputParm(i, &length);
      command->AdoptOutputParm(block, length);
    }
    command->SetReturnCode(0);
    return 1;
  }

 protected:
  const std::string name_;
};

// The Java agent as the manager sees it: starts and stops subagents, each a node of its own.
class AgentNode : public EchoNode {
 public:
  AgentNode(const char* name, std::set<std::string> refused)
      : EchoNode(name), refused_(std::move(refused)) {}

  int CommandReceived(Command* command) override {
    const uint32_t code = command->CommandCode();
    const std::string subagent = ParmText(command, 0);
    Say("demosvc: %s got %s", name_, std::to_string(code) + " " + subagent);
    if (code == kStopAgent) return 0;  // ends the message loop
    if (code == kStartSubagent) {
      command->SetReturnCode(Start(subagent));
    } else if (code == kStopSubagent) {
      command->SetReturnCode(subagents_.erase(subagent) ? 0 : 1);
    } else {
      command->SetReturnCode(0);
    }
    return 1;
  }

 private:
  uint32_t Start(const std::string& subagent) {
    if (subagent.empty()) return 2;
    if (refused_.count(subagent)) return kRefusedCode;
    if (subagents_.count(subagent)) return 0;
    if (subagents_.size() >= kMaxSubagents) return 1;
    auto node = std::make_unique<EchoNode>(subagent.c_str());
    if (!node->IsRegistered()) return 1;
    subagents_[subagent] = std::move(node);
    return 0;
  }

  const std::set<std::string> refused_;
  std::map<std::string, std::unique_ptr<EchoNode>> subagents_;
};

struct Modes {
  std::string name;
  long delayMs = 0;
  bool noRegister = false;
  bool exitAtOnce = false;
  bool crash = false;
  bool ignoreQuit = false;
  bool agent = false;
  std::set<std::string> refused;
  std::string arguments;  // every argument as received, for the start line
};

// A mode word without its '/', '-' or '--'; false when the argument is no mode of ours.
bool ModeWord(const char* arg, std::string* word, std::string* value) {
  const char* p = arg;
  if (*p == '/' || *p == '-') ++p;
  if (*p == '-') ++p;
  if (p == arg || !*p) return false;
  const char* sep = strpbrk(p, ":=");
  *word = sep ? std::string(p, sep) : std::string(p);
  *value = sep ? std::string(sep + 1) : std::string();
  static const char* const kModes[] = {"delay",      "noregister", "exit",  "crash",
                                       "ignorequit", "agent",      "refuse"};
  for (const char* mode : kModes) {
    if (strcasecmp(word->c_str(), mode) == 0) return true;
  }
  return false;
}

bool ParseModes(int argc, char** argv, Modes* modes) {
  for (int i = 1; i < argc; ++i) {
    modes->arguments += std::string("[") + argv[i] + "]";
    std::string word, value;
    if (!ModeWord(argv[i], &word, &value)) {
      // The first plain word names the node; the rest (/INIT, a lone '-') is only printed.
      if (modes->name.empty() && argv[i][0] != '/' && argv[i][0] != '-' && argv[i][0] != '\0') {
        modes->name = argv[i];
      }
      continue;
    }
    if (!strcasecmp(word.c_str(), "delay")) {
      char* end = nullptr;
      modes->delayMs = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || modes->delayMs < 0 || modes->delayMs > 3600000) return false;
    } else if (!strcasecmp(word.c_str(), "refuse")) {
      if (value.empty()) return false;
      modes->refused.insert(value);
    } else {
      modes->noRegister |= !strcasecmp(word.c_str(), "noregister");
      modes->exitAtOnce |= !strcasecmp(word.c_str(), "exit");
      modes->crash |= !strcasecmp(word.c_str(), "crash");
      modes->ignoreQuit |= !strcasecmp(word.c_str(), "ignorequit");
      modes->agent |= !strcasecmp(word.c_str(), "agent");
    }
  }
  return !modes->name.empty();
}

// Runs the thread's messages until a quit that counts.
void RunUntilQuit(ServiceNode* node, bool ignoreQuit, const std::string& name) {
  for (;;) {
    if (node) {
      node->MessageLoop();
    } else {
      plat::Message message;
      while (plat::GetMessage(&message) > 0) plat::DispatchMessage(message);
    }
    if (!ignoreQuit) return;
    Say("demosvc: %s ignored the quit", name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Modes modes;
  if (!ParseModes(argc, argv, &modes)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // SIGTERM and SIGINT are the quit message (which ignorequit also ignores) before anything is
  // printed, so that whoever reads the first line may post the quit at once.
  if (!plat::RouteTerminationSignalsToQuit()) {
    std::fprintf(stderr, "demosvc: cannot route SIGTERM and SIGINT to the quit message\n");
    return 1;
  }
  // The first line is the registration, for whoever waits for it; a program that never
  // registers says at once what it was given.
  if (modes.crash || modes.exitAtOnce || modes.noRegister) {
    Say("demosvc: %s started with %s", modes.name, modes.arguments);
  }
  if (modes.crash) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // a crash on purpose leaves no core file behind
    std::abort();
  }
  if (modes.exitAtOnce) return 0;
  if (modes.delayMs > 0) usleep(static_cast<useconds_t>(modes.delayMs) * 1000);
  if (modes.noRegister) {
    RunUntilQuit(nullptr, modes.ignoreQuit, modes.name);
    return 0;
  }
  std::unique_ptr<EchoNode> node;
  if (modes.agent) {
    node = std::make_unique<AgentNode>(modes.name.c_str(), modes.refused);
  } else {
    node = std::make_unique<EchoNode>(modes.name.c_str());
  }
  if (!node->IsRegistered()) {
    std::fprintf(stderr, "demosvc: cannot register node %s\n", modes.name.c_str());
    return 1;
  }
  // Whoever started us may wait for this line instead of polling the bus.
  Say("demosvc: node %s registered", modes.name);
  Say("demosvc: %s started with %s", modes.name, modes.arguments);
  node->SetActive(1);
  RunUntilQuit(node.get(), modes.ignoreQuit, modes.name);
  Say("demosvc: %s ends", modes.name);
  return 0;
}

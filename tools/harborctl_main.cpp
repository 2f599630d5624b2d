// harborctl: the operator's command-line client. Dispatches to the registered command groups.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/harborctl.h"

namespace {

// Keeps the table of harborctl commands and dispatches to them. Each HarborctlCommand constant
// registers itself from its constructor during static initialization, and main picks the one named
// by the first argument and passes it the remaining words. The table is a function-local static,
// so it exists on first use whichever file's constructor runs first.
std::vector<const HarborctlCommand*>& Registry() {
  static std::vector<const HarborctlCommand*> commands;
  return commands;
}

void PrintOverview(FILE* out) {
  std::fprintf(out, "usage: harborctl COMMAND [ARGS...]   (harborctl COMMAND --help for more)\n\n");
  for (const HarborctlCommand* c : Registry())
    std::fprintf(out, "  %-10s %s\n", c->name, c->summary);
}

}  // namespace

HarborctlCommand::HarborctlCommand(const char* n, const char* s, int (*r)(int, char**))
    : name(n), summary(s), run(r) {
  Registry().push_back(this);
}

int UsageError(const char* command, const char* format, ...) {
  std::fprintf(stderr, "harborctl: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n(see harborctl %s --help)\n", command ? command : "");
  // This always returns kExitUsage, so callers can return its result directly.
  return kExitUsage;
}

bool WantsHelp(int argc, char** argv) {
  // Every word is checked, not only the first, so -h anywhere among a command's words asks for
  // help.
  for (int i = 0; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  }
  return false;
}

int main(int argc, char** argv) {
  // With no command, the overview goes to stderr as a usage error; an explicit --help prints it to
  // stdout and succeeds.
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    PrintOverview(argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  for (const HarborctlCommand* c : Registry()) {
    // The command sees only the words after its own name.
    if (!std::strcmp(c->name, argv[1])) return c->run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "harborctl: unknown command '%s'\n", argv[1]);
  PrintOverview(stderr);
  return kExitUsage;
}

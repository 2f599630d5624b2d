// harborctl reg: read and write 32-bit values of the registry stand-in under QOR_CONFIG_DIR.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/parse_number.h"
#include "platform/registry.h"
#include "tools/harborctl.h"

namespace {

// Implements harborctl reg: get prints a stored 32-bit value, and set parses a number and stores
// it, both through the platform registry functions, which fill in a reason on failure. Wrong word
// counts and unparsable numbers are usage errors. A failed read or write prints that reason and
// returns kExitFailed.
constexpr char kUsage[] =
    "usage: harborctl reg get KEY VALUE         print the value (0x hex) of KEY\n"
    "       harborctl reg set KEY VALUE NUMBER  store NUMBER (decimal or 0x hex, 32 bits)\n"
    "KEY is written with backslashes, e.g. 'SOFTWARE\\Mendra\\Solvane\\CurrentVersion'.\n"
    "The values live in $QOR_CONFIG_DIR/registry (default /etc/qor/registry).\n";

int Run(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc < 1) return UsageError("reg", "get or set is needed");
  const std::string command = argv[0];
  std::string why;
  if (command == "get") {
    // get needs exactly KEY and VALUE after the word get.
    if (argc != 3) return UsageError("reg", "get takes KEY VALUE");
    uint32_t value = 0;
    if (!plat::ReadRegistryU32(argv[1], argv[2], &value, &why)) {
      std::fprintf(stderr, "harborctl reg: %s\n", why.c_str());
      return kExitFailed;
    }
    // The value is always printed as eight hex digits, so 255 prints 0x000000FF.
    std::printf("0x%08X\n", value);
    return kExitOk;
  }
  if (command == "set") {
    if (argc != 4) return UsageError("reg", "set takes KEY VALUE NUMBER");
    uint32_t value = 0;
    // The number is checked before anything is written, so a bad NUMBER leaves the stored value
    // unchanged.
    if (!plat::ParseU32(argv[3], &value)) {
      return UsageError("reg", "'%s' is no 32-bit number", argv[3]);
    }
    if (!plat::WriteRegistryU32(argv[1], argv[2], value, &why)) {
      std::fprintf(stderr, "harborctl reg: %s\n", why.c_str());
      return kExitFailed;
    }
    return kExitOk;
  }
  return UsageError("reg", "unknown reg command '%s'", argv[0]);
}

// Constructing this constant during static initialization adds reg to the command table, like the
// other commands.
const HarborctlCommand kRegCommand("reg", "read and write values of the registry stand-in", Run);

}  // namespace

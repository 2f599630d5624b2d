// "harborctl props FILE": shows what the system reads from a property file, written back in
// the store's own syntax, one entry a line in iteration order.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/properties.h"
#include "tools/harborctl.h"

namespace {

int RunProps(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: harborctl props FILE\n"
        "Parses the property file FILE as the system does and writes every entry back\n"
        "escaped, one a line, in the order the store keeps them.\n");
    return kExitOk;
  }
  if (argc != 1) return UsageError("props", "props takes exactly one FILE");
  FILE* file = std::fopen(argv[0], "r");
  if (file == nullptr) {
    std::fprintf(stderr, "harborctl: cannot open %s: %s\n", argv[0], std::strerror(errno));
    return kExitFailed;
  }
  Properties props;
  props.loadFile(file);
  bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (readFailed) {
    std::fprintf(stderr, "harborctl: cannot read %s\n", argv[0]);
    return kExitFailed;
  }
  props.storeFile(stdout, nullptr);
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

const HarborctlCommand kProps("props", "parse a property file and print what the system reads",
                              RunProps);

}  // namespace

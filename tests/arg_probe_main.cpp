// Test program: prints the argument vector it was given, "[arg]" for each on one line, then
// its command line as the platform rebuilds it on a second line.
#include <cstdio>

#include "platform/process_info.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("[%s]", argv[i]);
  std::printf("\n%s\n", plat::CommandLine());
  return 0;
}

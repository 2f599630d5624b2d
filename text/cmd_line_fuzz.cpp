// Fuzz target: CmdLine::parseArguments on arbitrary argument text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/cmd_line.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "@name" opens files: with no terminal and stdin at /dev/null, an input naming the
  // terminal or standard input cannot make a read wait for ever.
  setsid();
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CmdLine line(0);
  line.parseArguments(text.c_str());
  // Whatever was parsed must read back as proper strings.
  for (const char* name : {"N", "L", "UID"}) {
    if (const char* v = line.optionValue(name)) (void)std::string(v);
  }
  if (const char* d = line.dataDirectory()) (void)std::string(d);
  return 0;
}

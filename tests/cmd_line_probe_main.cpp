// Test program: builds the process's CmdLine from its real argument vector and prints what it
// found, one "name=value" line each, for the end-to-end tests of the command line.
#include <cstdio>

#include "text/cmd_line.h"

namespace {
const char* Shown(const char* s) {
  return s ? s : "<null>";
}
}  // namespace

int main() {
  CmdLine line(1);
  printf("install=%s\n", Shown(line.installRoot()));
  printf("data=%s\n", Shown(line.dataDirectory()));
  printf("args=%s\n", Shown(line.argumentText()));
  printf("L=%s\n", Shown(line.optionValue("L")));
  printf("N=%s\n", Shown(line.optionValue("N")));
  printf("init=%d manager=%d responseError=%d\n", line.initOption(), line.managerOption(),
         line.responseFileError());
  return 0;
}

// The launcher's pieces that need no virtual machine: the bin directories and their bound,
// and the PATH value.
#include "javaboot/launcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using javaboot::BinDirectory;
using javaboot::kBinDirectoryBuffer;
using javaboot::ProgramCommandLine;
using javaboot::SearchPathValue;

TEST(Launcher, BinDirectoryFitsItsBufferOrIsLeftOut) {
  const std::string longest(kBinDirectoryBuffer - 5, 'p');  // + "/bin" + the zero: all of it
  struct Case {
    std::string bundle;
    bool usable;
    std::string bin;
  };
  const Case cases[] = {
      {"/opt/agent", true, "/opt/agent/bin"},
      {"/opt/my agent", true, "/opt/my agent/bin"},
      {longest, true, longest + "/bin"},
      {longest + "q", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string bin = "stale";
    EXPECT_EQ(c.usable, BinDirectory(c.bundle, &bin)) << c.bundle.size();
    EXPECT_EQ(c.bin, bin);
  }
}

TEST(Launcher, PathValueNeverHoldsAnEmptyElement) {
  struct Case {
    const char *bin, *secondBin, *old, *value;
  };
  const Case cases[] = {
      {"/p/bin", "/q/bin", "/usr/bin:/bin", "/p/bin:/q/bin:/usr/bin:/bin"},
      {"/p/bin", "/q/bin", "", "/p/bin:/q/bin"},  // no trailing ':' (the current directory)
      {"", "/q/bin", "/usr/bin", "/q/bin:/usr/bin"},
      {"/p/bin", "", "/usr/bin", "/p/bin:/usr/bin"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, SearchPathValue(c.bin, c.secondBin, c.old));
  }
}

TEST(Launcher, TheProgramIsQuotedWhereItMustBeAndNeverReplaced) {
  struct Case {
    const char *path, *line;
  };
  const Case cases[] = {
      {"/opt/agent/bin/harbord", "/opt/agent/bin/harbord"},
      {"/opt/my agent/bin/harbord", "\"/opt/my agent/bin/harbord\""},
      {"/opt/a\"b/bin/harbord", "/opt/a\"b/bin/harbord"},
      {"/opt/my \"agent\"/bin/harbord", ""},  // quoted, its quotes would be lost
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, ProgramCommandLine(c.path)) << c.path;
}

}  // namespace

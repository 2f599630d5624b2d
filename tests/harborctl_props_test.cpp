// "harborctl props" as an operator runs it: the staged program on a real file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Runs harborctl with the arguments; returns its exit code and standard output.
int Harborctl(const std::string& args, std::string& out) {
  std::string command = std::string(QOR_STAGE_DIR) + "/bin/harborctl " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  out.clear();
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HarborctlProps, WritesWhatItReadsBackEscaped) {
  char path[] = "/tmp/harborctl_props_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Entries come out in the store's order (by bucket), not the file's.
  std::ofstream(path, std::ios::binary) << "# settings\n"
                                        << "path=C:\\\\temp\n"
                                        << "b = two words  \\\n   continued\n"
                                        << "e:\\u00e9\n";
  std::string out;
  EXPECT_EQ(0, Harborctl(std::string("props ") + path, out));
  std::remove(path);
  EXPECT_EQ("b=two words  continued\ne=\\u00E9\npath=C:\\\\temp\n", out);
}

TEST(HarborctlProps, ReportsMissingFileAndBadUsage) {
  std::string out;
  EXPECT_EQ(1, Harborctl("props /nonexistent/file.prop", out));
  EXPECT_EQ(2, Harborctl("props", out));
  EXPECT_EQ(2, Harborctl("props a b", out));
}

}  // namespace

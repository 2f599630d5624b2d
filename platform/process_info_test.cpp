// Process facts against independent sources: the kernel's host name, the file system, the
// real clock. The command line is checked from a real child in tests/.
#include "platform/process_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The host name file ends in a newline that getline strips, so ComputerName must return the bare
// name with no trailing newline.
TEST(ProcessInfo, ComputerNameIsTheKernelsHostName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string host;
  ASSERT_TRUE(std::getline(in, host));
  EXPECT_EQ(plat::ComputerName(), host);
}

TEST(ProcessInfo, ProgramPathIsThisTestProgram) {
  std::string path = plat::ProgramPath();
  // equivalent compares the files themselves, so a path that differs in spelling from
  // /proc/self/exe still passes if it leads to the same executable.
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
  std::string dir = plat::ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  // Joining the directory, which ends in '/', with the file name must rebuild the exact path
  // string, so ProgramDirectory has to be a textual prefix of ProgramPath.
  EXPECT_EQ(dir + std::filesystem::path(path).filename().string(), path);
  EXPECT_EQ(plat::CurrentProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(ProcessInfo, CurrentDirectoryFollowsChanges) {
  std::string before;
  // The starting directory is saved so that the last step can put the process back where it was.
  ASSERT_TRUE(plat::CurrentDirectory(&before));
  ASSERT_TRUE(plat::SetCurrentDirectory("/tmp"));
  std::string now;
  ASSERT_TRUE(plat::CurrentDirectory(&now));
  // Compared with equivalent, since the returned string may be a resolved form of /tmp rather than
  // the text that was passed in.
  EXPECT_TRUE(std::filesystem::equivalent(now, "/tmp"));
  EXPECT_FALSE(plat::SetCurrentDirectory("/no/such/directory"));
  EXPECT_FALSE(plat::SetCurrentDirectory(nullptr));
  EXPECT_FALSE(plat::CurrentDirectory(nullptr));
  ASSERT_TRUE(plat::SetCurrentDirectory(before.c_str()));
}

TEST(ProcessInfo, EnvironmentSetReadAndRemove) {
  std::string value;
  // The value holds '=' and a blank to show that only names are restricted and values pass through
  // unchanged.
  ASSERT_TRUE(plat::SetEnv("QOR_PLAT_TEST_VAR", "a=b c"));
  ASSERT_TRUE(plat::GetEnv("QOR_PLAT_TEST_VAR", &value));
  EXPECT_EQ(value, "a=b c");
  ASSERT_TRUE(plat::SetEnv("QOR_PLAT_TEST_VAR", ""));
  ASSERT_TRUE(plat::GetEnv("QOR_PLAT_TEST_VAR", &value));
  EXPECT_EQ(value, "") << "set but empty is not unset";
  // A null value removes the variable, unlike the empty string above, which leaves it set.
  ASSERT_TRUE(plat::SetEnv("QOR_PLAT_TEST_VAR", nullptr));
  EXPECT_FALSE(plat::GetEnv("QOR_PLAT_TEST_VAR", &value));
  EXPECT_FALSE(plat::SetEnv("", "x"));
  // A name holding '=' cannot be stored in the environment's NAME=VALUE form, so it is refused.
  EXPECT_FALSE(plat::SetEnv("A=B", "x"));
  EXPECT_FALSE(plat::GetEnv(nullptr, &value));
}

TEST(ProcessInfo, TickCountKeepsPaceWithTheClock) {
  const uint32_t start = plat::TickCount();
  const auto wallStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Unsigned subtraction stays right across a wrap of the counter: start 0xFFFFFFF0 and end
  // 0x0000000E give 30.
  const uint32_t ticks = plat::TickCount() - start;  // wrapping difference
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - wallStart)
                           .count();
  // The lower bound of 29 lets the counter round down once; the upper bound lets the ticks run at
  // most 1 ms ahead of the steady clock read around the same sleep.
  EXPECT_GE(ticks, 29u);
  EXPECT_LE(ticks, static_cast<uint32_t>(elapsed) + 1);
}

}  // namespace

// The runtime directory, and a fresh one for every run of this test binary (each test case
// runs as its own process), so tests never meet each other's live objects.
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "testsupport/fresh_runtime_dir.h"

namespace {

const std::string kFreshDir = testing_support::FreshRuntimeDir();

TEST(RuntimeDir, ComesFromTheEnvironmentAndIsPrivate) {
  ASSERT_FALSE(kFreshDir.empty());
  EXPECT_EQ(plat::RuntimeDir(), kFreshDir);
  std::string sub = plat::RuntimeSubdir("things");
  EXPECT_EQ(sub, kFreshDir + "/things");
  for (const std::string& dir : {plat::RuntimeDir(), sub}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(RuntimeDir, RefusesEmptyAndMissingSubdirNames) {
  EXPECT_EQ(plat::RuntimeSubdir(""), "");
  EXPECT_EQ(plat::RuntimeSubdir(nullptr), "");
}

}  // namespace

// The registry stand-in over real files: values written and read back across letter case,
// other values kept, and damaged or foreign files reported, never overwritten.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/runtime.h"
#include "testsupport/fresh_config_dir.h"

namespace {

namespace fs = std::filesystem;

// Set up during static initialisation, before any test runs; SetUp checks that ConfigDir reports
// this same directory.
const std::string& g_configDir = testing_support::FreshConfigDir();
// The backslashes are part of one file name, not nested directories.
const char kKey[] = "SOFTWARE\\Mendra\\Solvane\\CurrentVersion";

std::string KeyFile(const std::string& key) {
  return g_configDir + "/registry/" + key;
}

// Reads the whole file through the stream buffer; a missing file gives an empty string.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Registry : public ::testing::Test {
 protected:
  // The registry directory is removed before each test, so no test sees another's keys.
  void SetUp() override {
    ASSERT_FALSE(g_configDir.empty());
    ASSERT_EQ(plat::ConfigDir(), g_configDir);
    std::error_code ignored;
    fs::remove_all(g_configDir + "/registry", ignored);
  }
  // Writes the text directly, without WriteRegistryU32, to supply hand-made or damaged files.
  void Put(const std::string& key, const std::string& text) {
    fs::create_directories(g_configDir + "/registry");
    std::ofstream(KeyFile(key)) << text;
  }
};

TEST_F(Registry, ValuesRoundTripAndKeepTheirNeighbours) {
  uint32_t value = 0;
  std::string why;
  // This read comes before any write, when the registry directory does not exist yet.
  EXPECT_FALSE(plat::ReadRegistryU32(kKey, "Version", &value, &why));
  EXPECT_NE(why.find("no key"), std::string::npos) << why;

  ASSERT_TRUE(plat::WriteRegistryU32(kKey, "Version", 0x00050002, &why)) << why;
  ASSERT_TRUE(plat::WriteRegistryU32(kKey, "ProdVersion", 7, &why)) << why;
  ASSERT_TRUE(plat::WriteRegistryU32(kKey, "version", 0xFFFFFFFF, &why)) << why;
  // The write named "version" replaced the first line and kept its spelling "Version"; values are
  // stored as eight hex digits.
  EXPECT_EQ(Contents(KeyFile(kKey)), "Version=0xFFFFFFFF\nProdVersion=0x00000007\n");

  struct Case {
    const char* key;
    const char* name;
    uint32_t expected;
  };
  // Key paths and value names are matched here in other letter cases.
  const Case cases[] = {
      {kKey, "Version", 0xFFFFFFFF},
      {"software\\mendra\\solvane\\currentversion", "VERSION", 0xFFFFFFFF},
      {kKey, "ProdVersion", 7},
  };
  for (const Case& c : cases) {
    value = 0;
    ASSERT_TRUE(plat::ReadRegistryU32(c.key, c.name, &value, &why)) << c.key << " " << why;
    EXPECT_EQ(value, c.expected) << c.key << " " << c.name;
  }
  EXPECT_FALSE(plat::ReadRegistryU32(kKey, "Missing", &value, &why));
  EXPECT_NE(why.find("no value Missing"), std::string::npos) << why;
  // A key written in another letter case is the same key: one file.
  ASSERT_TRUE(plat::WriteRegistryU32("SOFTWARE\\MENDRA\\SOLVANE\\CURRENTVERSION", "X", 1, &why));
  // A single entry shows that no second file was made and no temporary was left.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(g_configDir + "/registry"), fs::directory_iterator()),
      1);
}

TEST_F(Registry, HandWrittenFilesAreReadAndBadOnesReported) {
  struct Case {
    std::string text;
    bool readable;
    uint32_t expected;
    const char* why;  // part of the reason when not readable
  };
  // Comments, blank lines, blanks around '=' and CRLF are accepted; a repeated name gives its last
  // value; 4294967295 is the largest decimal; overflow, negative, dotted and empty values fail; a
  // line without '=' or with an empty name is damage; the explicit length keeps the two NUL bytes
  // in the string.
  const Case cases[] = {
      {"# comment\n\n  Version = 42 \r\n", true, 42, ""},
      {"Version=0x10\nVersion=0x20\n", true, 0x20, ""},
      {"Version=4294967295", true, 0xFFFFFFFF, ""},
      {"Version=4294967296\n", false, 0, "not a 32-bit number"},
      {"Version=0x1FFFFFFFF\n", false, 0, "not a 32-bit number"},
      {"Version=-1\n", false, 0, "not a 32-bit number"},
      {"Version=1.2.3\n", false, 0, "not a 32-bit number"},
      {"Version=\n", false, 0, "not a 32-bit number"},
      {"Version=1\ngarbage line\n", false, 0, "line 2 is not Name=value"},
      {"=5\n", false, 0, "damaged"},
      {std::string("Version=1\n\0\0", 12), false, 0, "not text"},
  };
  for (const Case& c : cases) {
    Put(kKey, c.text);
    uint32_t value = 0;
    std::string why;
    EXPECT_EQ(plat::ReadRegistryU32(kKey, "Version", &value, &why), c.readable) << c.text;
    if (c.readable) {
      EXPECT_EQ(value, c.expected) << c.text;
    } else {
      // Only part of the reason is checked, so the wording around it may change.
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
  // A damaged file is left for a person to look at, not replaced.
  Put(kKey, "Version=1\ngarbage line\n");
  std::string why;
  // The write fails and the bytes on disk stay exactly as they were.
  EXPECT_FALSE(plat::WriteRegistryU32(kKey, "Version", 2, &why));
  EXPECT_EQ(Contents(KeyFile(kKey)), "Version=1\ngarbage line\n");
  // 70 KiB is over the 64 KiB limit, and lines of '#' would otherwise parse as comments, so only
  // the size can make this read fail.
  Put(kKey, std::string(70 * 1024, '#'));
  uint32_t value = 0;
  EXPECT_FALSE(plat::ReadRegistryU32(kKey, "Version", &value, &why));
  EXPECT_NE(why.find("too large"), std::string::npos) << why;
}

TEST_F(Registry, KeyPathsAndNamesThatCannotBeFilesAreRefused) {
  uint32_t value = 0;
  std::string why;
  const std::string tooLong(300, 'k');
  // None of these can be a single file in the registry directory: empty, the dot names, names with
  // a slash, and a name longer than NAME_MAX minus the room kept for the prefix.
  for (const char* key : {"", ".", "..", "a/b", "../escape", tooLong.c_str()}) {
    EXPECT_FALSE(plat::WriteRegistryU32(key, "V", 1, &why)) << key;
    EXPECT_FALSE(plat::ReadRegistryU32(key, "V", &value, &why)) << key;
  }
  for (const char* name : {"", "a=b", "line\nbreak", "#hash", "  "}) {
    EXPECT_FALSE(plat::WriteRegistryU32(kKey, name, 1, &why)) << name;
  }
  EXPECT_FALSE(plat::WriteRegistryU32(nullptr, "V", 1, &why));
  EXPECT_FALSE(plat::ReadRegistryU32(kKey, nullptr, &value, &why));
  EXPECT_FALSE(plat::ReadRegistryU32(kKey, "V", nullptr, &why));
  // "../escape" must not have created anything outside the registry directory.
  EXPECT_FALSE(fs::exists(g_configDir + "/escape"));
}

TEST_F(Registry, AWriteThatCannotBeStoredLeavesTheOldValues) {
  std::string why;
  ASSERT_TRUE(plat::WriteRegistryU32(kKey, "Version", 1, &why)) << why;
  // A file-size limit makes the new file's write fail, for root as for anyone.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past the limit the kernel sends SIGXFSZ, which would end the test process; ignoring it makes
  // the write fail instead.
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // 8 bytes is less than the 19 of "Version=0x00000002\n", so the new file's write comes up short.
  tiny.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  bool written = plat::WriteRegistryU32(kKey, "Version", 2, &why);
  // The limit is restored right after the call, before any assertion can end the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  uint32_t value = 0;
  ASSERT_TRUE(plat::ReadRegistryU32(kKey, "Version", &value, &why)) << why;
  EXPECT_EQ(value, 1u);
  // The only entry must be the key file; the temporary is removed when the write fails.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(g_configDir + "/registry"), fs::directory_iterator()), 1)
      << "the file written aside was left behind";
}

}  // namespace

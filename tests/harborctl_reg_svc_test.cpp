// "harborctl reg" and "harborctl svc" as an operator runs them: the staged program on a fresh
// configuration directory and real "svcmgr.ini" files, read back by an independent reader.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "stores/bag_audit.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

namespace {

namespace fs = std::filesystem;

// Runs FreshRuntimeDir once during static initialization; SetUp then refuses to run a test if the
// returned path is empty.
const std::string& g_runtime = testing_support::FreshRuntimeDir();

using CtlRun = testing_support::ProgramRun;

// Each test gets its own temporary directory, removed in TearDown, so registry files and
// svcmgr.ini never leak between tests.
class HarborctlConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtime.empty());
    dir_ = testing_support::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs harborctl with QOR_CONFIG_DIR in the test's directory: its output and exit code.
  CtlRun Harborctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testing_support::StagedProgram("harborctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    // QOR_CONFIG_DIR points harborctl at <dir_>/config, and the registry files are created under
    // it.
    return testing_support::RunToEnd(argv, {"QOR_CONFIG_DIR=" + dir_ + "/config"});
  }

  std::string dir_;
};

TEST_F(HarborctlConfig, RegSetThenGetRoundTrips) {
  const std::string key = "SOFTWARE\\Mendra\\Solvane\\CurrentVersion";
  // Before any set, a get exits 1, which is a run-time failure, not a usage error (2).
  EXPECT_EQ(Harborctl({"reg", "get", key, "Version"}).exitCode, 1) << "nothing set yet";
  EXPECT_EQ(Harborctl({"reg", "set", key, "Version", "0x00050002"}).exitCode, 0);
  EXPECT_EQ(Harborctl({"reg", "set", key, "ProdVersion", "7"}).exitCode, 0);
  // The key path and the value name are given here in other letter case, and the get still finds
  // the value, so lookups ignore case.
  CtlRun get = Harborctl({"reg", "get", "software\\mendra\\solvane\\currentversion", "version"});
  EXPECT_EQ(get.exitCode, 0);
  EXPECT_EQ(get.out, "0x00050002\n");
  // "7" is given in decimal but is read back as eight-digit hex, 0x00000007.
  EXPECT_EQ(Harborctl({"reg", "get", key, "ProdVersion"}).out, "0x00000007\n");
  // The whole key path, backslashes included, becomes one file name, because a backslash is an
  // ordinary character in a Linux file name.
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/config/registry/" + key));

  struct Bad {
    std::vector<std::string> args;
    int exitCode;
  };
  // A value wider than 32 bits, a negative value, or a missing operand or subcommand is a usage
  // error (2); a key path containing '/' fails at run time (1).
  const Bad bad[] = {
      {{"reg", "set", key, "Version", "0x100000000"}, 2},
      {{"reg", "set", key, "Version", "-1"}, 2},
      {{"reg", "set", key, "Version"}, 2},
      {{"reg", "get", key}, 2},
      {{"reg", "drop", key, "Version"}, 2},
      {{"reg", "set", "a/b", "Version", "1"}, 1},
  };
  for (const Bad& b : bad) EXPECT_EQ(Harborctl(b.args).exitCode, b.exitCode) << b.args[1];
  // None of the refused sets above may change the stored Version.
  EXPECT_EQ(Harborctl({"reg", "get", key, "Version"}).out, "0x00050002\n")
      << "a bad set changed it";
  // A hand-appended line whose value does not fit in 32 bits makes get of that name fail with 1
  // instead of printing a truncated number.
  std::ofstream(dir_ + "/config/registry/" + key, std::ios::app) << "Broken=0x1FFFFFFFF\n";
  EXPECT_EQ(Harborctl({"reg", "get", key, "Broken"}).exitCode, 1);
}

// The record of a key in a bag file, read straight from the file's bytes.
std::vector<uint8_t> RawRecord(const std::string& path, uint32_t key) {
  // Besides the header, the file must carry the magic 0x69437653, the one svcmgr.ini files get.
  const BagInspection inspection = InspectBag(path.c_str(), 0);
  EXPECT_TRUE(inspection.headerOk);
  EXPECT_EQ(inspection.magic, 0x69437653u) << "not the signature of svcmgr.ini";
  std::ifstream in(path, std::ios::binary);
  for (const BagInspection::Block& block : inspection.blocks) {
    for (const BagInspection::Entry& e : block.entries) {
      // The first record entry with the key wins. If no entry matches, an empty vector comes back,
      // and the caller's size check then fails.
      if (!e.IsRecord() || e.key != key) continue;
      EXPECT_TRUE(e.dataOk);
      std::vector<uint8_t> bytes(e.length);
      in.seekg(e.offset);
      in.read(reinterpret_cast<char*>(bytes.data()), e.length);
      return bytes;
    }
  }
  return {};
}

// Reads up to the first NUL at offset, so the record must contain a NUL after each text field.
std::string TextAt(const std::vector<uint8_t>& record, size_t offset) {
  return std::string(reinterpret_cast<const char*>(record.data() + offset));
}

// The assertions fix the record layout at 193 bytes: 8 zero bytes, then the name at 8, the program
// at 38 and the arguments at 68. These give fields of 30, 30 and 105 bytes, with the flags as
// little-endian u32 at 173.
TEST_F(HarborctlConfig, SvcAddWritesTheRecordLayoutTheManagerReads) {
  const std::string file = dir_ + "/svcmgr.ini";
  CtlRun add = Harborctl({"svc", "add", file, "DemoA", "demosvc.exe", "--args", "DemoA /delay:500",
                          "--flags", "AUTOSTART|MINIMIZED"});
  ASSERT_EQ(add.exitCode, 0) << add.out;
  // add prints the new record's key in decimal; stoul reads the leading digits and stops at the
  // newline.
  const uint32_t key = static_cast<uint32_t>(std::stoul(add.out));
  std::vector<uint8_t> record = RawRecord(file, key);
  ASSERT_EQ(record.size(), 193u);
  EXPECT_EQ(TextAt(record, 8), "DemoA");
  EXPECT_EQ(TextAt(record, 38), "demosvc.exe");
  EXPECT_EQ(TextAt(record, 68), "DemoA /delay:500");
  // 0x104 is what AUTOSTART|MINIMIZED must come to in the stored flags.
  EXPECT_EQ(plat::LoadLe32(record.data() + 173), 0x104u);
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 8), std::vector<uint8_t>(8, 0));

  // The same name in another case replaces the record in place.
  ASSERT_EQ(Harborctl({"svc", "add", file, "demoa", "other", "--flags", "ADOPT"}).out,
            std::to_string(key) + "\n");
  // Flags may be separated by a comma and may be a lower-case svc_ name or a raw number. They are
  // listed back as PRELOADED|0x200.
  ASSERT_EQ(Harborctl({"svc", "add", file, "QORAgent", "demosvc", "--args", "QORAgent /agent",
                       "--flags", "svc_preloaded,0x200"})
                .exitCode,
            0);
  CtlRun list = Harborctl({"svc", "list", file});
  EXPECT_EQ(list.exitCode, 0);
  // A list line is key, name, program, flags and arguments, separated by tabs. The replacing add
  // left the key unchanged and took on the new name's case and the new flags.
  EXPECT_NE(list.out.find(std::to_string(key) + "\tdemoa\tother\tADOPT\t\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("\tQORAgent\tdemosvc\tPRELOADED|0x200\tQORAgent /agent\n"),
            std::string::npos)
      << list.out;

  // remove matches the name in any case, and a second remove of the same service exits 1.
  EXPECT_EQ(Harborctl({"svc", "remove", file, "DEMOA"}).exitCode, 0);
  EXPECT_EQ(Harborctl({"svc", "remove", file, "DemoA"}).exitCode, 1) << "removed twice";
  list = Harborctl({"svc", "list", file});
  EXPECT_EQ(list.out.find("demoa"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("QORAgent"), std::string::npos) << list.out;
}

TEST_F(HarborctlConfig, SvcRefusesWhatDoesNotFitAndLeavesTheFileAlone) {
  const std::string file = dir_ + "/svcmgr.ini";
  struct Bad {
    std::vector<std::string> args;
    int exitCode;
  };
  // The lengths are one past the largest that fits: 30 for name and program and 105 for arguments.
  // A misspelled flag is a usage error (2), while a length that does not fit is a run-time refusal
  // (1).
  const Bad bad[] = {
      {{"svc", "add", file, std::string(30, 'n'), "p"}, 1},
      {{"svc", "add", file, "n", std::string(30, 'p')}, 1},
      {{"svc", "add", file, "n", "p", "--args", std::string(105, 'a')}, 1},
      {{"svc", "add", file, "n", "p", "--flags", "AUTOSTRT"}, 2},
      {{"svc", "add", file, "n"}, 2},
      {{"svc", "list", file, "--flags", "ADOPT"}, 2},
      {{"svc", "list", dir_ + "/absent.ini"}, 1},
      {{"svc", "remove", file, "n"}, 1},
      {{"svc", "rename", file}, 2},
  };
  for (const Bad& b : bad) EXPECT_EQ(Harborctl(b.args).exitCode, b.exitCode) << b.args[1];
  // This also covers list of an absent file and remove on a missing file: neither may create
  // svcmgr.ini.
  EXPECT_FALSE(fs::exists(file)) << "a refused command created the file";
  // 29, 29 and 104 characters are the largest that fit, each leaving room for a terminating NUL in
  // its field.
  EXPECT_EQ(Harborctl({"svc", "add", file, std::string(29, 'n'), std::string(29, 'p'), "--args",
                       std::string(104, 'a')})
                .exitCode,
            0);
  CtlRun list = Harborctl({"svc", "list", file});
  EXPECT_NE(list.out.find(std::string(29, 'n') + "\t" + std::string(29, 'p') + "\t0\t" +
                          std::string(104, 'a') + "\n"),
            std::string::npos)
      << list.out;
  // Exactly one line proves that only this add reached the file.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << "a refused add was stored";
}

}  // namespace

// End-to-end tests of the command line: what a real process's CmdLine makes of its argument
// vector, as the platform layer rebuilds it, with response files and "/XCL:" atoms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atoms.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PeerProcess;

const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

// Every line the probe prints for these arguments.
std::string Probe(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(QOR_TEST_BIN_DIR) + "/cmd_line_probe");
  PeerProcess probe(args);
  std::string out;
  for (std::string line = probe.ReadLine(); !line.empty(); line = probe.ReadLine()) {
    out += line + "\n";
  }
  probe.Wait();
  return out;
}

const std::string kInstallRoot = fs::path(QOR_TEST_BIN_DIR).parent_path().string() + "/";

class CmdLineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtimeDir.empty());
    dir_ = testing_support::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name) << content;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(CmdLineProcess, OptionsFromTheArgumentVector) {
  EXPECT_EQ(Probe({"/INIT", "-L:5", "/NDP:/srv/state/", "/N:a-b"}),
            "install=" + kInstallRoot +
                "\ndata=/srv/state/\nargs= /INIT -L:5 /NDP:/srv/state/ /N:a-b\nL=5\nN=a-b\n"
                "init=1 manager=0 responseError=0\n");
  EXPECT_EQ(Probe({}), "install=" + kInstallRoot + "\ndata=" + kInstallRoot +
                           "data/\nargs=\nL=<null>\nN=<null>\ninit=0 manager=0 responseError=0\n");
}

TEST_F(CmdLineProcess, ResponseFilesCarryValuesWithSpaces) {
  // An argument with a space reaches CmdLine quoted as a whole, which makes it positional;
  // a response file is the way to give such a value.
  std::string file = Write("args.txt", "/N:\"a b\"\n/L:from-file\n");
  EXPECT_EQ(Probe({"/N:a b", "@" + file, "/MANAGER", "@" + dir_ + "/absent"}),
            "install=" + kInstallRoot + "\ndata=" + kInstallRoot + "data/\nargs= \"/N:a b\" @" +
                file + " /MANAGER @" + dir_ +
                "/absent\nL=from-file\nN=a b\ninit=0 manager=1 responseError=1\n");
}

TEST_F(CmdLineProcess, XclAtomStandsForTheCommandLine) {
  uint16_t atom = plat::GlobalAddAtom("x /L:atom /INIT");
  ASSERT_NE(atom, 0);
  EXPECT_EQ(Probe({"/XCL:" + std::to_string(atom), "/MANAGER"}),
            "install=" + kInstallRoot + "\ndata=" + kInstallRoot +
                "data/\nargs= /L:atom /INIT\nL=atom\nN=<null>\ninit=1 manager=0 responseError=0\n");
  plat::GlobalDeleteAtom(atom);
}

}  // namespace

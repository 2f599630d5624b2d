// End-to-end tests of the command line: what a real process's CmdLine makes of its argument
// vector, as the platform layer rebuilds it, with response files and "/XCL:" atoms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

TEST_F(CmdLineProcess, EveryArgumentReachesCmdLineAsTheItemItIs) {
  // Values with blanks, quotes, '/' and '-', and response files under a path with a blank:
  // what CmdLine reads is what was given, one item per argument.
  const std::string spaced = dir_ + "/with blank";
  fs::create_directories(spaced);
  std::ofstream(spaced + "/args") << "/N:\"x \"\"y\"\"\"\n/L:from-file\n";
  struct Case {
    std::vector<std::string> args;
    std::string data, l, n, flags;
  };
  const std::string defaultData = kInstallRoot + "data/";
  const Case cases[] = {
      {{"/NDP:/srv/my state/", "/L:a\"b"}, "/srv/my state/", "a\"b", "<null>", "0 0 0"},
      {{"@" + spaced + "/args", "/INIT"}, defaultData, "from-file", "x \"y\"", "1 0 0"},
      {{"/N:a b", "-L:-x-", "/MANAGER"}, defaultData, "-x-", "a b", "0 1 0"},
      {{"/N:\"quoted\"", "/L:", "/NDP:/a/b-c/"}, "/a/b-c/", "", "\"quoted\"", "0 0 0"},
      {{"/L:tab\there", "/N:a/b c-d", "@" + spaced + "/absent"},
       defaultData,
       "tab\there",
       "a/b c-d",
       "0 0 1"},
      // One argument is one item: this is a single option of an unknown name, not two.
      {{"/INIT/MANAGER", "positional with blank", ""}, defaultData, "<null>", "<null>", "0 0 0"},
      {{"/INIT", "-MANAGER"}, defaultData, "<null>", "<null>", "1 1 0"},
  };
  for (const Case& c : cases) {
    std::string out = Probe(c.args);
    std::string expected = "data=" + c.data + "\n";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(out.find("\nL=" + c.l + "\nN=" + c.n + "\n"), std::string::npos) << out;
    std::istringstream flags(c.flags);
    int init = 0, manager = 0, responseError = 0;
    flags >> init >> manager >> responseError;
    EXPECT_NE(out.find("init=" + std::to_string(init) + " manager=" + std::to_string(manager) +
                       " responseError=" + std::to_string(responseError)),
              std::string::npos)
        << out;
  }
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

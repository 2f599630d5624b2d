// The shutdown stand-in runs a real script with the kind's word and reports every way that can
// fail; nothing here can stop the machine.
#include "platform/shutdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/runtime.h"
#include "testsupport/fresh_config_dir.h"

namespace {

namespace fs = std::filesystem;

// Set at namespace scope, before any test runs, because plat::ConfigDir() keeps the first value it
// computes; SetUp asserts that the two agree.
const std::string& g_configDir = testing_support::FreshConfigDir();

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_configDir.empty());
    ASSERT_EQ(plat::ConfigDir(), g_configDir);
    // The blank in this directory name checks that a quoted program path containing a space stays
    // one word.
    scripts_ = g_configDir + "/scripts with blank";
    fs::create_directories(scripts_);
    record_ = scripts_ + "/record";
    // Each test starts with no record, so Recorded() shows only that test's runs.
    fs::remove(record_);
  }
  // Removing the command file leaves the next test with nothing configured.
  void TearDown() override { fs::remove(g_configDir + "/shutdown-command"); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = scripts_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  void Configure(const std::string& line) {
    // The trailing comment line shows that only the first line is used.
    std::ofstream(g_configDir + "/shutdown-command") << line << "\n# ignored\n";
  }
  std::string Recorded() {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string scripts_;
  std::string record_;
};

TEST_F(Shutdown, TheConfiguredCommandGetsTheKindsWord) {
  // For each run, prints every argument in brackets and then a newline, appending to the file
  // named by RECORD, which is set in this process's environment before the command starts.
  std::string recorder = Script("recorder",
                                "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$RECORD\"; done\n"
                                "echo >> \"$RECORD\"\n");
  setenv("RECORD", record_.c_str(), 1);
  Configure("\"" + recorder + "\" -as \"a b\"");
  const plat::ShutdownKind kinds[] = {plat::ShutdownKind::kReboot, plat::ShutdownKind::kPowerOff,
                                      plat::ShutdownKind::kShutdown};
  for (plat::ShutdownKind kind : kinds) {
    std::string why;
    EXPECT_TRUE(plat::RequestShutdown(kind, &why)) << why;
  }
  // Three runs give three lines; "a b" arrives as one argument, and the kind's word comes last.
  EXPECT_EQ(Recorded(), "[-as][a b][reboot]\n[-as][a b][poweroff]\n[-as][a b][shutdown]\n");
}

TEST_F(Shutdown, EveryFailureIsReportedWithAReason) {
  std::string failing = Script("failing", "exit 3\n");
  std::string killed = Script("killed", "kill -9 $$\n");
  // A directory at a quoted path must fail with "cannot start".
  fs::create_directories(scripts_ + "/a directory");
  struct Case {
    std::string config;  // empty: no file
    std::string why;
  };
  const Case cases[] = {
      {"", "no shutdown command is configured"},
      {"\"" + failing + "\"", "exit status 3"},
      {"\"" + killed + "\"", "ended by a signal"},
      {"\"" + scripts_ + "/missing\"", "cannot start"},
      {"\"" + scripts_ + "/a directory\"", "cannot start"},
      {"\"" + failing, "not a valid command line"},
      {"   ", "not a valid command line"},
  };
  for (const Case& c : cases) {
    // The file is removed first, so a case with an empty config really has no command file.
    fs::remove(g_configDir + "/shutdown-command");
    if (!c.config.empty()) Configure(c.config);
    std::string why;
    EXPECT_FALSE(plat::RequestShutdown(plat::ShutdownKind::kReboot, &why)) << c.config;
    // Only a characteristic part of the reason is checked, not its full wording.
    EXPECT_NE(why.find(c.why), std::string::npos) << c.config << ": " << why;
  }
}

}  // namespace

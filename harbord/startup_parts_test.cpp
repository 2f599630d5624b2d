// In-process tests of harbord's start-up parts: the directories and their log lines, and
// ServiceManager::Initialize.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harbord/directories.h"
#include "harbord/log.h"
#include "harbord/manager_node.h"
#include "harbord/service_manager.h"
#include "harbord/service_process.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/read_file.h"

namespace {

namespace fs = std::filesystem;

// The log of this test process, opened once; each test reads what it added.
class LogCapture {
 public:
  LogCapture() : path_(Path()), start_(Read().size()) {}
  std::string Added() const { return Read().substr(start_); }

 private:
  static const std::string& Path() {
    static const std::string* path = [] {
      // In the fresh runtime directory, which goes away at exit.
      auto* p = new std::string(testing_support::FreshRuntimeDir() + "/svcmgr.log");
      OpenLog(*p);
      return p;
    }();
    return *path;
  }
  std::string Read() const { return testing_support::ReadWholeFile(path_); }
  std::string path_;
  size_t start_;
};

TEST(Directories, LieUnderTheParentOfTheProgramsDirectory) {
  LogCapture log;
  ASSERT_NE(LogStream(), nullptr);
  const std::string root = fs::path(QOR_TEST_BIN_DIR).parent_path().string() + "/";
  EXPECT_EQ(LogDirectory(), root + "log/");
  EXPECT_EQ(BinDirectory(), root + "bin/");
  EXPECT_EQ(ExtensionsDirectory(), root + "classes/extensions/");
  EXPECT_EQ(log.Added(), "\nbin=" + root + "bin/.\next=" + root + "classes/extensions/.");
}

TEST(ServiceManagerInitialize, RegistersAsServiceProcessOnlyOnce) {
  LogCapture log;
  // Without the prestart, so that no configuration of the build tree is read; the node of
  // each run is destroyed before the next one takes the name.
  for (int run = 0; run < 2; ++run) {
    ServiceManager::Initialize(0);
    ASSERT_NE(svcmgr, nullptr);
    EXPECT_TRUE(svcmgr->IsRegistered());
    delete svcmgr;
    svcmgr = nullptr;
  }
  EXPECT_EQ(ServiceProcessAttempts(), 1);
  const std::string added = log.Added();
  const std::string line = "\nServiceManager::Initialize doPrestartServices:0";
  const size_t first = added.find(line);
  ASSERT_NE(first, std::string::npos) << added;
  EXPECT_NE(added.find(line, first + 1), std::string::npos) << added;
  EXPECT_EQ(added.find("Error creating svcmgr!"), std::string::npos) << added;
}

}  // namespace

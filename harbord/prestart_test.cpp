// What the prestart reads: the records of "svcmgr.ini" (at most 50, in the store's order)
// and the subagents of the "*.QORSubagent" property files.
#include "harbord/prestart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "testsupport/fresh_runtime_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory with a trailing '/', because the functions under test append
// file names straight to the directory.
class PrestartSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    dir_ += "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(dir_ + name, std::ios::binary) << text;
  }

  std::string dir_;
};

std::vector<std::string> Names(const std::vector<ServiceRecord>& records) {
  std::vector<std::string> names;
  for (const ServiceRecord& record : records) names.push_back(record.name());
  return names;
}

// The first file stops at number 3 because 2 is missing. The lower-case "b.qorsubagent" is still
// listed and read after "a". In it, entry 0 has no name, 2 is too long and 3 is empty: each is
// skipped while the numbering goes on to "Last".
TEST_F(PrestartSourcesTest, SubagentNumbersEndAtTheFirstGapAndWordsMayComeInAnyOrder) {
  WriteFile("a.QORSubagent",
            "qor.extension.servicenode.0=name:SubA\n"
            "qor.extension.servicenode.1=prestart:true name:SubP\n"
            "qor.extension.servicenode.3=name:AfterTheGap\n");
  WriteFile("b.qorsubagent",
            "qor.extension.servicenode.0=other words only\n"
            "qor.extension.servicenode.1=name:SubQ prestart:true extra\n"
            "qor.extension.servicenode.2=name:ThisNameIsMuchTooLongForItsField30\n"
            "qor.extension.servicenode.3=name:\n"
            "qor.extension.servicenode.4=name:Last\n");
  // Only names that end in the pattern are listed, so the ".bak" copy adds nothing.
  WriteFile("c.QORSubagent.bak", "qor.extension.servicenode.0=name:NotAFileOfOurs\n");
  const std::vector<ServiceRecord> records = LoadJavaSubagentRecords(dir_);
  EXPECT_EQ(Names(records), (std::vector<std::string>{"SubA", "SubP", "SubQ", "Last"}));
  ASSERT_EQ(records.size(), 4u);
  const uint32_t expectedFlags[] = {0, SVC_PRELOADED, SVC_PRELOADED, 0};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].flags(), expectedFlags[i]);
    // A subagent record carries only its name and flags; every other field stays empty.
    EXPECT_EQ(records[i].gathererName(), "");
    EXPECT_EQ(records[i].arguments(), "");
  }
}

TEST_F(PrestartSourcesTest, NoSubagentFilesOrNoDirectoryGiveNone) {
  EXPECT_TRUE(LoadJavaSubagentRecords(dir_).empty());
  EXPECT_TRUE(LoadJavaSubagentRecords(dir_ + "missing/").empty());
}

// Used inside store writes, so a refused name or gatherer name fails the calling test through
// EXPECT.
ServiceRecord Record(const std::string& name) {
  ServiceRecord record;
  EXPECT_TRUE(record.setName(name));
  EXPECT_TRUE(record.setGathererName("demosvc"));
  return record;
}

TEST_F(PrestartSourcesTest, OnlyTheFirstFiftyRecordsInTheStoresOrderAreRead) {
  {
    BagFile store((dir_ + "svcmgr.ini").c_str(), 0, bag::kSvcmgrStore.magic,
                  bag::kSvcmgrStore.entriesPerBlock, 0xFFFFFFFF, false, true);
    ASSERT_TRUE(store.IsOpen());
    // Keys 1, 4, … 178 plus key 0 give 61 records, more than the 50 that are read.
    for (uint32_t key = 0; key < 60; ++key) {
      const ServiceRecord record = Record("S" + std::to_string(key));
      ASSERT_TRUE(store.Write(key * 3 + 1, record.bytes(), ServiceRecord::kSize));
    }
    // A longer record is cut to its first 193 bytes, a shorter one zero-filled.
    uint8_t longer[300] = {};
    std::memcpy(longer, Record("Long").bytes(), ServiceRecord::kSize);
    // A byte past the record's size checks that the bytes after kSize never enter the record.
    longer[250] = 0x55;
    ASSERT_TRUE(store.Write(0, longer, sizeof longer));
    store.Close();
  }
  std::vector<ServiceRecord> records;
  ASSERT_TRUE(ReadServiceRecords(dir_, &records));
  ASSERT_EQ(records.size(), kMaxConfiguredServices);
  uint32_t keys[kMaxConfiguredServices];
  BagFile store((dir_ + "svcmgr.ini").c_str(), 0, bag::kSvcmgrStore.magic,
                bag::kSvcmgrStore.entriesPerBlock, 0xFFFFFFFF, true, true);
  // The 50 expected records are the first 50 in the store's own listing order, not in key order.
  // ListKeys still reports all 61 keys.
  ASSERT_EQ(store.ListKeys(keys, kMaxConfiguredServices, 0, 0xFFFFFFFE), 61u);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    uint8_t stored[300] = {};
    uint32_t length = sizeof stored;
    ASSERT_TRUE(store.Read(keys[i], stored, &length));
    EXPECT_EQ(std::memcmp(records[i].bytes(), stored, ServiceRecord::kSize), 0);
  }
}

// The first read finds no store and creates an empty one. Replacing it with a directory then makes
// the open fail, and the read reports false without adding records.
TEST_F(PrestartSourcesTest, AStoreThatCannotBeOpenedIsReportedAndAMissingOneHoldsNothing) {
  std::vector<ServiceRecord> records;
  EXPECT_TRUE(ReadServiceRecords(dir_, &records));
  EXPECT_TRUE(records.empty());
  fs::remove(dir_ + "svcmgr.ini");
  fs::create_directory(dir_ + "svcmgr.ini");
  EXPECT_FALSE(ReadServiceRecords(dir_, &records));
  EXPECT_TRUE(records.empty());
}

}  // namespace

// The bus library's facts about this computer, checked against the system's own sources, and
// the values a process sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "qoripc/qoripc.h"

namespace {

// Returns the empty string when the file is missing or empty, so the checks below skip or fail
// rather than crash.
std::string FirstLine(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return std::string();
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// This must run before anything sets the name, since the facts are shared by the whole process.
// The null call must leave the earlier name in place.
TEST(HostFacts, SystemNameIsTheHostNameUntilTheProcessSetsOne) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(LocalSysName(), host);
  EXPECT_TRUE(SetLocalSysName("OTHERSYS"));
  EXPECT_STREQ(LocalSysName(), "OTHERSYS");
  EXPECT_FALSE(SetLocalSysName(nullptr));
  EXPECT_STREQ(LocalSysName(), "OTHERSYS");
}

TEST(HostFacts, MacAddressIsThatOfTheFirstInterfaceThatHasOne) {
  const uint8_t* mac = Queue32LocalMACAddr();
  ASSERT_NE(mac, nullptr);
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  // All zeros is what the library reports when no interface had a usable address.
  if (std::string(text) == "00:00:00:00:00:00") GTEST_SKIP() << "no network interface here";
  // Not the loopback's, and really one of this computer's interfaces.
  EXPECT_NE(FirstLine("/sys/class/net/lo/address"), text);
  bool found = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    // A match is by text, so the formatting above must match the two-digit lowercase form of the
    // address files.
    found |= FirstLine((entry.path() / "address").c_str()) == text;
  }
  EXPECT_TRUE(found) << text;
}

TEST(HostFacts, UniqueIdComesFromTheMachineIdAndCanBeSet) {
  const std::string machine = FirstLine("/etc/machine-id");
  const uint8_t* id = QKLocalUniqueID();
  ASSERT_NE(id, nullptr);
  // Only the first 16 hex digits are compared, since the id has 8 bytes; a missing or shorter
  // machine id skips the check.
  if (machine.size() >= 16) {
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id[i]);
    EXPECT_EQ(machine.substr(0, 16), hex);
  }
  const uint8_t mine[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_TRUE(QKSetLocalUniqueID(mine));
  EXPECT_EQ(0, std::memcmp(QKLocalUniqueID(), mine, 8));
}

TEST(HostFacts, FlagsTimeoutAndHostKindKeepWhatWasSet) {
  // Expects 0 at the start, so no earlier test in this process may set the flags.
  EXPECT_EQ(Queue32GetFeatureFlags(), 0u);
  EXPECT_TRUE(Queue32SetFeatureFlags(0xA5));
  EXPECT_EQ(Queue32GetFeatureFlags(), 0xA5u);

  EXPECT_EQ(GetGlobalTimeout("SvcMgr", 15000), 15000u);
  EXPECT_TRUE(SetGlobalTimeout(30));  // seconds
  EXPECT_EQ(GetGlobalTimeout("SvcMgr", 15000), 30000u);
  EXPECT_TRUE(SetGlobalTimeout(0));
  EXPECT_EQ(GetGlobalTimeout("SvcMgr", 15000), 15000u);

  EXPECT_TRUE(IsNtHost());
  // The variable is unset on both sides so that other tests see the default host kind.
  unsetenv("QOR_SLOW_START_HOST");
  EXPECT_FALSE(IsSlowStartHost());
  setenv("QOR_SLOW_START_HOST", "1", 1);
  EXPECT_TRUE(IsSlowStartHost());
  unsetenv("QOR_SLOW_START_HOST");
}

}  // namespace

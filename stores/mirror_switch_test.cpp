// The mirroring switch as property files state it.
#include "stores/mirror_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "stores/bag_test_support.h"

namespace {

class MirrorSwitchTest : public bagtest::ScratchDir {};

TEST_F(MirrorSwitchTest, ReadsHaEnabledFromTheDataFolder) {
  EXPECT_FALSE(MirroringEnabled());  // no file
  // Values match true in any letter case after =, : or spaced separators; a later duplicate key
  // overrides an earlier one, and commented-out lines do not count.
  const struct {
    const char* text;
    bool on;
  } cases[] = {
      {"HA.enabled=true\n", true},
      {"HA.enabled = TRUE\n", true},
      {"HA.enabled:True", true},
      {"# comment\nother=1\nHA.enabled=true\r\n", true},
      {"HA.enabled=false\n", false},
      {"HA.enabled=truex\n", false},
      {"HA.enabled=\n", false},
      {"ha.enabled=true\n", false},  // keys are case-sensitive
      {"HA.enabled=true\nHA.enabled=no\n", false},
      {"#HA.enabled=true\n", false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // MirroringEnabled reads it.
    std::ofstream(root_ + "/data/QORServer.prop") << c.text;
    EXPECT_EQ(MirroringEnabled(), c.on) << c.text;
  }
  // A value far longer than four characters must be rejected.
  std::ofstream(root_ + "/data/QORServer.prop") << "HA.enabled=" << std::string(100000, 't');
  EXPECT_FALSE(MirroringEnabled());
}

}  // namespace

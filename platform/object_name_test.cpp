// Object names as file names: nothing that escapes the directory, nothing overlong, and
// distinct names stay distinct.
#include "platform/object_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ObjectFileName, EscapesEverythingThatCouldLeaveTheDirectory) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // Each case pairs a name with its file name: bytes other than letters, digits, '-' and '_'
  // become uppercase %XX, '%' included, and the empty name becomes '%'.
  const Case cases[] = {
      {"KEDRA_SVCMGR", "KEDRA_SVCMGR"},
      {"a-b_c9", "a-b_c9"},
      {"..", "%2E%2E"},
      {"../etc/passwd", "%2E%2E%2Fetc%2Fpasswd"},
      {".hidden", "%2Ehidden"},
      {"a b%", "a%20b%25"},
      {"node::remote", "node%3A%3Aremote"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},
      {"", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::ObjectFileName(c.name), c.expected) << c.name;
}

TEST(ObjectFileName, ShortensLongNamesWithAHashThatKeepsThemApart) {
  const std::string base(300, 'x');
  std::set<std::string> seen;
  // The names agree in their first 300 bytes and differ only past the 64-byte cut, so only the
  // hash suffix keeps their files apart.
  for (const std::string& name : {base + "1", base + "2", base + "/", base}) {
    std::string file = plat::ObjectFileName(name, 64);
    EXPECT_LE(file.size(), 64u) << name;
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_EQ(file.compare(0, 10, "xxxxxxxxxx"), 0);
    EXPECT_TRUE(seen.insert(file).second) << "two names share " << file;
  }
  // A cut never leaves half an escape behind.
  std::string escaped = plat::ObjectFileName(std::string(100, '/'), 40);
  EXPECT_LE(escaped.size(), 40u);
  size_t tilde = escaped.find('~');
  ASSERT_NE(tilde, std::string::npos);
  // 100 '/' escape to 300 bytes of %2F; keep is 40 - 17 = 23, byte 21 is '%', so keep drops to 21,
  // the tilde lands at 21 and the file is 38 bytes.
  EXPECT_EQ(tilde % 3, 0u) << escaped;
}

}  // namespace

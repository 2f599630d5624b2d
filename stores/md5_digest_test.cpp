// MD5 digests: the RFC 1321 test suite, and lengths around the 64-byte block edge checked
// against the system's md5sum program, fed whole and in pieces.
#include "stores/md5_digest.h"
#include "testsupport/dcfg_test_bytes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Lowercase hex, two characters per byte; b holds both digits plus the terminating null that
// snprintf writes.
std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Feeds text as two Update calls split at byte split; a split of 0 or of text.size() makes one
// call empty, which exercises that early return.
std::string DigestOf(const std::string& text, size_t split) {
  Md5Digest md5;
  uint8_t out[kMd5Size];
  EXPECT_TRUE(md5.Update(text.data(), split));
  EXPECT_TRUE(md5.Update(text.data() + split, text.size() - split));
  EXPECT_TRUE(md5.Final(out));
  return Hex(out, sizeof out);
}

TEST(Md5Digest, Rfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    // Each case is checked with an empty first feed, cut in the middle, and with an empty second
    // feed.
    for (size_t split : {size_t{0}, text.size() / 2, text.size()}) {
      EXPECT_EQ(DigestOf(text, split), c.digest) << '"' << text << "\" split at " << split;
    }
  }
}

TEST(Md5Digest, LengthsAroundTheBlockEdgeMatchMd5sum) {
  // MD5 pads with one 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte block
  // while 56 need a second; 63 to 65 straddle a full block, and 119 to 129 repeat both edges one
  // block on.
  for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 1000}) {
    std::string bytes(n, '\0');
    // Because 131 is odd, the pattern does not repeat within 256 bytes; the cast keeps the low 8
    // bits.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const dcfgtest::Hash16 oracle = dcfgtest::Md5sumOf(bytes);
    const std::string expected = Hex(oracle.data(), oracle.size());
    ASSERT_NE(oracle, dcfgtest::Hash16{}) << "md5sum gave no digest for " << n << " bytes";
    for (size_t split : {size_t{0}, size_t{1}, n / 2, n - 1, n}) {
      EXPECT_EQ(DigestOf(bytes, split), expected) << n << " bytes split at " << split;
    }
  }
}

TEST(Md5Digest, EndsAfterFinal) {
  Md5Digest md5;
  uint8_t first[kMd5Size], second[kMd5Size];
  ASSERT_TRUE(md5.Update("abc", 3));
  ASSERT_TRUE(md5.Final(first));
  EXPECT_EQ(Hex(first, kMd5Size), "900150983cd24fb0d6963f7d28e17f72");
  // Once Final has run the digest is ended: further feeds fail, and a second Final gives all-zero
  // output.
  EXPECT_FALSE(md5.Update("abc", 3));
  EXPECT_FALSE(md5.Final(second));
  EXPECT_EQ(Hex(second, kMd5Size), std::string(32, '0'));
}

}  // namespace

// The code-page tables: the mapping rule, the shipped files against iconv on every character,
// hand-built files for the row forms, and damaged files.
#include "text/cp_tables.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(CpTables, MappingRule) {
  const struct {
    uint32_t n, ansi, expected;
  } cases[] = {
      {0, 1252, 1252}, {0, 932, 942},    {0, 934, 944}, {0, 936, 1381}, {0, 946, 1381},
      {0, 938, 948},   {932, 1252, 942}, {936, 0, 946}, {946, 0, 946},  {1250, 932, 1250},
      {0, 949, 949},   {934, 0, 944},    {938, 0, 948},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, cp_tables::MapCodePage(c.n, c.ansi)) << c.n << " " << c.ansi;
  }
  EXPECT_EQ("CP942.UNI", cp_tables(932, "/nowhere").fileName());
}

// What iconv itself says, for comparison: the unit of a local character (-1: none; -2: the
// bytes are only the start of a character) and the local code of a unit (-1: none).
class Iconv {
 public:
  explicit Iconv(const std::string& cp)
      : toWide_(iconv_open("UTF-16LE", cp.c_str())),
        fromWide_(iconv_open(cp.c_str(), "UTF-16LE")) {}
  ~Iconv() {
    iconv_close(toWide_);
    iconv_close(fromWide_);
  }
  bool ok() const { return toWide_ != iconv_t(-1) && fromWide_ != iconv_t(-1); }

  int ToUnit(const unsigned char* bytes, size_t n) {
    iconv(toWide_, nullptr, nullptr, nullptr, nullptr);
    char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
    unsigned char out[8];
    char* o = reinterpret_cast<char*>(out);
    size_t inLeft = n, outLeft = sizeof out;
    if (iconv(toWide_, &in, &inLeft, &o, &outLeft) == size_t(-1)) return errno == EINVAL ? -2 : -1;
    if (sizeof out - outLeft != 2) return -1;  // more than one unit
    return out[0] | out[1] << 8;
  }

  int FromUnit(char16_t c) {
    iconv(fromWide_, nullptr, nullptr, nullptr, nullptr);
    unsigned char in[2] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)};
    char* i = reinterpret_cast<char*>(in);
    unsigned char out[8];
    char* o = reinterpret_cast<char*>(out);
    size_t inLeft = 2, outLeft = sizeof out;
    if (iconv(fromWide_, &i, &inLeft, &o, &outLeft) == size_t(-1)) return -1;
    size_t n = sizeof out - outLeft;
    return n == 1 ? out[0] : n == 2 ? out[0] << 8 | out[1] : -1;
  }

 private:
  iconv_t toWide_, fromWide_;
};

struct ShippedPage {
  uint32_t file;  // the number in the file name
  const char* iconvName;
};

class ShippedTables : public testing::TestWithParam<ShippedPage> {};

TEST_P(ShippedTables, AgreeWithIconvOnEveryCharacter) {
  const ShippedPage& page = GetParam();
  // Shipped beside the programs; the build copies them beside the tests as well.
  ASSERT_TRUE(std::filesystem::exists(std::string(QOR_STAGE_DIR) + "/bin/CP" +
                                      std::to_string(page.file) + ".UNI"));
  cp_tables tables(page.file, QOR_TEST_BIN_DIR);
  ASSERT_EQ(page.file, tables.codePage());
  ASSERT_EQ(1, tables.load());
  Iconv oracle(page.iconvName);
  ASSERT_TRUE(oracle.ok());

  int leadBytes = 0, mapped = 0;
  for (int b = 1; b < 256; ++b) {
    unsigned char single[2] = {static_cast<unsigned char>(b), 0};
    int expected = oracle.ToUnit(single, 1);
    bool twoBytes = false;
    uint16_t got = tables.toUnicode(single, &twoBytes);
    ASSERT_EQ(expected == -2, twoBytes) << "lead byte " << b;
    if (!twoBytes) {
      ASSERT_EQ(expected < 0 ? cp_tables::kUnmapped : expected, got) << "byte " << b;
      mapped += expected >= 0;
      continue;
    }
    ++leadBytes;
    for (int t = 1; t < 256; ++t) {
      unsigned char pair[3] = {static_cast<unsigned char>(b), static_cast<unsigned char>(t), 0};
      int unit = oracle.ToUnit(pair, 2);
      ASSERT_EQ(unit < 0 ? cp_tables::kUnmapped : unit, tables.toUnicode(pair, &twoBytes))
          << "pair " << b << " " << t;
      ASSERT_TRUE(twoBytes);
      mapped += unit >= 0;
    }
  }
  for (uint32_t c = 1; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    int expected = oracle.FromUnit(static_cast<char16_t>(c));
    ASSERT_EQ(expected < 0 ? cp_tables::kUnmapped : expected,
              tables.fromUnicode(static_cast<char16_t>(c)))
        << "unit " << c;
  }
  // The double-byte page must really be one, and both must map a full repertoire.
  EXPECT_EQ(page.file == 942, leadBytes > 0);
  EXPECT_GT(mapped, page.file == 942 ? 7000 : 200);
}

INSTANTIATE_TEST_SUITE_P(CpTables, ShippedTables,
                         testing::Values(ShippedPage{1252, "CP1252"}, ShippedPage{942, "CP932"}),
                         [](const auto& info) { return "CP" + std::to_string(info.param.file); });

// Builds table files by hand in a directory of their own. Each test uses its own code page
// number, since a section stays shared by name while anybody holds it.
class HandBuiltTables : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/cp_tables_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void Put16(std::vector<uint8_t>& f, uint16_t v) {
    f.push_back(v & 0xFF);
    f.push_back(v >> 8);
  }
  static void Set32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // A file with local rows 0 and 0x81 and Unicode rows 0 and 0x30.
  static std::vector<uint8_t> Sample() {
    std::vector<uint8_t> f(80, 0);
    Set32(f, 8, 80);
    f[16] |= 1;  // local row 0
    f[16 + 0x81 / 8] |= 1 << (0x81 % 8);
    // Row 0: a run 0x20 … 0x7F onto itself, then a table for 0xA0 … 0xA2.
    f.insert(f.end(), {0x7F, 0x20, 0xA0, 0xA2});
    Put16(f, 0x0020);
    Put16(f, 0x00E9);
    Put16(f, 0xFFFF);
    Put16(f, 0x263A);
    // Row 0x81: a table for 0x40 … 0x41, then a run 0x60 … 0x6F from U+3041.
    f.insert(f.end(), {0x40, 0x41, 0x6F, 0x60});
    Put16(f, 0x3000);
    Put16(f, 0x3001);
    Put16(f, 0x3041);
    Set32(f, 12, static_cast<uint32_t>(f.size()));
    f[48] |= 1;
    f[48 + 0x30 / 8] |= 1 << (0x30 % 8);
    f.insert(f.end(), {0x41, 0x5A, 0, 0});  // row 0: a table for 'A' … 'Z'
    for (int c = 'A'; c <= 'Z'; ++c) Put16(f, static_cast<uint16_t>(c));
    f.insert(f.end(), {0x00, 0x01, 0x41, 0x50});  // row 0x30: U+3000 … U+3001, U+3041 … U+3050
    Put16(f, 0x8140);
    Put16(f, 0x8141);
    for (int c = 0x41; c <= 0x50; ++c) Put16(f, static_cast<uint16_t>(0x8160 + c - 0x41));
    Set32(f, 0, static_cast<uint32_t>(f.size()));
    return f;
  }

  void Write(uint32_t cp, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir_ + "/CP" + std::to_string(cp) + ".UNI", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
};

TEST_F(HandBuiltTables, RunsTablesAndSecondRanges) {
  Write(61001, Sample());
  cp_tables t(61001, dir_);
  ASSERT_EQ(1, t.load());
  ASSERT_EQ(1, t.load());  // again: already loaded
  bool two = true;
  auto local = [&](std::initializer_list<unsigned char> bytes) {
    std::vector<unsigned char> p(bytes);
    p.push_back(0);
    return t.toUnicode(p.data(), &two);
  };
  for (unsigned char v = 0x20; v <= 0x7F; ++v) EXPECT_EQ(v, local({v}));
  EXPECT_FALSE(two);
  EXPECT_EQ(0x00E9, local({0xA0}));
  EXPECT_EQ(cp_tables::kUnmapped, local({0xA1}));  // a hole in a table
  EXPECT_EQ(0x263A, local({0xA2}));
  EXPECT_EQ(cp_tables::kUnmapped, local({0x1F}));  // outside both ranges
  EXPECT_EQ(cp_tables::kUnmapped, local({0xFF}));
  EXPECT_EQ(0x3001, local({0x81, 0x41}));
  EXPECT_TRUE(two);
  EXPECT_EQ(0x3041 + 0xF, local({0x81, 0x6F}));
  EXPECT_EQ(cp_tables::kUnmapped, local({0x81, 0x50}));
  EXPECT_EQ(cp_tables::kUnmapped, local({0x81}));  // the lead byte before the NUL
  EXPECT_TRUE(two);

  EXPECT_EQ('Q', t.fromUnicode(u'Q'));
  EXPECT_EQ(cp_tables::kUnmapped, t.fromUnicode(u'a'));
  EXPECT_EQ(0x8141, t.fromUnicode(0x3001));
  EXPECT_EQ(0x8160 + 0xF, t.fromUnicode(0x3050));
  EXPECT_EQ(cp_tables::kUnmapped, t.fromUnicode(0x3051));
  EXPECT_EQ(cp_tables::kUnmapped, t.fromUnicode(0x3100));  // row beyond the count
  EXPECT_EQ(cp_tables::kUnmapped, t.fromUnicode(0x1000));  // absent row below the count
}

TEST_F(HandBuiltTables, DamagedFilesAreNeverUsed) {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> damaged;
  std::vector<uint8_t> f = Sample();
  damaged.push_back({"Empty", {}});
  damaged.push_back({"HeaderOnly", std::vector<uint8_t>(f.begin(), f.begin() + 40)});
  std::vector<uint8_t> cut(f.begin(), f.end() - 2);
  damaged.push_back({"SizeSaysMoreThanFile", cut});
  std::vector<uint8_t> longer = f;
  longer.push_back(0);
  damaged.push_back({"FileLongerThanSize", longer});
  std::vector<uint8_t> rowPastEnd = f;
  rowPastEnd[48 + 0xFF / 8] |= 0x80;  // a Unicode row 0xFF whose bytes are not there
  damaged.push_back({"RowPastTheEnd", rowPastEnd});
  std::vector<uint8_t> badStart = f;
  Set32(badStart, 8, 0xFFFFFFF0);
  damaged.push_back({"StartOffsetOutside", badStart});
  std::vector<uint8_t> huge(cp_tables::kSectionSize + 4, 0);
  Set32(huge, 0, static_cast<uint32_t>(huge.size()));
  Set32(huge, 8, 80);
  Set32(huge, 12, 80);
  damaged.push_back({"LargerThanTheSection", huge});

  uint32_t cp = 62001;
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    Write(cp, bytes);
    cp_tables t(cp, dir_);
    EXPECT_EQ(0, t.load());
    EXPECT_FALSE(t.loaded());
    bool two;
    const unsigned char a[] = {'A', 0};
    EXPECT_EQ(cp_tables::kUnmapped, t.toUnicode(a, &two));
    EXPECT_EQ(cp_tables::kUnmapped, t.fromUnicode(u'A'));
    // A failed load leaves nothing behind: the repaired file is used next time.
    Write(cp, Sample());
    cp_tables again(cp, dir_);
    EXPECT_EQ(1, again.load());
    ++cp;
  }
  cp_tables missing(62999, dir_);
  EXPECT_EQ(0, missing.load());
}

TEST_F(HandBuiltTables, SecondUserSharesTheImage) {
  Write(63001, Sample());
  cp_tables first(63001, dir_);
  ASSERT_EQ(1, first.load());
  // The file changes, but while the first user holds the section the image is the same.
  std::filesystem::remove(dir_ + "/CP63001.UNI");
  cp_tables second(63001, dir_);
  ASSERT_EQ(1, second.load());
  EXPECT_EQ(0x8141, second.fromUnicode(0x3001));
  const unsigned char a[] = {0x81, 0x40, 0};
  bool two;
  EXPECT_EQ(0x3000, second.toUnicode(a, &two));
}

}  // namespace

// Conversions between local text and packed text: in this process's code page (1252, by the
// shipped table), and in children configured for 932 (table CP942.UNI), 936 (always the
// system) and 1250 (no table file: the system as fall-back), with iconv as the reference.
#include "text/code_page_conversion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/shared_section.h"
#include "text/cp_tables.h"
#include "text/packed_unicode.h"

namespace {

std::string ToPacked(const std::string& local, int* usedDefault = nullptr) {
  int size = localToPacked(local.c_str(), nullptr, 0, '*', nullptr);
  std::string out(static_cast<size_t>(size), '\x7F');
  EXPECT_EQ(size, localToPacked(local.c_str(), out.data(), size, '*', usedDefault));
  EXPECT_EQ('\0', out.back());
  out.pop_back();
  return out;
}

std::string ToLocal(const std::string& packed, int* usedDefault = nullptr) {
  int size = packedToLocal(packed.c_str(), nullptr, 0, '*', nullptr);
  std::string out(static_cast<size_t>(size), '\x7F');
  EXPECT_EQ(size, packedToLocal(packed.c_str(), out.data(), size, '*', usedDefault));
  EXPECT_EQ('\0', out.back());
  out.pop_back();
  return out;
}

std::string Packed(const std::u16string& units) {
  std::string out;
  for (char16_t c : units) {
    unsigned char bytes[kMaxPackedUnitBytes];
    out.append(reinterpret_cast<char*>(bytes), PackUnit(c, bytes));
  }
  return out;
}

// iconv's reading of local text, as the expected units.
std::u16string IconvUnits(uint32_t cp, const std::string& local) {
  iconv_t cd = iconv_open("UTF-16LE", ("CP" + std::to_string(cp)).c_str());
  std::vector<char> out(local.size() * 4 + 4);
  char* in = const_cast<char*>(local.data());
  char* o = out.data();
  size_t inLeft = local.size(), outLeft = out.size();
  EXPECT_NE(size_t(-1), iconv(cd, &in, &inLeft, &o, &outLeft));
  iconv_close(cd);
  std::u16string units;
  for (size_t i = 0; i + 1 < out.size() - outLeft; i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                          static_cast<unsigned char>(out[i + 1]) << 8));
  return units;
}

bool SectionExists(const std::string& name) {
  int fd = shm_open(plat::SharedSectionSystemName(name).c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(CodePageConversion, MeasureThenConvertExactly) {
  int used = 7;
  EXPECT_EQ("dhl", ToPacked("abc", &used));
  EXPECT_EQ(0, used);
  EXPECT_EQ(4, localToPacked("abc", nullptr, 0, '*', nullptr));
  EXPECT_EQ(1, localToPacked("", nullptr, 0, '*', nullptr));
  EXPECT_EQ(1, localToPacked(nullptr, nullptr, 0, '*', nullptr));
  EXPECT_EQ("\xE6\x04\xA3\x44", ToPacked("\xE9\x80"));  // é €
  EXPECT_EQ("\xE9\x80", ToLocal("\xE6\x04\xA3\x44"));
  // The table of this code page is in use, shared by name.
  EXPECT_TRUE(SectionExists("QORCP1252.UNI"));
}

TEST(CodePageConversion, WholeCharactersIntoSmallBuffers) {
  const std::string local =
      "a\x80"
      "b";  // packs to 1 + 2 + 1 bytes
  const struct {
    int size;
    std::string written;  // then '#' where nothing was written
  } cases[] = {
      {1, "d"},  // exactly full: no room for the NUL
      {2, std::string("d\0", 2)},
      {3, std::string("d\xA3\x44", 3)},
      {4, std::string("d\xA3\x44h", 4)},
      {5, std::string("d\xA3\x44h\0", 5)},
  };
  for (const auto& c : cases) {
    std::string out(8, '#');
    EXPECT_EQ(5, localToPacked(local.c_str(), out.data(), c.size, '*', nullptr)) << c.size;
    EXPECT_EQ(c.written + std::string(8 - c.written.size(), '#'), out) << c.size;
  }
  std::string out(4, '#');
  EXPECT_EQ(4, packedToLocal("dhl", out.data(), 0, '*', nullptr));
  EXPECT_EQ("####", out);  // size 0: only measured
}

TEST(CodePageConversion, UnmappedAndCutShortCharactersBecomeTheDefault) {
  int used = 0;
  EXPECT_EQ(Packed(u"a*b"), ToPacked("a\x81"
                                     "b",
                                     &used));  // 0x81: nothing in 1252
  EXPECT_EQ(1, used);
  EXPECT_EQ("a*b", ToLocal(Packed(u"a\u263Ab"), &used));
  EXPECT_EQ(1, used);
  // A packed unit whose last byte is missing: the text ends at the NUL, the unit is lost.
  EXPECT_EQ("a*", ToLocal("d\xA3", &used));
  EXPECT_EQ(1, used);
  EXPECT_EQ("a", ToLocal("d", &used));
  EXPECT_EQ(0, used);
}

TEST(CodePageConversion, WideTextForNarrowInterfaces) {
  EXPECT_EQ("C:\\temp\xE9?", wideToLocal(u"C:\\temp\u00E9\u263A"));
  EXPECT_EQ("*", wideToLocal(u"\u263A", '*'));
  EXPECT_EQ("", wideToLocal(nullptr));
  EXPECT_EQ("", wideToLocal(u""));
}

// A child configured for a code page is this test program run again with these variables set:
// the code page, and the file the child writes when its checks have run without a failure.
constexpr char kConfiguredCodePage[] = "QOR_TEXT_TEST_CODE_PAGE";
constexpr char kConfiguredReport[] = "QOR_TEXT_TEST_REPORT";

// Runs this test program again with a configuration for code page cp, in a runtime of its
// own, limited to the configured checks below, and expects it to exit with 0 and to report
// that its checks ran for cp: an exit code alone would also pass a child that ran nothing.
void ExpectConfiguredChildPasses(uint32_t cp) {
  SCOPED_TRACE("code page " + std::to_string(cp));
  std::string base = std::filesystem::temp_directory_path().string() + "/cpconv_XXXXXX";
  ASSERT_TRUE(mkdtemp(base.data()));
  std::filesystem::create_directory(base + "/config");
  std::filesystem::create_directory(base + "/runtime");
  std::ofstream(base + "/config/codepage") << cp << "\n";
  const std::string report = base + "/report";
  pid_t child = fork();
  if (child == 0) {
    setenv("QOR_CONFIG_DIR", (base + "/config").c_str(), 1);
    setenv("QOR_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
    setenv(kConfiguredCodePage, std::to_string(cp).c_str(), 1);
    setenv(kConfiguredReport, report.c_str(), 1);
    execl("/proc/self/exe", "text_test", "--gtest_filter=CodePageConversionConfigured.*",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::string reported;
  std::getline(std::ifstream(report), reported);
  std::filesystem::remove_all(base);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(std::to_string(cp), reported) << "the child's checks did not run to their end";
}

TEST(CodePageConversion, OtherCodePages) {
  for (uint32_t cp : {932u, 936u, 1250u}) ExpectConfiguredChildPasses(cp);
}

// The checks of a child configured for code page cp.
void ConvertsLikeTheSystem(uint32_t cp) {
  ASSERT_EQ(cp, plat::AnsiCodePage());

  struct Expectation {
    uint32_t tablesCodePage;
    const char* section;   // the section that must exist after a conversion, or null
    std::string sample;    // local text
    std::string leadByte;  // a lead byte, for the cut-short case; empty in a one-byte page
  };
  const Expectation e = cp == 932
                            ? Expectation{942, "QORCP942.UNI", "A\x82\xA0\x88\x9F\xB1z", "\x82"}
                        : cp == 936 ? Expectation{1381, nullptr, "\xC4\xE3\xBA\xC3x", "\xC4"}
                                    : Expectation{1250, nullptr, "\x8A\xE8x", ""};
  EXPECT_EQ(e.tablesCodePage, cp_tables(0).codePage());

  int used = 1;
  std::string packed = ToPacked(e.sample, &used);
  EXPECT_EQ(0, used);
  EXPECT_EQ(Packed(IconvUnits(cp, e.sample)), packed);
  EXPECT_EQ(e.sample, ToLocal(packed, &used));
  EXPECT_EQ(0, used);
  // Thai has no place in any of these pages.
  EXPECT_EQ("x*", ToLocal(Packed(u"x\u0E01"), &used));
  EXPECT_EQ(1, used);
  if (!e.leadByte.empty()) {
    EXPECT_EQ(Packed(u"a*"), ToPacked("a" + e.leadByte, &used));
    EXPECT_EQ(1, used);
    // A two-byte character does not go in half into a buffer.
    std::string out(4, '#');
    std::string twoBytes = e.sample.substr(cp == 932 ? 1 : 0, 2);
    EXPECT_EQ(3,
              packedToLocal(Packed(IconvUnits(cp, twoBytes)).c_str(), out.data(), 1, '*', nullptr));
    EXPECT_EQ(std::string("\0###", 4), out);
  }
  if (e.section) {
    EXPECT_TRUE(SectionExists(e.section));
  } else {
    EXPECT_FALSE(SectionExists("QORCP" + std::to_string(e.tablesCodePage) + ".UNI"));
  }
}

class CodePageConversionConfigured : public testing::Test {
 public:
  explicit CodePageConversionConfigured(uint32_t cp) : cp_(cp) {}
  void TestBody() override {
    ConvertsLikeTheSystem(cp_);
    if (HasFailure()) return;
    std::ofstream(getenv(kConfiguredReport)) << cp_ << "\n";
  }

 private:
  uint32_t cp_;
};

// Registered only in a configured child, so that an ordinary run lists no test that could
// only be skipped.
const bool configuredChecksRegistered = [] {
  const char* configured = getenv(kConfiguredCodePage);
  if (configured == nullptr || getenv(kConfiguredReport) == nullptr) return false;
  const uint32_t cp = static_cast<uint32_t>(std::strtoul(configured, nullptr, 10));
  testing::RegisterTest("CodePageConversionConfigured", "ConvertsLikeTheSystem", nullptr, nullptr,
                        __FILE__, __LINE__,
                        [cp]() -> testing::Test* { return new CodePageConversionConfigured(cp); });
  return true;
}();

}  // namespace

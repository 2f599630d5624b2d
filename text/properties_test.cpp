// The property store: parsing, the hashed store, writing back and the listings.
#include "text/properties.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the property store only through its public interface. Table-driven parse cases load one
// input and look up one key. Further tests cover counting, bucket hashing, the defaults chain,
// ownership in put, iteration order, escaped output and output bounded by a buffer or capacity.
// Buffer tests fill past the given size with guard values (0xAA, 0xAAAA) and check those stay
// untouched. Latin1 widens each byte to one unit, as the parser reads bytes, so expectations can
// be written as narrow strings.
std::u16string Latin1(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// A failing ASSERT_EQ inside a helper returns only from Load, so the calling test keeps running
// after a failed load.
void Load(Properties& p, const std::string& text) {
  ASSERT_EQ(1, p.loadBuffer(text.data(), text.size()));
}

// open_memstream grows buf as storeFile writes; buf and size are only settled after fclose, and
// the caller then releases buf with free.
std::string Stored(const Properties& p, const char16_t* header = nullptr) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  p.storeFile(f, header);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

// One input, the key looked up and the value expected (nullptr: absent).
struct ParseCase {
  const char* name;
  std::string input;
  std::u16string key;
  // nullptr means the key must be absent, which differs from u"": KeyAlone expects an empty value.
  const char16_t* value;
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesValue) {
  const ParseCase& c = GetParam();
  Properties p;
  Load(p, c.input);
  const char16_t* v = p.lookup(c.key.c_str());
  if (c.value == nullptr) {
    EXPECT_EQ(nullptr, v);
  } else {
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(std::u16string(c.value), std::u16string(v));
  }
}

// Each name becomes a test name through the generator at INSTANTIATE_TEST_SUITE_P, so names must
// be unique and usable as identifiers.
const ParseCase kParseCases[] = {
    {"KeyAlone", "key\n", u"key", u""},
    {"EmptyKey", "=v\n", u"", u"v"},
    {"SpacedSeparator", "k   =   v", u"k", u"v"},
    {"ColonSeparator", "k:v", u"k", u"v"},
    {"BlankSeparator", "k v", u"k", u"v"},
    {"DoubleEquals", "k==v", u"k", u"=v"},
    {"TrailingSpacesKept", "k = v  \n", u"k", u"v  "},
    {"EscapedLeadingSpace", "k=\\ v", u"k", u" v"},
    {"EscapedBackslash", "path=C:\\\\temp", u"path", u"C:\\temp"},
    {"TabEscape", "x=a\\tb", u"x", u"a\tb"},
    {"NewlineAndReturnEscapes", "x=\\n\\r", u"x", u"\n\r"},
    {"OtherEscapesStandForThemselves", "x=\\=\\:\\#\\!\\q", u"x", u"=:#!q"},
    {"ContinuationLf", "k=first \\\n   second", u"k", u"first second"},
    {"ContinuationCrLf", "k=first \\\r\n \tsecond\r\n", u"k", u"first second"},
    {"ContinuationCrThenText", "k=a\\\rb", u"k", u"ab"},
    {"UnicodeEscapes", "k=\\u0041\\uu0042", u"k", u"AB"},
    {"UnicodeLowerCase", "k=\\u00e9", u"k", u"\u00e9"},
    {"UnicodeHighUnit", "k=\\u263a", u"k", u"\u263A"},
    {"Latin1Bytes", "k=\xE9\xFF", u"k", u"\u00E9\u00FF"},
    {"HashInsideValue", "k=a#b", u"k", u"a#b"},
    {"CommentHash", "#k=v\n", u"#k", nullptr},
    {"CommentBang", "  !k=v\nk2=w", u"!k", nullptr},
    {"CommentThenEntry", "# c\n! c\nk=v", u"k", u"v"},
    {"FormFeedBeginsKey", "\fk=v", u"\fk", u"v"},
    {"BackslashInKeyIsLiteral", "a\\b=c", u"a\\b", u"c"},
    {"LastLineWithoutBreak", "a=1\nb=2", u"b", u"2"},
    {"CrOnlyLineEnds", "a=1\rb=2\r", u"b", u"2"},
    {"LaterLineReplaces", "a=1\nb=x\na=2\n", u"a", u"2"},
    // Broken input must end cleanly: the escape stops at the first non-digit, which is kept,
    // and stands for U+FFFD, never for the zero unit that would end the value there.
    {"BrokenUnicodeEscape", "k=\\u12x4", u"k", u"\uFFFDx4"},
    {"UnicodeEscapeWithoutDigits", "dir=C:\\users\\me", u"dir", u"C:\uFFFDsersme"},
    {"UnicodeEscapeOfZero", "k=a\\u0000b", u"k", u"a\uFFFDb"},
    {"UnicodeEscapeOfZeroShort", "k=a\\u00zb", u"k", u"a\uFFFDzb"},
    {"UnicodeEscapeCutByEnd", "k=\\u4", u"k", u"\uFFFD"},
    {"UnicodeEscapeOnlyUs", "k=x\\uuu", u"k", u"x\uFFFD"},
    {"UnicodeEscapeCutByLine", "k=\\u4\nz=1", u"k", u"\uFFFD"},
    {"LineAfterCutEscapeIsRead", "k=\\u4\nz=1", u"z", u"1"},
    {"TrailingBackslash", "k=ab\\", u"k", u"ab"},
    {"TrailingBackslashCr", "k=ab\\\r", u"k", u"ab"},
};

INSTANTIATE_TEST_SUITE_P(Properties, Parse, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 5000-unit value and a 300-unit key check that reading is not cut short below these lengths;
// the final 'z' catches losing even the last unit.
TEST(Properties, LongValueIsReadWhole) {
  std::string value(5000, 'v');
  value[4999] = 'z';
  Properties p;
  Load(p, "k=" + value + "\n" + std::string(300, 'K') + "=1");
  EXPECT_EQ(Latin1(value), std::u16string(p.lookup(u"k")));
  EXPECT_EQ(u"1", std::u16string(p.lookup(Latin1(std::string(300, 'K')).c_str())));
}

TEST(Properties, EmptyOrCommentOnlyInputGivesEmptyStore) {
  // "#" alone is a comment with no line break after it, and it still adds nothing.
  for (const char* text : {"", "\n\n  \t\r\n", "# a\n! b\n  # c", "#"}) {
    Properties p;
    Load(p, text);
    EXPECT_EQ(0, p.count()) << text;
  }
}

TEST(Properties, RepeatedKeyCountsOnce) {
  Properties p;
  Load(p, "a=1\nb=2\na=3\n");
  EXPECT_EQ(2, p.count());
  EXPECT_EQ(u"3", std::u16string(p.lookup(u"a")));
}

TEST(Properties, HashBuckets) {
  // Following the reference loop below, h starts at -1, and a key with no units leaves it there:
  // -1 & 0xFF = 255.
  EXPECT_EQ(255, Properties::hashKey(u""));
  // While every unit stays below 0x2000, the upper bits of h stay all ones, so the bucket is the
  // last unit ^ 0xE0: 'c' 0x63 ^ 0xE0 = 0x83 = 131, and 'd' gives 132.
  EXPECT_EQ(131, Properties::hashKey(u"abc"));
  EXPECT_EQ(132, Properties::hashKey(u"HA.enabled"));
  // Above 0x2000 the high bits take part: the shortcut no longer holds.
  EXPECT_NE(0xE0 ^ 0x34, Properties::hashKey(u"\u3000\u1234"));
  // Reference computation, step by step, for a key with high units.
  int32_t h = -1;
  // Per unit: h = (h >> 13 arithmetic | h << 3) ^ unit ^ 0x1F, in 32 bits.
  for (char16_t c : std::u16string(u"\uFFFF\u8000x")) {
    uint32_t u = static_cast<uint32_t>(h);
    // Emulates an arithmetic shift on the unsigned copy; 0xFFF80000 is the top 13 bits, refilled
    // with the sign.
    uint32_t ashr = (u >> 13) | (h < 0 ? 0xFFF80000u : 0u);
    h = static_cast<int32_t>((ashr | (u << 3)) ^ c ^ 0x1F);
  }
  // Only the low 8 bits pick the bucket, so every result lies in 0..255, one per bucket of
  // kBucketCount.
  EXPECT_EQ(h & 0xFF, Properties::hashKey(u"\uFFFF\u8000x"));
}

// Lookups walk top, middle, base in that order, but count and keyArray see only top's own entries.
TEST(Properties, DefaultsChain) {
  Properties base;
  base.setCopy(u"a", u"base");
  base.setCopy(u"b", u"base");
  Properties middle(&base);
  middle.setCopy(u"b", u"middle");
  Properties top(&middle);
  top.setCopy(u"c", u"top");
  EXPECT_EQ(u"base", std::u16string(top.lookup(u"a")));
  EXPECT_EQ(u"middle", std::u16string(top.lookup(u"b")));
  EXPECT_EQ(u"top", std::u16string(top.lookup(u"c")));
  EXPECT_EQ(nullptr, top.lookup(u"d"));
  EXPECT_EQ(1, top.count());
  top.remove(u"a");  // not here: the defaults keep it
  EXPECT_EQ(u"base", std::u16string(top.lookup(u"a")));
  const char16_t** keys = top.keyArray();
  EXPECT_EQ(u"c", std::u16string(keys[0]));
  EXPECT_EQ(nullptr, keys[1]);
  delete[] keys;
}

TEST(Properties, PutKeepsFirstKeyStringAndRemoveUnlinks) {
  Properties p;
  char16_t* first = WideCopy(u"k");
  p.put(first, WideCopy(u"1"));
  p.put(WideCopy(u"k"), WideCopy(u"2"));  // the second key string is freed (ASan checks)
  const char16_t** keys = p.keyArray();
  // The same pointer shows that the first put's key string was kept and the second one was not
  // stored.
  EXPECT_EQ(first, keys[0]);
  delete[] keys;
  EXPECT_EQ(u"2", std::u16string(p.lookup(u"k")));
  // A null half frees the other and stores nothing, so count stays at 1 and "y" is never found.
  p.put(nullptr, WideCopy(u"x"));
  p.put(WideCopy(u"y"), nullptr);
  EXPECT_EQ(1, p.count());
  EXPECT_EQ(nullptr, p.lookup(u"y"));

  // Keys sharing a bucket (same last unit below 0x2000): removal from the middle of a chain.
  for (const char16_t* k : {u"aZ", u"bZ", u"cZ"}) p.setCopy(k, k);
  // 'Z' (0x5A) is below 0x2000, so all three keys land in bucket 0x5A ^ 0xE0 = 0xBA; this makes
  // "bZ" a middle link of one chain.
  ASSERT_EQ(Properties::hashKey(u"aZ"), Properties::hashKey(u"cZ"));
  p.remove(u"bZ");
  p.remove(u"absent");
  // Three entries remain: k, aZ and cZ; removing an absent key left the count unchanged.
  EXPECT_EQ(3, p.count());
  EXPECT_EQ(nullptr, p.lookup(u"bZ"));
  EXPECT_EQ(u"cZ", std::u16string(p.lookup(u"cZ")));
  keys = p.keyArray();
  std::vector<std::u16string> order;
  for (int i = 0; keys[i]; ++i) order.push_back(keys[i]);
  delete[] keys;
  // Iteration: buckets ascending, each chain in order of first insertion.
  EXPECT_EQ((std::vector<std::u16string>{u"k", u"aZ", u"cZ"}), order);
}

TEST(Properties, StoreEscapesValuesAndReadsBack) {
  Properties p;
  const char16_t* values[] = {u"a\\b",  u"\t\n\r", u"\u263A", u"\u0001\u007F\u00E9",
                              u" lead", u"=:#!",   u""};
  for (int i = 0; i < 7; ++i) p.setCopy(Latin1("k" + std::to_string(i)).c_str(), values[i]);
  std::string text = Stored(p);
  EXPECT_NE(std::string::npos, text.find("k2=\\u263A\n"));
  EXPECT_NE(std::string::npos, text.find("k0=a\\\\b\n"));
  // Control units, 0x7F and even Latin-1 0xE9 are escaped, so the output stays printable ASCII.
  EXPECT_NE(std::string::npos, text.find("k3=\\u0001\\u007F\\u00E9\n"));
  // A leading blank of a value would be taken for separator space: it is escaped.
  EXPECT_NE(std::string::npos, text.find("k4=\\ lead\n"));
  Properties back;
  Load(back, text);
  ASSERT_EQ(p.count(), back.count());
  for (int i = 0; i < 7; ++i) {
    std::u16string key = Latin1("k" + std::to_string(i));
    EXPECT_EQ(std::u16string(values[i]), std::u16string(back.lookup(key.c_str()))) << i;
  }
}

TEST(Properties, StoreWritesHeaderAndEntriesInIterationOrder) {
  Properties p;
  p.setCopy(u"b", u"2");  // bucket 0x82
  p.setCopy(u"a", u"1");  // bucket 0x81: written first although added last
  // The header comes first as "#hi", then entries follow bucket order, not insertion order.
  EXPECT_EQ("#hi\na=1\nb=2\n", Stored(p, u"hi"));
}

// Every size from 0 to past the full output must yield the exact prefix of min(size, full) bytes
// and leave the 8 guard bytes at 0xAA.
TEST(Properties, StoreBufferNeverOverruns) {
  Properties p;
  p.setCopy(u"key", u"value\\");
  const std::string full = "key=value\\\\\n";
  for (size_t size = 0; size <= full.size() + 2; ++size) {
    std::vector<unsigned char> buf(size + 8, 0xAA);
    EXPECT_EQ(1, p.storeBuffer(buf.data(), size, nullptr));
    size_t written = std::min(size, full.size());
    EXPECT_EQ(0, std::memcmp(buf.data(), full.data(), written)) << size;
    for (size_t i = written; i < buf.size(); ++i) ASSERT_EQ(0xAA, buf[i]) << size << " " << i;
  }
  unsigned char one[1];
  // With capacity 0 nothing is stored, yet writeChar returns the running position. A measuring
  // pass relies on this to learn the size the output needs.
  buf_prop_stream s(one, 0);
  EXPECT_EQ(1, s.writeChar('x'));
  EXPECT_EQ(2, s.writeChar('y'));  // the position tells what the output needed
}

// 41 units exceed the 40-unit limit: the listing shows 40 'x' and "...". U+00E9 appears as UTF-8
// C3 A9, and "e" (bucket 0x85) precedes "k" (0x8B).
TEST(Properties, ListFileCutsLongValues) {
  Properties p;
  p.setCopy(Latin1("k").c_str(), Latin1(std::string(41, 'x')).c_str());
  p.setCopy(u"e", u"\u00E9");
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  p.listFile(f);
  std::fclose(f);
  std::string text(buf, size);
  std::free(buf);
  EXPECT_EQ("-- listing properties --\ne=\xC3\xA9\nk=" + std::string(40, 'x') + "...\n", text);
}

TEST(Properties, ListBuffer) {
  Properties p;
  p.setCopy(u"a", u"1");                                  // bucket 0x81
  p.setCopy(u"k", Latin1(std::string(41, 'x')).c_str());  // bucket 0x8B
  const std::u16string header = u"-- listing properties --\n";
  const std::u16string line1 = u"a=1\n";
  const std::u16string line2 = u"k=" + Latin1(std::string(40, 'x')) + u"...\n";

  EXPECT_EQ(25 + 4 + 47, p.listBuffer(nullptr, 1000));  // measuring: the estimate
  std::vector<char16_t> big(200, 0xAAAA);
  EXPECT_EQ(25 + 4 + 46, p.listBuffer(big.data(), 200));
  // Reading buf as a NUL-terminated string requires listBuffer to end its output with a zero unit
  // inside capacity, since the rest holds 0xAAAA.
  EXPECT_EQ(header + line1 + line2, std::u16string(big.data()));

  // Room for the header and the first line only: the second is counted, not written.
  for (int capacity : {25, 26, 30, 31, 75, 76}) {
    std::vector<char16_t> buf(capacity + 4, 0xAAAA);
    int n = p.listBuffer(buf.data(), capacity);
    for (size_t i = capacity; i < buf.size(); ++i) ASSERT_EQ(0xAAAA, buf[i]) << capacity;
    if (capacity < 26) {
      EXPECT_EQ(0xAAAA, buf[0]);
      EXPECT_EQ(25 + 4 + 47, n);
    } else if (capacity < 77) {
      std::u16string expect = capacity > 29 ? header + line1 : header;
      EXPECT_EQ(expect, std::u16string(buf.data())) << capacity;
    }
  }
}

TEST(Properties, LoadFileReadsFromStream) {
  char path[] = "/tmp/props_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "a = 1\r\nb:\\u00e9\r\n";
  ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), write(fd, text, sizeof text - 1));
  close(fd);
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(nullptr, f);
  Properties p;
  EXPECT_EQ(1, p.loadFile(f));
  std::fclose(f);
  std::remove(path);
  EXPECT_EQ(u"1", std::u16string(p.lookup(u"a")));
  EXPECT_EQ(u"\u00E9", std::u16string(p.lookup(u"b")));
  EXPECT_EQ(2, p.count());
}

}  // namespace

// The property reader against the JDK's java.util.Properties: generated inputs parsed by both,
// the differences that are meant kept as named cases, and files written by the JDK read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text/properties.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::u16string, std::u16string>;

std::string Hex(const std::u16string& s) {
  if (s.empty()) return "-";
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

std::u16string Unhex(const std::string& h) {
  std::u16string out;
  if (h == "-") return out;
  for (size_t i = 0; i + 4 <= h.size(); i += 4)
    out.push_back(static_cast<char16_t>(std::stoul(h.substr(i, 4), nullptr, 16)));
  return out;
}

Entries Ours(const std::string& bytes) {
  Properties p;
  p.loadBuffer(bytes.data(), bytes.size());
  Entries out;
  const char16_t** keys = p.keyArray();
  for (int i = 0; keys[i]; ++i) out[keys[i]] = p.lookup(keys[i]);
  delete[] keys;
  return out;
}

// What the JDK read from one file: its entries, or the message of its refusal.
struct JavaResult {
  Entries entries;
  std::string error;
};

class JavaOracle : public testing::Test {
 protected:
  void SetUp() override {
#if !defined(QOR_PROPS_ORACLE_DIR)
    GTEST_SKIP() << "no JDK was found when the build was configured";
#else
    char tmpl[] = "/tmp/props_java_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
#endif
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Java(const std::string& args) {
#if defined(QOR_PROPS_ORACLE_DIR)
    std::string command = std::string(QOR_JAVA) + " -Xshare:auto -XX:TieredStopAtLevel=1 -cp " +
                          QOR_PROPS_ORACLE_DIR + " PropsOracle " + args;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(0, pclose(pipe)) << command;
    return out;
#else
    return {};
#endif
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Parses every input with the JDK in one run of the virtual machine.
  std::vector<JavaResult> JavaParse(const std::vector<std::string>& inputs) {
    std::string args = "parse";
    for (size_t i = 0; i < inputs.size(); ++i)
      args += " " + WriteFile("in" + std::to_string(i), inputs[i]);
    std::istringstream lines(Java(args));
    std::vector<JavaResult> results;
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("F ", 0) == 0) {
        results.emplace_back();
      } else if (line.rfind("E ", 0) == 0 && !results.empty()) {
        results.back().error = line.substr(2);
      } else if (line != "END" && !results.empty()) {
        size_t space = line.find(' ');
        results.back().entries[Unhex(line.substr(0, space))] = Unhex(line.substr(space + 1));
      }
    }
    EXPECT_EQ(inputs.size(), results.size());
    return results;
  }

  std::string dir_;
};

// Inputs within the syntax both readers share: keys without backslashes, no form feeds, no
// NULs, one "u" per escape and only whole escapes.
std::string GenerateInput(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  const std::vector<std::string> blanks = {"", "", " ", "\t", "  \t "};
  const std::vector<std::string> keyParts = {"a",    "k",    "HA", ".", "enabled", "7",
                                             "\xE9", "\xFF", "#",  "!", "_"};
  const std::vector<std::string> separators = {"=", ":", " ", " = ", "\t:\t", "==", "=:", ""};
  const std::vector<std::string> valueParts = {"v",
                                               "value",
                                               " ",
                                               "\t",
                                               "=",
                                               ":",
                                               "#",
                                               "!",
                                               "\xE9",
                                               "\x80",
                                               "\x7F",
                                               "\\\\",
                                               "\\t",
                                               "\\n",
                                               "\\r",
                                               "\\=",
                                               "\\:",
                                               "\\ ",
                                               "\\#",
                                               "\\q",
                                               "\\u0041",
                                               "\\u00e9",
                                               "\\u263A",
                                               "\\uFFFF",
                                               "\\\n",
                                               "\\\r\n",
                                               "\\\r",
                                               "\\\n   \t",
                                               "\\\n#not a comment",
                                               "C:\\\\temp"};
  const std::vector<std::string> commentParts = {"x", "\\", "=", " ", "\xE9", "#", "\\u12"};
  const std::vector<std::string> lineEnds = {"\n", "\r\n", "\r", "\n\n", "\n \t\n"};
  std::string text;
  int lines = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < lines; ++i) {
    int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    if (kind == 0) {
      // A comment ends at the first line break, escaped or not.
      text += pick(blanks) + pick({"#", "!"}) + pick(commentParts) + pick(commentParts);
    } else if (kind == 1) {
      text += pick(blanks);
    } else {
      text += pick(blanks);
      int keyLength = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int k = 0; k < keyLength; ++k) {
        std::string part = pick(keyParts);
        if (k == 0 && (part == "#" || part == "!")) part = "x";  // that would be a comment
        text += part;
      }
      // Without a key the separator must be "=" or ":" (blanks would be skipped and the value
      // read as the key); without a separator the key stands alone.
      std::string separator = pick(separators);
      if (keyLength == 0 && separator.find_first_of("=:") == std::string::npos) separator = "=";
      text += separator;
      int valueLength = separator.empty() ? 0 : std::uniform_int_distribution<int>(0, 6)(rng);
      for (int v = 0; v < valueLength; ++v) text += pick(valueParts);
    }
    if (i + 1 < lines || std::uniform_int_distribution<int>(0, 1)(rng)) text += pick(lineEnds);
  }
  if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) text += "k=ends with a backslash\\";
  return text;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  char buf[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST_F(JavaOracle, GeneratedInputsParseAlike) {
  std::mt19937 rng(20261212);
  std::vector<std::string> inputs;
  for (int i = 0; i < 600; ++i) inputs.push_back(GenerateInput(rng));
  std::vector<JavaResult> java = JavaParse(inputs);
  ASSERT_EQ(inputs.size(), java.size());
  int differing = 0;
  for (size_t i = 0; i < inputs.size() && differing < 5; ++i) {
    EXPECT_EQ("", java[i].error) << Printable(inputs[i]);
    Entries ours = Ours(inputs[i]);
    if (ours != java[i].entries) {
      ++differing;
      std::string detail;
      for (auto& [k, v] : ours) detail += " ours[" + Hex(k) + "]=" + Hex(v);
      for (auto& [k, v] : java[i].entries) detail += " java[" + Hex(k) + "]=" + Hex(v);
      ADD_FAILURE() << "input " << i << ": " << Printable(inputs[i]) << "\n" << detail;
    }
  }
}

// Where the two readers differ on purpose; each case pins what both sides do.
struct NamedDifference {
  const char* name;
  std::string input;
  Entries ours;
  Entries java;      // when the JDK reads it
  bool javaRefuses;  // when the JDK throws instead
};

TEST_F(JavaOracle, NamedDifferences) {
  const NamedDifference cases[] = {
      // Backslashes mean nothing in our keys; the JDK unescapes them.
      {"BackslashInKey", "a\\=b=c\n", {{u"a\\", u"b=c"}}, {{u"a=b", u"c"}}, false},
      {"EscapedSpaceInKey", "a\\ b=c\n", {{u"a\\", u"b=c"}}, {{u"a b", u"c"}}, false},
      // A form feed is blank to the JDK, an ordinary byte to us.
      {"FormFeedBeforeKey", "\fk=v\n", {{u"\fk", u"v"}}, {{u"k", u"v"}}, false},
      {"FormFeedAsSeparator", "k\fv\n", {{u"k\fv", u""}}, {{u"k", u"v"}}, false},
      {"FormFeedEscape", "k=\\f\n", {{u"k", u"f"}}, {{u"k", u"\f"}}, false},
      // Any number of "u" may open our escape; the JDK takes exactly one.
      {"SeveralUs", "k=\\uu0041\n", {{u"k", u"A"}}, {}, true},
      // A broken escape: it stands for U+FFFD and we go on with the rest of the value; the JDK
      // refuses the file.
      {"BrokenEscape", "k=\\u12x4\n", {{u"k", u"\uFFFDx4"}}, {}, true},
      {"EscapeCutByEnd", "k=\\u4", {{u"k", u"\uFFFD"}}, {}, true},
      {"EscapeWithoutDigits", "dir=C:\\users\n", {{u"dir", u"C:\uFFFDsers"}}, {}, true},
      // Our strings end at NUL: a raw NUL byte cuts a key short; an escape that spells NUL
      // stands for U+FFFD, so the rest of the value is kept, where the JDK keeps the NUL.
      {"NulInKey",
       std::string("a\0b=1\n", 6),
       {{u"a", u"1"}},
       {{std::u16string(u"a\0b", 3), u"1"}},
       false},
      {"NulEscapeInValue",
       "k=x\\u0000y\n",
       {{u"k", u"x\uFFFDy"}},
       {{u"k", std::u16string(u"x\0y", 3)}},
       false},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.input);
  std::vector<JavaResult> java = JavaParse(inputs);
  ASSERT_EQ(std::size(cases), java.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const NamedDifference& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ours, Ours(c.input));
    if (c.javaRefuses) {
      EXPECT_NE("", java[i].error);
    } else {
      EXPECT_EQ("", java[i].error);
      EXPECT_EQ(c.java, java[i].entries);
    }
  }
}

TEST_F(JavaOracle, ReadsFilesThatTheJdkStores) {
  // Values of any unit but NUL; keys of the characters the JDK writes without escapes.
  std::mt19937 rng(4242);
  const std::u16string keyChars = u"abcXYZ019._-";
  const std::u16string valueSpecials = u" \t\n\r\\=:#!\u00E9\u00FF\u0100\u263A\uFFFF\u007F\u0001";
  Entries written;
  std::string pairs;
  for (int i = 0; i < 300; ++i) {
    std::u16string key = u"k" + std::u16string(1, keyChars[i % keyChars.size()]);
    for (char c : std::to_string(i)) key += static_cast<char16_t>(c);
    std::u16string value;
    int length = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int v = 0; v < length; ++v) {
      int pick = std::uniform_int_distribution<int>(0, 2)(rng);
      if (pick == 0)
        value +=
            valueSpecials[std::uniform_int_distribution<size_t>(0, valueSpecials.size() - 1)(rng)];
      else if (pick == 1)
        value += static_cast<char16_t>(std::uniform_int_distribution<int>(0x20, 0x7E)(rng));
      else
        value += static_cast<char16_t>(std::uniform_int_distribution<int>(1, 0xFFFF)(rng));
    }
    written[key] = value;
    pairs += Hex(key) + " " + Hex(value) + "\n";
  }
  std::string in = WriteFile("pairs", pairs);
  std::string out = dir_ + "/stored.properties";
  Java("store " + in + " " + out);
  std::ifstream file(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(written, Ours(bytes));

  // And the other way: what our writer produces, the JDK reads as the same values.
  Properties ours;
  for (auto& [k, v] : written) ours.setCopy(k.c_str(), v.c_str());
  std::vector<unsigned char> buf(1 << 20);
  ours.storeBuffer(buf.data(), buf.size(), u"from harbor");
  std::string stored(reinterpret_cast<char*>(buf.data()));
  std::vector<JavaResult> java = JavaParse({stored});
  ASSERT_EQ(1u, java.size());
  EXPECT_EQ(written, java[0].entries);
}

TEST_F(JavaOracle, KeyThatTheJdkEscapesReadsDifferently) {
  std::string in = WriteFile("pairs", Hex(u"a b") + " " + Hex(u"v") + "\n");
  std::string out = dir_ + "/stored.properties";
  Java("store " + in + " " + out);
  std::ifstream file(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ((Entries{{u"a\\", u"b=v"}}), Ours(bytes));  // the JDK wrote "a\ b=v"
}

}  // namespace

// Tests of CmdLine: tokenising and quoting, the options it keeps, response files, "/XCL:"
// atoms and the directories derived from the program's location.
#include "text/cmd_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/atoms.h"
#include "testsupport/fresh_runtime_dir.h"

namespace {

// Atoms live in the runtime directory; these tests must not meet anybody else's.
const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

// Records every item in the order parseArguments hands it over ("<none>" for no value).
class RecordingCmdLine : public CmdLine {
 public:
  // Built with parse 0, so no field is set from the process and only what parseArguments hands
  // over is recorded.
  RecordingCmdLine() : CmdLine(0) {}
  // Records the item, then forwards to the base so flags and kept values still change and the
  // base's 1 or 0 is returned unchanged.
  int onOption(const char* name, const char* value) override {
    items.emplace_back(name, value ? value : "<none>");
    return CmdLine::onOption(name, value);
  }
  std::vector<std::pair<std::string, std::string>> items;
};

using Items = std::vector<std::pair<std::string, std::string>>;

struct TokenCase {
  const char* text;
  Items items;
};

// Each case gets a fresh RecordingCmdLine, so items from one text never run into the next. In "//"
// each '/' starts an option with an empty name and no colon, so onOption gets ("", null) twice;
// that is the option path, not a positional, which always carries a value.
TEST(CmdLineParse, SplitsOptionsPositionalsAndQuotes) {
  const TokenCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"/INIT /MANAGER", {{"INIT", "<none>"}, {"MANAGER", "<none>"}}},
      // A '/' or '-' in an option's name starts the next option.
      {"/INIT/MANAGER", {{"INIT", "<none>"}, {"MANAGER", "<none>"}}},
      {"-INIT-MANAGER /x", {{"INIT", "<none>"}, {"MANAGER", "<none>"}, {"x", "<none>"}}},
      {"/N:\"a b\"", {{"N", "a b"}}},
      {"/N:\"x\"\"y\"", {{"N", "x\"y"}}},
      // A leading quote makes the whole thing a positional argument.
      {"\"/N:a b\"", {{"", "/N:a b"}}},
      {"pos1 \"two words\" /S:", {{"", "pos1"}, {"", "two words"}, {"S", ""}}},
      // Only the first ':' separates name and value.
      {"/L:a:b", {{"L", "a:b"}}},
      // In a value '/' and '-' are part of it: values are paths here.
      {"/NDP:/var/lib/harbor-state/ /INIT",
       {{"NDP", "/var/lib/harbor-state/"}, {"INIT", "<none>"}}},
      // An unterminated quote runs to the end of the text.
      {"/N:\"abc def", {{"N", "abc def"}}},
      {"//", {{"", "<none>"}, {"", "<none>"}}},
      {"a\"\"b", {{"", "ab"}}},
  };
  for (const TokenCase& c : cases) {
    RecordingCmdLine line;
    line.parseArguments(c.text);
    EXPECT_EQ(line.items, c.items) << "text: " << c.text;
  }
}

// "-L:6" comes after "/l:5", and names are matched with strcasecmp, so "L" keeps "6". N2 and N3
// fall in the first three kept names and set addressGiven even though N itself is never given;
// "FOO" matches no kept name, so it reads back as null.
TEST(CmdLineParse, KeepsTheLastValueOfEachKnownOptionInAnyCase) {
  CmdLine line(0);
  line.parseArguments("/l:5 -L:6 /uid:u1 /Mn:m /gn:g /R:r /S:s /N2:b /n3:c /FOO:ignored");
  EXPECT_STREQ(line.optionValue("L"), "6");
  EXPECT_STREQ(line.optionValue("UID"), "u1");
  EXPECT_STREQ(line.optionValue("mn"), "m");
  EXPECT_STREQ(line.optionValue("GN"), "g");
  EXPECT_STREQ(line.optionValue("R"), "r");
  EXPECT_STREQ(line.optionValue("S"), "s");
  EXPECT_STREQ(line.optionValue("N2"), "b");
  EXPECT_STREQ(line.optionValue("N3"), "c");
  EXPECT_EQ(line.optionValue("N"), nullptr);
  EXPECT_EQ(line.optionValue("FOO"), nullptr);
  EXPECT_TRUE(line.addressGiven());
  EXPECT_FALSE(line.initOption());
  EXPECT_FALSE(line.managerOption());
}

// Calls onOption directly. "N" and "NDP" with a null value return 0 before any name is compared,
// so neither the address flag nor the data directory changes. INIT and MANAGER return 1 whatever
// their value. The empty name matches no kept name and returns 0.
TEST(CmdLineParse, OptionsWithoutValuesSetNothingButFlags) {
  CmdLine line(0);
  EXPECT_EQ(line.onOption("N", nullptr), 0);
  EXPECT_EQ(line.onOption("NDP", nullptr), 0);
  EXPECT_EQ(line.onOption("init", "anything"), 1);
  EXPECT_EQ(line.onOption("Manager", nullptr), 1);
  EXPECT_EQ(line.onOption("", "positional"), 0);
  EXPECT_EQ(line.onOption("WHAT", "x"), 0);
  EXPECT_FALSE(line.addressGiven());
  EXPECT_EQ(line.dataDirectory(), nullptr);
  EXPECT_TRUE(line.initOption());
  EXPECT_TRUE(line.managerOption());
}

// The rewrite needs more than 13 characters, an "IPX" prefix in any case and ':' at index 13.
// "IPX" plus ten digits is exactly 13 characters, so the colon lands there. With nine digits it
// sits at index 12 and is kept. N3 is an address name, so even "" sets addressGiven.
TEST(CmdLineParse, IpxAddressColonBecomesDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipx0123456789:abcdef", "ipx0123456789.abcdef"},
      {"IPX0123456789:", "IPX0123456789."},
      {"tcp0123456789:abcdef", "tcp0123456789:abcdef"},
      {"IPX012345678:9abcdef", "IPX012345678:9abcdef"},
      {"IPX", "IPX"},
      {"", ""},
  };
  for (const auto& [given, kept] : cases) {
    CmdLine line(0);
    line.onOption("n3", given);
    EXPECT_STREQ(line.optionValue("N3"), kept) << given;
    EXPECT_TRUE(line.addressGiven());
  }
}

// Unlike the derived directories, an NDP value gets no separator appended, and its backslashes are
// left alone.
TEST(CmdLineParse, DataDirectoryFromNdpIsUsedAsGiven) {
  CmdLine withSlash(0);
  withSlash.parseArguments("/NDP:/srv/state/");
  EXPECT_STREQ(withSlash.dataDirectory(), "/srv/state/");
  CmdLine without(0);
  without.parseArguments("/ndp:D:\\state");
  EXPECT_STREQ(without.dataDirectory(), "D:\\state");
  CmdLine quoted(0);
  quoted.parseArguments("/NDP:\"/srv/my state\"");
  EXPECT_STREQ(quoted.dataDirectory(), "/srv/my state");
}

// A scratch directory for response files, removed afterwards.
class ResponseFiles : public ::testing::Test {
 protected:
  // MakeTempDir returns "" when mkdtemp fails; the ASSERT then stops the test before Write builds
  // paths under "".
  void SetUp() override {
    dir_ = testing_support::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The ofstream is a temporary destroyed at the end of the full expression, so the file is closed
  // and flushed before its path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// ReadResponseFile turns tab, CR and LF into spaces, so the file's items arrive in place between
// "before" and "/MANAGER".
TEST_F(ResponseFiles, LinesOfTheFileActLikeTheCommandLine) {
  std::string args = Write("args.txt", "/INIT\r\n/L:5\n\t/N:\"a b\"\n");
  RecordingCmdLine line;
  line.parseArguments(("before @" + args + " /MANAGER").c_str());
  Items expected = {
      {"", "before"}, {"INIT", "<none>"}, {"L", "5"}, {"N", "a b"}, {"MANAGER", "<none>"}};
  EXPECT_EQ(line.items, expected);
  EXPECT_FALSE(line.responseFileError());
}

// A file that cannot be opened only sets the flag; ParseAt goes on with the rest of the text.
TEST_F(ResponseFiles, MissingFileIsAnErrorAndTheRestStillCounts) {
  CmdLine line(0);
  line.parseArguments(("@" + dir_ + "/absent.txt /MANAGER /L:7").c_str());
  EXPECT_TRUE(line.responseFileError());
  EXPECT_TRUE(line.managerOption());
  EXPECT_STREQ(line.optionValue("L"), "7");
}

// The explicit length of 14 keeps the NUL in the file: "/L:inner" is 8 characters, the NUL 1 and
// "/INIT" 5. The inner path holds a space, so the outer file quotes it after '@'.
TEST_F(ResponseFiles, NestedQuotedNamesAndTheFirstNulEndsTheText) {
  std::filesystem::create_directory(dir_ + "/with space");
  std::string inner = Write("with space/inner.txt", std::string("/L:inner\0/INIT", 14));
  std::string outer = Write("outer.txt", "/S:outer @\"" + inner + "\" /R:after");
  CmdLine line(0);
  line.parseArguments(("@" + outer).c_str());
  EXPECT_FALSE(line.responseFileError());
  EXPECT_STREQ(line.optionValue("S"), "outer");
  EXPECT_STREQ(line.optionValue("L"), "inner");
  EXPECT_STREQ(line.optionValue("R"), "after");
  EXPECT_FALSE(line.initOption());  // behind the NUL
}

// Each level parses "/INIT", then recurses one level deeper. Depth 17 exceeds kMaxResponseDepth,
// so fopen is skipped and the flag set. As the levels unwind, each one still parses "/L:x".
TEST_F(ResponseFiles, AFileThatNamesItselfEndsWithAnError) {
  std::string self = dir_ + "/self.txt";
  Write("self.txt", "/INIT @" + self + " /L:x");
  CmdLine line(0);
  line.parseArguments(("@" + self).c_str());
  EXPECT_TRUE(line.responseFileError());
  EXPECT_TRUE(line.initOption());
  EXPECT_STREQ(line.optionValue("L"), "x");
}

// "/INIT " plus kMaxResponseFileSize spaces exceeds the limit on some chunk. The loop breaks and
// nothing is parsed, not even the "/INIT" read first. A directory fails either at fopen or through
// ferror, and both set the flag.
TEST_F(ResponseFiles, OversizedFilesAndDirectoriesAreErrors) {
  std::string big = Write("big.txt", "/INIT " + std::string(CmdLine::kMaxResponseFileSize, ' '));
  CmdLine tooBig(0);
  tooBig.parseArguments(("@" + big).c_str());
  EXPECT_TRUE(tooBig.responseFileError());
  EXPECT_FALSE(tooBig.initOption());

  CmdLine directory(0);
  directory.parseArguments(("@" + dir_).c_str());
  EXPECT_TRUE(directory.responseFileError());
}

struct LayoutCase {
  const char* programPath;
  const char* workingDirectory;
  const char* currentDirectory;
  const char* programDirectory;
  const char* installRoot;
};

// With "/harbord", ParentDirectory drops the trailing '/', finds no separator, erases everything
// and appends '/', giving "/". With a bare "harbord", the working directory "/srv/inst/bin/"
// becomes the program directory and "/srv/inst/" its parent. Backslashes count as separators.
TEST(CmdLineConstruct, DirectoriesFollowTheProgramsLocation) {
  const LayoutCase cases[] = {
      {"/opt/harbor/bin/harbord", "/work", "/work/", "/opt/harbor/bin/", "/opt/harbor/"},
      {"/opt/harbor/bin/harbord", "/", "/", "/opt/harbor/bin/", "/opt/harbor/"},
      {"/bin/harbord", "/w", "/w/", "/bin/", "/"},
      {"/harbord", "/w", "/w/", "/", "/"},
      // No separator: the working directory stands in for the program's directory.
      {"harbord", "/srv/inst/bin", "/srv/inst/bin/", "/srv/inst/bin/", "/srv/inst/"},
      {"C:\\Root\\bin\\x.exe", "/", "/", "C:\\Root\\bin\\", "C:\\Root\\"},
  };
  for (const LayoutCase& c : cases) {
    // The command line "harbord" has no arguments, so only the directories are under test.
    CmdLine line(1, {"harbord", c.programPath, c.workingDirectory});
    SCOPED_TRACE(c.programPath);
    EXPECT_STREQ(line.currentDirectory(), c.currentDirectory);
    EXPECT_STREQ(line.programDirectory(), c.programDirectory);
    EXPECT_STREQ(line.installRoot(), c.installRoot);
    std::string root = c.installRoot;
    // EXPECT_EQ of a const char* against a std::string compares the text, not the pointers.
    EXPECT_EQ(line.dataDirectory(), root + "data/");
    EXPECT_EQ(line.logDirectory(), root + "log/");
    EXPECT_EQ(line.tempDataDirectory(), root + "tempdata/");
    EXPECT_EQ(line.prodDataDirectory(), root + "proddata/");
  }
}

// A program path without a separator and no working directory leaves programDirectory unset, and
// everything derived from it stays null. With parse 0, the Source is ignored altogether.
TEST(CmdLineConstruct, UnreadableWorkingDirectoryAndNoParseLeaveFieldsUnset) {
  CmdLine noCwd(1, {"harbord", "harbord", std::nullopt});
  EXPECT_EQ(noCwd.currentDirectory(), nullptr);
  EXPECT_EQ(noCwd.programDirectory(), nullptr);
  EXPECT_EQ(noCwd.installRoot(), nullptr);
  EXPECT_EQ(noCwd.dataDirectory(), nullptr);

  CmdLine unparsed(0, {"harbord /INIT", "/opt/h/bin/harbord", "/w"});
  EXPECT_EQ(unparsed.installRoot(), nullptr);
  EXPECT_EQ(unparsed.argumentText(), nullptr);
  EXPECT_FALSE(unparsed.initOption());
}

// ArgumentsOf keeps the space before the first argument, and initOption follows whether "INIT"
// survives in the argument text.
TEST(CmdLineConstruct, ArgumentsStartAfterTheProgramName) {
  const std::pair<const char*, const char*> cases[] = {
      {"harbord /INIT", " /INIT"},
      {"harbord", ""},
      {"\"/opt/my dir/harbord\" /INIT", " /INIT"},
      {"\"/opt/my dir/harbord\"", ""},
      // Without its closing quote the program name swallows everything.
      {"\"/opt/my dir/harbord /INIT", ""},
  };
  for (const auto& [commandLine, arguments] : cases) {
    CmdLine line(1, {commandLine, "/opt/h/bin/harbord", "/"});
    EXPECT_STREQ(line.argumentText(), arguments) << commandLine;
    EXPECT_EQ(line.initOption(), std::string(arguments).find("INIT") != std::string::npos)
        << commandLine;
  }
}

// parent_path() / "" appends the trailing separator that installRoot always ends in, so the two
// paths compare equal.
TEST(CmdLineConstruct, CommandLineOfTheRunningProcess) {
  CmdLine line(1);
  ASSERT_NE(line.programDirectory(), nullptr);
  EXPECT_EQ(std::string(line.programDirectory()), std::string(QOR_TEST_BIN_DIR) + "/");
  ASSERT_NE(line.installRoot(), nullptr);
  EXPECT_EQ(std::filesystem::path(line.installRoot()),
            std::filesystem::path(QOR_TEST_BIN_DIR).parent_path() / "");
  EXPECT_EQ(line.currentDirectory(), std::filesystem::current_path().string() + "/");
}

// The atom's name replaces the whole line, program name included. ArgumentsOf then drops "x.exe",
// and the real " /MANAGER" is lost.
TEST(CmdLineAtoms, XclNamesTheCommandLine) {
  uint16_t atom = plat::GlobalAddAtom("x.exe /INIT /L:from-atom");
  ASSERT_NE(atom, 0);
  std::string commandLine = "harbord /XCL:" + std::to_string(atom) + " /MANAGER";
  CmdLine line(1, {commandLine, "/opt/h/bin/harbord", "/"});
  EXPECT_STREQ(line.argumentText(), " /INIT /L:from-atom");
  EXPECT_TRUE(line.initOption());
  EXPECT_STREQ(line.optionValue("L"), "from-atom");
  EXPECT_FALSE(line.managerOption());  // the real command line is not read any more
  // Only the command line comes from the atom, never the program's location.
  EXPECT_STREQ(line.installRoot(), "/opt/h/");
  // Atoms live in the fresh runtime directory set up at static initialisation; deleting this one
  // keeps it from reaching the next test.
  plat::GlobalDeleteAtom(atom);
}

// Every number must leave the real line: 0 and negative numbers are refused. atom + 0x10000 is
// refused rather than cut down to atom. The twenty-digit number stops accumulating once it passes
// 0xFFFF, so it cannot wrap. The deleted atom has no name, and "" and "abc" read as 0.
TEST(CmdLineAtoms, UnreadableAtomsLeaveTheRealCommandLine) {
  uint16_t atom = plat::GlobalAddAtom("x.exe /INIT");
  ASSERT_NE(atom, 0);
  uint16_t deleted = plat::GlobalAddAtom("gone.exe /INIT");
  ASSERT_TRUE(plat::GlobalDeleteAtom(deleted));
  const std::string numbers[] = {"0",
                                 "-" + std::to_string(atom),
                                 std::to_string(atom + 0x10000),
                                 "99999999999999999999",
                                 std::to_string(deleted),
                                 "",
                                 "abc"};
  for (const std::string& number : numbers) {
    CmdLine line(1, {"harbord /MANAGER /XCL:" + number, "/opt/h/bin/harbord", "/"});
    // With the line kept, "/MANAGER" is parsed, and "/XCL:..." is simply an option onOption
    // ignores.
    EXPECT_TRUE(line.managerOption()) << number;
    EXPECT_FALSE(line.initOption()) << number;
  }
  plat::GlobalDeleteAtom(atom);
}

}  // namespace

// The command-line dialect both ways: splitting what the rebuild writes gives the vector back,
// lines split as the dialect reads them, and malformed lines are refused.
#include "platform/process_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(CommandLineDialect, JoinWritesEachWordAsTheItemItIs) {
  struct Case {
    Words words;
    std::string line;
  };
  const Case cases[] = {
      {{"prog"}, "prog"},
      {{"/srv/h/bin/harbord", "/NDP:/srv/my state/"}, "/srv/h/bin/harbord /\"NDP:/srv/my state/\""},
      {{"p", "/L:a\"b"}, "p /\"L:a\"\"b\""},
      {{"p", "/N:a b"}, "p /\"N:a b\""},
      {{"p", "@/path with space/args"}, "p @\"/path with space/args\""},
      {{"p", "/NDP:/srv/state/", "-L:x-y", "/INIT"}, "p /NDP:/srv/state/ -L:x-y /INIT"},
      {{"p", "a b", "", "c\"d"}, "p \"a b\" \"\" \"c\"\"d\""},
      {{"p", "/a-b", "/x/y:z"}, "p /\"a-b\" /\"x/y:z\""},
      {{"/dir with space/probe", "x"}, "\"/dir with space/probe\" x"},
      {{"p", "C:\\dir\\", "a\\\"b"}, "p C:\\dir\\ \"a\\\"\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::JoinCommandLine(c.words), c.line) << c.line;
}

TEST(CommandLineDialect, SplittingTheRebuildGivesTheSameWords) {
  const Words hard[] = {
      {"prog"},
      {"prog", ""},
      {"prog", "a b", "c\"d", "/INIT"},
      {"/dir with space/probe", "\"", "\"\"", "\" \"", "x\"", "\"x"},
      {"p", "/", "-", "@", "//", "--", "/:", "/a:"},
      {"p", "/NDP:/srv/my state/", "/L:a\"b", "@/path with space/args", "/N:a b"},
      {"p", "/INIT/MANAGER", "-a-b-c", "/x:y/z-w", "/\"q\":v", "/na me:va lue"},
      {"p", "tab\there", "new\nline", "cr\rlf", "\v\f", " lead", "trail "},
      {"p", "@", "@\"", "@a b", "@@x", "@-x", "@/x"},
      {"p", "ü ñ", "\xff\xfe", "a:b", ":", "\\\\server\\share\\", "\\\""},
      {"p\"q"},         // a program name with a quote but no blank needs no quotes
      {"\tprog", "x"},  // white space before a program name would be skipped unquoted
  };
  for (const Words& words : hard) {
    std::string line = plat::JoinCommandLine(words);
    Words back;
    ASSERT_TRUE(plat::SplitCommandLine(line.c_str(), &back)) << line;
    EXPECT_EQ(back, words) << line;
  }
  // A program name cannot hold a quote where it needs quotes; the quote is left out.
  EXPECT_EQ(plat::JoinCommandLine({"\"a b", "x"}), "\"a b\" x");
}

TEST(CommandLineDialect, LinesSplitAsTheDialectReadsThem) {
  struct Case {
    const char* line;
    Words words;
  };
  const Case cases[] = {
      {"\"/dir with space/probe\" \"a b\" \"c\"\"d\" /INIT",
       {"/dir with space/probe", "a b", "c\"d", "/INIT"}},
      {"p /INIT/MANAGER", {"p", "/INIT", "/MANAGER"}},
      {"p /NDP:/a/b-c/ -L:5", {"p", "/NDP:/a/b-c/", "-L:5"}},
      {"p /N:\"a b\" /N:\"x\"\"y\"", {"p", "/N:a b", "/N:x\"y"}},
      {"p \"/N:a b\"", {"p", "/N:a b"}},  // a quoted option reads as positional text
      {"   p   a\t\tb  ", {"p", "a", "b"}},
      {"\"a b\"c d", {"a b", "c", "d"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"prog\targ", {"prog\targ"}},  // the program name ends at a blank only
      {"p @\"x y\"z", {"p", "@x yz"}},
  };
  for (const Case& c : cases) {
    Words words;
    ASSERT_TRUE(plat::SplitCommandLine(c.line, &words)) << c.line;
    EXPECT_EQ(words, c.words) << c.line;
  }
}

TEST(CommandLineDialect, MalformedLinesAreRefused) {
  const char* bad[] = {"",       "   ",   "\"unclosed program", "p \"open", "p /N:\"a", "p a\"\"\"",
                       "\"\" x", "p @\"x"};
  for (const char* line : bad) {
    Words words{"left", "over"};
    EXPECT_FALSE(plat::SplitCommandLine(line, &words)) << line;
  }
  Words words;
  EXPECT_FALSE(plat::SplitCommandLine(nullptr, &words));
  EXPECT_FALSE(plat::SplitCommandLine("p", nullptr));
  EXPECT_EQ(plat::JoinCommandLine({}), "");
}

}  // namespace
